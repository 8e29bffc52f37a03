// Base64 with one table lookup per character and no allocation.
#include "base64.h"

#include <stdint.h>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks a byte outside the alphabet.
const uint8_t kNot = 64;

// The first loop marks all 256 entries, the second overwrites the 64 of the alphabet with 0 to 63.
// The zero byte and "=" therefore keep the mark.
struct DecodeTable {
  uint8_t value[256];
  constexpr DecodeTable() : value() {
    for (int i = 0; i < 256; ++i) {
      value[i] = kNot;
    }
    for (int i = 0; i < 64; ++i) {
      value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    }
  }
};

constexpr DecodeTable kDecode;

// Needs no separate test for the end of the text, since the terminating zero byte is itself
// outside the alphabet.
int significant_length(const uint8_t *text) {
  const uint8_t *p = text;
  while (kDecode.value[*p] != kNot) {
    ++p;
  }
  return static_cast<int>(p - text);
}

inline uint8_t value_at(const uint8_t *text, int i) { return kDecode.value[text[i]]; }

}  // namespace

// The division rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters, and 9 with the
// zero byte.
int Base64encode_len(int len) { return ((len + 2) / 3 * 4) + 1; }

int Base64encode(char *dst, const char *src, int len) {
  const uint8_t *in = reinterpret_cast<const uint8_t *>(src);
  char *out = dst;
  int i = 0;
  for (; i < len - 2; i += 3) {
    // Bytes 4D 61 6E split into 19, 22, 5 and 46, which gives "TWFu".
    out[0] = kAlphabet[in[i] >> 2];
    out[1] = kAlphabet[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
    out[2] = kAlphabet[((in[i + 1] & 0x0F) << 2) | (in[i + 2] >> 6)];
    out[3] = kAlphabet[in[i + 2] & 0x3F];
    out += 4;
  }
  if (i < len) {
    out[0] = kAlphabet[in[i] >> 2];
    // One byte left fills two characters and takes two pads, so 4D alone gives "TQ=="; two bytes
    // left take one pad.
    if (i == len - 1) {
      out[1] = kAlphabet[(in[i] & 0x03) << 4];
      out[2] = '=';
    } else {
      out[1] = kAlphabet[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
      out[2] = kAlphabet[(in[i + 1] & 0x0F) << 2];
    }
    out[3] = '=';
    out += 4;
  }
  *out++ = '\0';
  return static_cast<int>(out - dst);
}

// An upper bound that counts a partial group as 3 bytes: 2 characters give 4, though they decode
// to one byte and the terminator.
int Base64decode_len(const char *src) {
  int n = significant_length(reinterpret_cast<const uint8_t *>(src));
  return ((n + 3) / 4 * 3) + 1;
}

int Base64decode(char *dst, const char *src) {
  const uint8_t *in = reinterpret_cast<const uint8_t *>(src);
  uint8_t *out = reinterpret_cast<uint8_t *>(dst);
  int n = significant_length(in);
  int i = 0;
  // Strictly more than 4, so a final whole group is left to the code below: 8 characters take one
  // pass here and leave a rest of 4.
  for (; n - i > 4; i += 4) {
    uint8_t a = value_at(in, i), b = value_at(in, i + 1);
    uint8_t c = value_at(in, i + 2), d = value_at(in, i + 3);
    // The casts drop the bits shifted above the byte, which the byte before already holds.
    out[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
    out[1] = static_cast<uint8_t>((b << 4) | (c >> 2));
    out[2] = static_cast<uint8_t>((c << 6) | d);
    out += 3;
  }
  int rest = n - i;  // 0 to 4; a single last character carries no whole byte
  if (rest >= 2) {
    uint8_t a = value_at(in, i), b = value_at(in, i + 1);
    *out++ = static_cast<uint8_t>((a << 2) | (b >> 4));
    if (rest >= 3) {
      uint8_t c = value_at(in, i + 2);
      *out++ = static_cast<uint8_t>((b << 4) | (c >> 2));
      if (rest == 4) {
        *out++ = static_cast<uint8_t>((c << 6) | value_at(in, i + 3));
      }
    }
  }
  *out = '\0';
  return static_cast<int>(out - reinterpret_cast<uint8_t *>(dst));
}
