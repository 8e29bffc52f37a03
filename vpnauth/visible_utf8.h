// pppd hands PAP credentials to the hook in its visible form: a byte from
// 0x80 up becomes "M-" and the rendering of its low seven bits, a control
// byte "^" and the byte XOR 0x40 (DEL "^?"), a tab stays a tab. Undone here
// for the "M-" runs alone that spell well-formed multi-byte UTF-8, so that
// an ASCII credential passes unchanged.
#ifndef VPNAUTH_VISIBLE_UTF8_H
#define VPNAUTH_VISIBLE_UTF8_H

#include <cstddef>

// Writes visible to out with each such run replaced by its bytes, and a
// zero byte; out holds at least strlen(visible) + 1 bytes (the result is
// never longer). Returns the length written, the zero byte not counted.
std::size_t undo_visible_utf8(const char* visible, char* out);

#endif
