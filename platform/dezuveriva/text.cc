#include "text.h"

#include <string.h>

namespace dezuveriva {

void wipe(std::string* s) {
  if (!s->empty()) {
    explicit_bzero(&(*s)[0], s->size());
  }
  s->clear();
}

bool base64_decode(const char* text, std::string* out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t total = strlen(text);
  size_t pads = 0;
  while (pads < 2 && pads < total && text[total - 1 - pads] == '=') {
    ++pads;
  }
  if (total % 4 != 0) {
    return false;
  }
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < total - pads; ++i) {
    const char* p = strchr(kAlphabet, text[i]);
    if (p == nullptr) {
      return false;
    }
    acc = (acc << 6) | static_cast<unsigned>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

bool same_text(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  unsigned char diff = la != lb;
  for (size_t i = 0; i < la && i < lb; ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return text;
}

}  // namespace dezuveriva
