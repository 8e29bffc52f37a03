// The kind of server that pppd serves, from the option tavio_type. Its one
// use is the protocol number of a failed login's record (failed_login_record.h),
// so it carries no number of its own.
#ifndef VPNAUTH_SERVER_TYPE_H
#define VPNAUTH_SERVER_TYPE_H

enum class ServerType { kOther, kPptp, kL2tp };

#endif
