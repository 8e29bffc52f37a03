/* Base64 (RFC 4648, standard alphabet, "=" pads) into and out of buffers
 * that the caller sizes with the two length functions. */
#ifndef VPNAUTH_BASE64_H
#define VPNAUTH_BASE64_H

#include "vpnauth_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the buffer that Base64encode needs for len input bytes, the
 * terminating zero byte counted. */
VPNAUTH_API int Base64encode_len(int len);

/* Writes the text of len bytes of src and a zero byte to dst; returns the
 * characters written plus one. */
VPNAUTH_API int Base64encode(char* dst, const char* src, int len);

/* Size of the buffer that Base64decode needs for the text src. */
VPNAUTH_API int Base64decode_len(const char* src);

/* Decodes the alphabet characters at the start of src (the first other byte,
 * "=" included, ends the text) into dst, followed by a zero byte; returns the
 * number of bytes decoded. */
VPNAUTH_API int Base64decode(char* dst, const char* src);

#ifdef __cplusplus
}
#endif

#endif
