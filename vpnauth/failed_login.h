// The failed-login record's sending, exported for other programs: the
// record itself is built inside pppd (failed_login_record.h).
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
#endif

#endif
