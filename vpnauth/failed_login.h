// The failed-login record: built inside pppd, sent to the VPN database
// service by a short-lived child so that no hook waits for the service.
#ifndef VPNAUTH_FAILED_LOGIN_H
#define VPNAUTH_FAILED_LOGIN_H

#include "vpnauth_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Logs the record and sends it ("DEZUVERIva", "InsertLog"); the result of
// corbel_call.
VPNAUTH_API int add_server_connection_log(const char* record);

#ifdef __cplusplus
}

// Records one refused login of user_name on a server of server_type (2 L2TP,
// 1 PPTP, -1 other). Returns at once; a child process does the sending.
void record_failed_login(int server_type, const char* user_name);
#endif

#endif
