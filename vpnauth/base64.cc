// Base64 with one table lookup per character and no allocation. The hot
// loops move whole words and look characters up in tables laid out for the
// character's place in its group of four, so that no shifting is left to do.
// Words meet memory only through the byte-order helpers below, written with
// shifts so that they are right on any processor: the compiler makes each one
// load or store, byte-swapped where the machine's order differs.
#include "base64.h"

#include <stdint.h>
#include <string.h>

namespace {

// p[0] is the word's most significant byte.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be32(char* p, uint32_t word) {
  uint8_t bytes[4] = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                      static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
  memcpy(p, bytes, 4);
}

// p[0] is the word's least significant byte.
inline void store_le32(char* p, uint32_t word) {
  uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                      static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  memcpy(p, bytes, 4);
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks a byte outside the alphabet.
const uint8_t kNot = 64;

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

// The same table once for each place in a group of four, its values already
// shifted there (the group's 3 bytes in bits 31 to 8), and the mark of a byte
// outside the alphabet in bit 7: a group is one lookup per character, three
// ORs and one test, and its word is stored as it stands.
const uint32_t kOutside = 0x80u;

struct GroupTables {
  uint32_t at[4][256];
  constexpr GroupTables() : at() {
    for (int place = 0; place < 4; ++place) {
      for (int c = 0; c < 256; ++c) {
        uint32_t value = kDecode.value[c];
        at[place][c] = value == kNot ? kOutside : value << (26 - 6 * place);
      }
    }
  }
};

constexpr GroupTables kGroup;

int significant_length(const uint8_t* text) {
  const uint8_t* p = text;
  while (kDecode.value[*p] != kNot) {
    ++p;
  }
  return static_cast<int>(p - text);
}

// Stores go through memcpy of whole words: a store through a char pointer
// may alias the input and the tables, which would make the compiler reload
// them after every byte.
inline void put4(char* out, char a, char b, char c, char d) {
  const char group[4] = {a, b, c, d};
  memcpy(out, group, 4);
}

// Bytes 0 to 2 of a group in bits 31 to 8; reads a fourth byte.
inline uint32_t load_group(const uint8_t* in) { return load_be32(in); }

// The alphabet once for each place of a group's 4 characters, each character
// already in the byte of a word that store_le32 writes to its place: one
// lookup per character and three ORs make the group's text.
struct PlacedAlphabet {
  uint32_t at[4][64];
  constexpr PlacedAlphabet() : at() {
    for (int place = 0; place < 4; ++place) {
      for (int i = 0; i < 64; ++i) {
        at[place][i] = static_cast<uint32_t>(static_cast<uint8_t>(kAlphabet[i])) << (8 * place);
      }
    }
  }
};

constexpr PlacedAlphabet kPlaced;

inline void encode_group(char* out, uint32_t bits) {
  uint32_t text = kPlaced.at[0][bits >> 26] | kPlaced.at[1][(bits >> 20) & 0x3F] |
                  kPlaced.at[2][(bits >> 14) & 0x3F] | kPlaced.at[3][(bits >> 8) & 0x3F];
  store_le32(out, text);
}

}  // namespace

int Base64encode_len(int len) { return ((len + 2) / 3 * 4) + 1; }

int Base64encode(char* dst, const char* src, int len) {
  const uint8_t* in = reinterpret_cast<const uint8_t*>(src);
  char* out = dst;
  if (len <= 0) {
    *out = '\0';
    return 1;
  }
  int i = 0;
  // Two groups at a time while 7 input bytes are readable: each group is one
  // 4-byte load, of which 3 bytes are used.
  for (; i < len - 6; i += 6) {
    encode_group(out, load_group(in + i));
    encode_group(out + 4, load_group(in + i + 3));
    out += 8;
  }
  for (; i < len - 2; i += 3) {
    uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    put4(out, kAlphabet[group >> 18], kAlphabet[(group >> 12) & 0x3F],
         kAlphabet[(group >> 6) & 0x3F], kAlphabet[group & 0x3F]);
    out += 4;
  }
  if (i < len) {
    uint32_t first = in[i];
    uint32_t second = i + 1 < len ? in[i + 1] : 0;
    char third = i + 1 < len ? kAlphabet[(second & 0x0F) << 2] : '=';
    put4(out, kAlphabet[first >> 2], kAlphabet[((first & 0x03) << 4) | (second >> 4)], third, '=');
    out += 4;
  }
  *out++ = '\0';
  return static_cast<int>(out - dst);
}

int Base64decode_len(const char* src) {
  int n = significant_length(reinterpret_cast<const uint8_t*>(src));
  return ((n + 3) / 4 * 3) + 1;
}

// The text's length comes first (strlen is far quicker than a table scan),
// so whole groups are decoded with one test each; the group that holds the
// first byte outside the alphabet, if any, is finished character by character.
int Base64decode(char* dst, const char* src) {
  const uint8_t* in = reinterpret_cast<const uint8_t*>(src);
  const uint8_t* end = in + strlen(src);
  const uint8_t* v = kDecode.value;
  char* out = dst;
  const uint32_t(*t)[256] = kGroup.at;
  for (; end - in >= 4; in += 4) {
    uint32_t group = t[0][in[0]] | t[1][in[1]] | t[2][in[2]] | t[3][in[3]];
    if ((group & kOutside) != 0) {
      break;
    }
    // The fourth store byte (zero) is where the terminator or the next byte
    // goes.
    store_be32(out, group);
    out += 3;
  }
  // 0 to 3 significant characters remain (a fourth would have made the group
  // whole); a single one carries no whole byte.
  uint32_t a = in < end ? v[in[0]] : kNot;
  uint32_t b = a != kNot && in + 1 < end ? v[in[1]] : kNot;
  uint32_t c = b != kNot && in + 2 < end ? v[in[2]] : kNot;
  if (b != kNot) {
    *out++ = static_cast<char>((a << 2) | (b >> 4));
    if (c != kNot) {
      *out++ = static_cast<char>((b << 4) | (c >> 2));
    }
  }
  *out = '\0';
  return static_cast<int>(out - dst);
}
