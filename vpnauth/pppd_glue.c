/* What the plug-in needs of pppd's headers: the option table, the hook
 * variables and pppd's functions, behind the interface of pppd_glue.h. The
 * build picks the header layout of the pppd it finds (NM_PPPD_25_HEADERS:
 * pppd 2.5's); the rest of the plug-in knows neither. */
#include "pppd_glue.h"

#ifdef NM_PPPD_25_HEADERS
#include <pppd/chap.h>
#include <pppd/options.h>
#include <pppd/pppd.h>
#include <pppd/upap.h>
#define GLUE_PPPD_VERSION PPPD_VERSION
/* Still pppd's, but declared only in a header pppd does not install. */
int get_secret(int unit, char* client, char* server, char* secret, int* secret_len, int am_server);
#else
#include <pppd/patchlevel.h>
#include <pppd/pppd.h>
/* chap-new.h relies on pppd.h coming first. */
#include <pppd/chap-new.h>
#define GLUE_PPPD_VERSION VERSION
#define ppp_add_options add_options
#define ppp_script_setenv script_setenv
#endif

/* pppd defines these; weak references let other programs link the plug-in
 * for its exports (Base64, bus requests, identity queries) outside pppd. */
#ifdef NM_PPPD_25_HEADERS
#pragma weak ppp_add_options
#pragma weak ppp_script_setenv
#else
#pragma weak add_options
#pragma weak script_setenv
#endif
#pragma weak pap_auth_hook
#pragma weak pap_check_hook
#pragma weak chap_verify_hook
#pragma weak allowed_address_hook
#pragma weak get_secret

/* The version of the pppd whose headers built the plug-in: pppd reads it on
 * loading and refuses a plug-in of another version, whose calls would miss
 * (2.5 has no add_options) or mean something else. */
__attribute__((visibility("default"))) const char pppd_version[] = GLUE_PPPD_VERSION;

_Static_assert(GLUE_MAX_SECRET_LEN == MAXSECRETLEN, "pppd's secret length changed");

/* Filled by pppd while it parses its options; the hooks only read it. */
static char tavio_type[1024];

static option_t tavio_type_options[] = {
    {.name = "tavio_type",
     .type = o_string,
     .addr = tavio_type,
     .description = "TAVIO Type",
     .flags = OPT_PRIV | OPT_STATIC,
     .upper_limit = sizeof(tavio_type) - 1},
    {.name = NULL},
};

void glue_add_options(void) { ppp_add_options(tavio_type_options); }

void glue_install_hooks(glue_pap_auth_hook pap, glue_pap_check_hook pap_check,
                        glue_chap_verify_hook chap, glue_allowed_address_hook address) {
  pap_auth_hook = pap;
  pap_check_hook = pap_check;
  chap_verify_hook = chap;
  allowed_address_hook = address;
}

const char* glue_tavio_type(void) { return tavio_type; }

void glue_script_setenv(const char* name, const char* value) {
  ppp_script_setenv((char*)name, (char*)value, 1);
}

int glue_get_secret(char* client, char* server, unsigned char* secret, int* secret_len) {
  return get_secret(0, client, server, (char*)secret, secret_len, 1);
}

int glue_verify_response(struct chap_digest_type* digest, int id, char* name, unsigned char* secret,
                         int secret_len, unsigned char* challenge, unsigned char* response,
                         char* message, int message_space) {
  return digest->verify_response(id, name, secret, secret_len, challenge, response, message,
                                 message_space);
}

void glue_error(const char* format, const char* text) { error((char*)format, text); }

void glue_warn(const char* format) { warn((char*)format); }
