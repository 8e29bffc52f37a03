// Queries about VPN client identities, answered by the appliance's VPN tool.
// Each query runs the tool once and waits for it, 10 s at most: a tool that
// has not answered and ended by then is killed and reaped, and the query
// fails. The answer is taken at the end of the tool's output or at the end of
// the tool, whichever comes first. Nothing is kept between calls, so several
// threads may query at once.
#ifndef VPNAUTH_TAVIO_QUERY_H
#define VPNAUTH_TAVIO_QUERY_H

#include <stddef.h>
#include <stdint.h>

#include "vpnauth_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when text has the form of a client uuid: 35 characters ending in "%T?".
VPNAUTH_API int32_t is_tavio_uuid(const char* text);

// Copies the tool's whole answer for the real user id behind uuid into dest
// (at most size - 1 characters, zero-filled, one final line feed dropped).
// 0 also when the tool printed nothing, dest then left as it was; -1, dest
// untouched, when the tool is missing, cannot be started or ran out of time.
VPNAUTH_API int32_t tavio_uuid_to_id(const char* uuid, char* dest, size_t size);

// Copy the device name (field 5) or the NAT network interface (field 7) of
// the tool's device record for uuid into dest. 0 on success; -1, dest
// untouched, when uuid is not a client uuid, the tool is missing, cannot be
// started or ran out of time, or its answer has no such field.
VPNAUTH_API int32_t tavio_get_device_name(const char* uuid, char* dest, size_t size);
VPNAUTH_API int32_t tavio_get_nat_nic(const char* uuid, char* dest, size_t size);

#ifdef __cplusplus
}
#endif

#endif
