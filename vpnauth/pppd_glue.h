/* The plug-in's one contact with pppd. pppd's headers are C only (a struct
 * member is named "class"), so pppd_glue.c alone includes them and offers the
 * rest of the plug-in this plain C interface. */
#ifndef VPNAUTH_PPPD_GLUE_H
#define VPNAUTH_PPPD_GLUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* pppd's MAXSECRETLEN; pppd_glue.c checks that the two agree. */
#define GLUE_MAX_SECRET_LEN 256

struct wordlist;
struct chap_digest_type;

typedef int (*glue_pap_auth_hook)(char* user, char* passwd, char** msgp, struct wordlist** paddrs,
                                  struct wordlist** popts);
typedef int (*glue_chap_verify_hook)(char* name, char* ourname, int id,
                                     struct chap_digest_type* digest, unsigned char* challenge,
                                     unsigned char* response, char* message, int message_space);
typedef int (*glue_allowed_address_hook)(uint32_t addr);
typedef int (*glue_pap_check_hook)(void);

/* Registers the option tavio_type with pppd. */
void glue_add_options(void);

/* Sets pppd's PAP, PAP check, CHAP and address hooks; no other hook. */
void glue_install_hooks(glue_pap_auth_hook pap, glue_pap_check_hook pap_check,
                        glue_chap_verify_hook chap, glue_allowed_address_hook address);

/* The value of tavio_type as pppd left it; "" when not given. */
const char* glue_tavio_type(void);

/* Exports name=value to pppd's scripts, as a key variable. */
void glue_script_setenv(const char* name, const char* value);

/* pppd's get_secret for us as the server of client. */
int glue_get_secret(char* client, char* server, unsigned char* secret, int* secret_len);

/* The digest's own check of a CHAP response. */
int glue_verify_response(struct chap_digest_type* digest, int id, char* name, unsigned char* secret,
                         int secret_len, unsigned char* challenge, unsigned char* response,
                         char* message, int message_space);

/* pppd's error and warn, with pppd's conversions; text may be null when the
 * format has no conversion. */
void glue_error(const char* format, const char* text);
void glue_warn(const char* format);

#ifdef __cplusplus
}
#endif

#endif
