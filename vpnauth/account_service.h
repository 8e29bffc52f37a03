// The VPN database service on the bus: its name, its methods and how long
// the plug-in waits for each.
#ifndef VPNAUTH_ACCOUNT_SERVICE_H
#define VPNAUTH_ACCOUNT_SERVICE_H

#include <stdint.h>

namespace account_service {

constexpr char kName[] = "DEZUVERIva";
constexpr char kVerifyMethod[] = "VerifyUserAcct";
constexpr char kInsertLogMethod[] = "InsertLog";
// Seconds. A login waits for its verification; a record is sent by a child
// that nobody waits for, so it may take longer.
constexpr int32_t kVerifyTimeout = 5;
constexpr int32_t kInsertLogTimeout = 60;
constexpr int32_t kFlags = -1;

}  // namespace account_service

#endif
