// The kind of server that pppd serves, from the option tavio_type. The hooks
// hand it to record_failed_login as the int it takes, these values exactly.
#ifndef VPNAUTH_SERVER_TYPE_H
#define VPNAUTH_SERVER_TYPE_H

enum ServerType { other_server = -1, pptp_server = 1, l2tp_server = 2 };

#endif
