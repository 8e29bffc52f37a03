// The plug-in's entry for pppd and the hooks it exports.
#ifndef VPNAUTH_PLUGIN_H
#define VPNAUTH_PLUGIN_H

#include <stdint.h>

#include "pppd_glue.h"
#include "vpnauth_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registers the option tavio_type and installs the PAP, CHAP and address
// hooks, and pap_check as pppd's pap_check_hook. Returns 0.
VPNAUTH_API int plugin_init(void);

// pppd's chap_verify_hook: checks the response against pppd's secret for name.
VPNAUTH_API int chap_verify(char* name, char* ourname, int id, struct chap_digest_type* digest,
                            unsigned char* challenge, unsigned char* response, char* message,
                            int message_space);

// pppd's allowed_address_hook: every address is allowed.
VPNAUTH_API int address_allowed(uint32_t addr);

// In the form of pppd's chap_check_hook, pap_check_hook and ip_choose_hook;
// plugin_init installs pap_check alone: CHAP keeps pppd's own secrets.
VPNAUTH_API int chap_check(void);
VPNAUTH_API int pap_check(void);
VPNAUTH_API void ip_choose(uint32_t* addr);

#ifdef __cplusplus
}
#endif

#endif
