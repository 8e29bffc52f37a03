/* Requests to services on the service bus, and the plug-in's diagnostics. */
#ifndef VPNAUTH_BUS_REQUEST_H
#define VPNAUTH_BUS_REQUEST_H

#include <stdint.h>

#include "vpnauth_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the requests. */
#define VPNAUTH_OK 0
#define VPNAUTH_REFUSED (-1)            /* corbel_call: nonzero "error" */
#define VPNAUTH_BAD_REPLY (-2)          /* not an object, or no integer "error" */
#define VPNAUTH_CALL_FAILED (-13)       /* cb_call failed */
#define VPNAUTH_NO_OBJECT (-14)         /* cb_io_create gave nothing */
#define VPNAUTH_EMPTY_REPLY (-15)       /* corbel_call: reply of length 0 */
#define VPNAUTH_WRITE_FAILED (-16)      /* cb_io_write failed */
#define VPNAUTH_ACCOUNT_REFUSED (-2011) /* verify_user_account: nonzero "error" */

/* Asks "DEZUVERIva"/"VerifyUserAcct" whether the name and password are
 * valid. 0 when accepted, else a negative status code. */
VPNAUTH_API int32_t verify_user_account(const char* user_name, const char* password);

/* Sends the JSON text request to method of service, handing timeout and flags
 * to cb_call, and reduces the reply to a status code. */
VPNAUTH_API int32_t corbel_call(const char* service, const char* method, const char* request,
                                int32_t timeout, int32_t flags);

/* printf to standard error, nothing added, not flushed. */
VPNAUTH_API void do_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
