// The Base64 decoder and its size function on any text, and the encoder on
// any bytes. Every buffer is allocated at exactly the size that the size
// functions give, so that AddressSanitizer sees any write beyond it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base64.h"
#include "fuzz_check.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) { return static_cast<int>(std::strchr(kAlphabet, c) - kAlphabet); }

// The leading alphabet characters; counted apart from the codec's own table.
int significant_length(const char* text) {
  int n = 0;
  while (text[n] != '\0' && std::strchr(kAlphabet, text[n]) != nullptr) {
    ++n;
  }
  return n;
}

// The text that encoding the decoded bytes gives back: the whole groups
// unchanged, a last group of 2 or 3 characters with the bits that fill no
// byte cleared and its pad added, a single last character gone.
std::string canonical_text(const char* text, int n) {
  int whole = n / 4 * 4;
  std::string canonical(text, whole);
  int rest = n - whole;
  if (rest == 2) {
    canonical += text[whole];
    canonical += kAlphabet[value_of(text[whole + 1]) & 0x30];
    canonical += "==";
  } else if (rest == 3) {
    canonical.append(text + whole, 2);
    canonical += kAlphabet[value_of(text[whole + 2]) & 0x3C];
    canonical += '=';
  }
  return canonical;
}

void check_decoding(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), data, size);
  text[size] = '\0';

  int n = significant_length(text.get());
  int buffer_size = Base64decode_len(text.get());
  FUZZ_CHECK(buffer_size == (n + 3) / 4 * 3 + 1, "decode size formula");
  std::unique_ptr<char[]> decoded(new char[buffer_size]);
  int decoded_len = Base64decode(decoded.get(), text.get());
  FUZZ_CHECK(decoded_len == (n + 3) / 4 * 3 - (4 - n % 4) % 4, "decoded length formula");
  FUZZ_CHECK(decoded_len < buffer_size && decoded[decoded_len] == '\0', "terminator");

  int encoded_size = Base64encode_len(decoded_len);
  std::unique_ptr<char[]> encoded(new char[encoded_size]);
  int written = Base64encode(encoded.get(), decoded.get(), decoded_len);
  FUZZ_CHECK(written == encoded_size, "encoder result equals its size function");
  FUZZ_CHECK(canonical_text(text.get(), n) == encoded.get(), "round trip of the text");
}

void check_encoding(const uint8_t* data, size_t size) {
  int len = static_cast<int>(size);
  int encoded_size = Base64encode_len(len);
  std::unique_ptr<char[]> encoded(new char[encoded_size]);
  int written = Base64encode(encoded.get(), reinterpret_cast<const char*>(data), len);
  FUZZ_CHECK(written == encoded_size, "encoder result equals its size function");
  FUZZ_CHECK(std::strlen(encoded.get()) + 1 == static_cast<size_t>(written), "terminator");

  int decoded_size = Base64decode_len(encoded.get());
  std::unique_ptr<char[]> decoded(new char[decoded_size]);
  int decoded_len = Base64decode(decoded.get(), encoded.get());
  FUZZ_CHECK(decoded_len == len, "decoded length of an encoding");
  FUZZ_CHECK(std::memcmp(decoded.get(), data, size) == 0, "round trip of the bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_keep_report_stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_decoding(data, size);
  check_encoding(data, size);
  return 0;
}
