// Compact JSON text composed in a fixed buffer, as the bus requests and the
// failed-login record are: what does not fit is cut off, and the buffer is
// always terminated.
#ifndef VPNAUTH_JSON_TEXT_H
#define VPNAUTH_JSON_TEXT_H

#include <stddef.h>
#include <stdio.h>

class JsonText {
 public:
  JsonText(char* buffer, size_t size) : buffer_(buffer), size_(size) {
    if (size_ > 0) buffer_[0] = '\0';
  }

  size_t length() const { return length_; }

  void put(char c) {
    if (length_ + 1 < size_) {
      buffer_[length_++] = c;
      buffer_[length_] = '\0';
    }
  }
  void put(const char* text) {
    while (*text != '\0') put(*text++);
  }
  void put_number(long long value) {
    char digits[24];
    snprintf(digits, sizeof digits, "%lld", value);
    put(digits);
  }
  // The quotation mark, the reverse solidus and the control characters are
  // escaped; every other byte goes as it is, so a name keeps its bytes.
  void put_string(const char* text) {
    put('"');
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
      if (*p == '"' || *p == '\\') {
        put('\\');
        put(static_cast<char>(*p));
      } else if (*p >= 0x20) {
        put(static_cast<char>(*p));
      } else {
        put_control(*p);
      }
    }
    put('"');
  }

 private:
  void put_control(unsigned char c) {
    static const char short_forms[] = "\bb\ff\nn\rr\tt";
    for (const char* f = short_forms; *f != '\0'; f += 2) {
      if (*f == static_cast<char>(c)) {
        put('\\');
        put(f[1]);
        return;
      }
    }
    static const char hex[] = "0123456789abcdef";
    put("\\u00");
    put(hex[c >> 4]);
    put(hex[c & 0x0F]);
  }

  char* buffer_;
  size_t size_;
  size_t length_ = 0;
};

#endif
