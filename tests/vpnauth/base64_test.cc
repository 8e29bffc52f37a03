// Base64 against OpenSSL's encoder, and the decoder's fixed leniency.
#include "base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string openssl_encode(const std::string& bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

// Bytes of the given length that run through every byte value, starting at
// a value that depends on the length.
std::string sample_bytes(size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<char>((i * 37 + length) & 0xFF);
  }
  return bytes;
}

// Inputs sit at the very end of a heap block of their own size, so that the
// sanitizer build sees any read past them.
std::unique_ptr<char[]> exact_copy(const std::string& bytes, size_t extra) {
  std::unique_ptr<char[]> copy(new char[bytes.size() + extra]);
  memcpy(copy.get(), bytes.data(), bytes.size());
  if (extra > 0) {
    copy[bytes.size()] = '\0';
  }
  return copy;
}

std::string encode(const std::string& bytes) {
  int len = static_cast<int>(bytes.size());
  std::vector<char> out(static_cast<size_t>(Base64encode_len(len)) + 16, '#');
  int n = Base64encode(out.data(), exact_copy(bytes, 0).get(), len);
  EXPECT_EQ(n, Base64encode_len(len));
  EXPECT_EQ(out[static_cast<size_t>(n) - 1], '\0');
  EXPECT_EQ(out[static_cast<size_t>(n)], '#') << "wrote past its size";
  return std::string(out.data(), static_cast<size_t>(n) - 1);
}

struct Decoded {
  std::string bytes;
  int length_function;
};

// Decodes into a buffer of exactly Base64decode_len bytes and a guard, and
// checks the terminator and the result.
Decoded decode(const std::string& text) {
  std::unique_ptr<char[]> input = exact_copy(text, 1);
  int size = Base64decode_len(input.get());
  std::vector<char> out(static_cast<size_t>(size) + 16, '#');
  int n = Base64decode(out.data(), input.get());
  EXPECT_GE(n, 0);
  EXPECT_LT(n, size);
  EXPECT_EQ(out[static_cast<size_t>(n)], '\0') << "no terminator";
  EXPECT_EQ(out[static_cast<size_t>(size)], '#') << "wrote past its size";
  return {std::string(out.data(), static_cast<size_t>(n)), size};
}

TEST(Base64, MatchesOpenSslForEveryLengthUpTo300) {
  for (size_t len = 0; len <= 300; ++len) {
    std::string bytes = sample_bytes(len);
    ASSERT_EQ(encode(bytes), openssl_encode(bytes)) << "length " << len;
  }
}

TEST(Base64, EncodesEveryByteValueAsUnsigned) {
  std::string all;
  for (int v = 0; v < 256; ++v) {
    all.push_back(static_cast<char>(v));
  }
  EXPECT_EQ(encode(all), openssl_encode(all));
  for (int v = 0; v < 256; ++v) {
    std::string one(1, static_cast<char>(v));
    ASSERT_EQ(encode(one), openssl_encode(one)) << "byte " << v;
  }
  EXPECT_EQ(encode("\xFF"), "/w==");
  EXPECT_EQ(encode("\x80"), "gA==");
}

TEST(Base64, RoundTripsEveryLengthUpTo300) {
  for (size_t len = 0; len <= 300; ++len) {
    std::string bytes = sample_bytes(len);
    Decoded d = decode(encode(bytes));
    ASSERT_EQ(d.bytes, bytes) << "length " << len;
  }
}

TEST(Base64, SizeFunctions) {
  struct Case {
    int length;
    int size;
  };
  const Case cases[] = {{0, 1}, {1, 5}, {2, 5}, {3, 5}, {4, 9}, {5, 9}, {6, 9}, {7, 13}, {57, 77}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64encode_len(c.length), c.size) << "length " << c.length;
  }
  struct TextCase {
    const char* text;
    int size;
  };
  const TextCase texts[] = {{"", 1},         {"Q", 4},     {"QQ", 4},        {"QQ==", 4},
                            {"QUI", 4},      {"QUJD", 4},  {"QUJDR", 7},     {"QUJDRA", 7},
                            {"QUJDRA==", 7}, {"=QUJD", 1}, {"QUJD\nQUJD", 4}};
  for (const TextCase& t : texts) {
    EXPECT_EQ(Base64decode_len(t.text), t.size) << "text \"" << t.text << "\"";
  }
}

TEST(Base64, EncodesShortInputsWithPads) {
  char out[8];
  EXPECT_EQ(Base64encode(out, "", 0), 1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(Base64encode(out, "abc", -3), 1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(Base64encode(out, "abc", INT_MIN), 1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(encode("a"), "YQ==");
  EXPECT_EQ(encode("ab"), "YWI=");
  EXPECT_EQ(encode("abc"), "YWJj");
}

TEST(Base64, DecoderLeniency) {
  // 76 characters of a wrapped line, then its line break and more text.
  std::string line = encode(sample_bytes(57));
  ASSERT_EQ(line.size(), 76u);
  std::string high_text = "QUJD";
  high_text.push_back(static_cast<char>(0x80));
  high_text += "QUJD";
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"QUI=", "AB"},
      {"QUI", "AB"},
      {"QQ==", "A"},
      {"QQ", "A"},
      {"QUJD", "ABC"},
      {"QUJDR", "ABC"},  // a fifth character alone is ignored
      {"Q", ""},         // one character carries no byte
      {"", ""},          // no significant character
      {"=QUJD", ""},     // a pad first ends the text at once
      {" QUJD", ""},     // so does a space
      {"-QUJD", ""},     // and the URL-safe characters
      {"_QUJD", ""},
      {"QUJD=QUJD", "ABC"},  // text after a pad is not looked at
      {"QUJD QUJD", "ABC"},
      {"QU-JD", "A"},
      {"QUJ_D", "AB"},
      {"QUJD\tQUJD", "ABC"},
      {"QUJD\r\nQUJD", "ABC"},
      {high_text, "ABC"},
      {std::string("\xFF") + "QUJD", ""},
      {line + "\n" + line, sample_bytes(57)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.text).bytes, c.bytes) << "text \"" << c.text << "\"";
  }
}

TEST(Base64, PaddedAndUnpaddedTextsAgree) {
  for (size_t len = 0; len <= 30; ++len) {
    std::string padded = encode(sample_bytes(len));
    std::string bare = padded.substr(0, padded.find('='));
    Decoded a = decode(padded), b = decode(bare);
    EXPECT_EQ(a.bytes, b.bytes) << "length " << len;
    EXPECT_EQ(a.length_function, b.length_function) << "length " << len;
  }
}

// A plain bit-by-bit decoder of a text of alphabet characters only.
std::string reference_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  unsigned bits = 0, count = 0;
  for (char c : text) {
    bits = (bits << 6) | static_cast<unsigned>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

TEST(Base64, StopsAtTheFirstByteOutsideTheAlphabetWherever) {
  std::string text = encode(sample_bytes(60));  // 80 characters, no pad
  const std::string stops[] = {"=", std::string(1, '\0'), "\n", "-", "\x80"};
  for (size_t at = 0; at <= text.size(); ++at) {
    for (const std::string& stop : stops) {
      std::string cut = text.substr(0, at) + stop + text.substr(at);
      Decoded d = decode(cut);
      ASSERT_EQ(d.bytes, reference_decode(text.substr(0, at))) << "stop at " << at;
      ASSERT_EQ(d.length_function, static_cast<int>((at + 3) / 4 * 3 + 1));
    }
  }
}

TEST(Base64, LastCharacterBitsAreDroppedUntested) {
  // "QR" and "QQ" differ only in bits that do not fill a byte.
  EXPECT_EQ(decode("QR").bytes, "A");
  EXPECT_EQ(decode("QUJ").bytes, decode("QUI").bytes);
}

}  // namespace
