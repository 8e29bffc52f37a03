/* What the host programs of the plug-in's tests see of the pppd stand-in:
 * pppd's own symbols (add_options, the hook variables, get_secret,
 * script_setenv, error, warn; ppp_add_options and ppp_script_setenv for
 * pppd 2.5) live in pppd_stand_in.c, and every call the
 * plug-in makes to them is recorded here. The plug-in is loaded as pppd
 * loads it, by host_load_plugin alone. */
#ifndef TESTS_PLUGIN_PPPD_STAND_IN_H
#define TESTS_PLUGIN_PPPD_STAND_IN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_TEXT 1100

/* A plug-in loaded: its handle, NULL when it could not be loaded or has no
 * plugin_init (error says why); and what its plugin_init returned, -1 when
 * it was not called. */
struct host_plugin {
  void* handle;
  int init_result;
  char error[HOST_TEXT];
};

/* Loads the plug-in at path as pppd does: dlopen, then its plugin_init. */
void host_load_plugin(const char* path, struct host_plugin* plugin);

/* One option_t entry, field by field. */
struct host_option {
  const char* name;
  int type;
  void* addr;
  const char* description;
  unsigned int flags;
  void* addr2;
  int upper_limit;
  int lower_limit;
  const char* source;
  int priority;
  int winner;
};

/* pppd's values of the option constants. */
extern const int host_o_string;
extern const unsigned int host_opt_priv;
extern const unsigned int host_opt_static;

/* The tables handed to add_options, in order. */
int host_option_tables(void);
/* Entry index of table table; 0 when there is none. */
int host_option_entry(int table, int index, struct host_option* entry);
/* Applies "name value" as pppd's option parser does for a static string
 * option; 0 when no registered option has that name. */
int host_set_option(const char* name, const char* value);

/* The hooks, as pppd sees them. */
enum host_hook {
  HOST_PAP_AUTH,
  HOST_CHAP_VERIFY,
  HOST_ALLOWED_ADDRESS,
  HOST_PAP_CHECK,
  HOST_CHAP_CHECK,
  HOST_IP_CHOOSE
};
void* host_hook(enum host_hook hook);

int host_pap_auth(char* user, char* passwd, char** msgp, void** paddrs, void** popts);
int host_allowed_address(uint32_t addr);

/* The result of the test digest's verify_response and the text it writes
 * into message. */
void host_digest_answer(int result, const char* message);
/* Calls chap_verify_hook with the test digest; the secret buffer that the
 * digest was shown is copied right after the hook returned. */
int host_chap_verify(char* name, char* ourname, int id, unsigned char* challenge,
                     unsigned char* response, char* message, int message_space);

/* A secret that get_secret gives for client and server; secret may hold NUL
 * bytes. */
void host_add_secret(const char* client, const char* server, const char* secret, int length);

/* Calls made by the plug-in. */
struct host_call_record {
  int add_options;
  int script_setenv;
  char setenv_name[HOST_TEXT];
  char setenv_value[HOST_TEXT];
  int setenv_iskey;
  int get_secret;
  int secret_unit;
  char secret_client[HOST_TEXT];
  char secret_server[HOST_TEXT];
  int secret_am_server;
  int verify_response;
  int verify_id;
  char verify_name[HOST_TEXT];
  unsigned char verify_secret[256];
  int verify_secret_len;
  const unsigned char* verify_challenge;
  const unsigned char* verify_response_bytes;
  char* verify_message;
  int verify_message_space;
  /* The secret buffer's bytes just after chap_verify_hook returned. */
  unsigned char secret_after[256];
  int errors;
  char error_text[HOST_TEXT];
  int warnings;
  char warning_text[HOST_TEXT];
};
extern struct host_call_record host_calls;
/* Forgets the calls (not the option tables, secrets or hooks). */
void host_clear_calls(void);

#ifdef __cplusplus
}
#endif

#endif
