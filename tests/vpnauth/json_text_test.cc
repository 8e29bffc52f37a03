// The JSON text writer that both the verification request and the
// failed-login record are composed with.
#include "json_text.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

namespace {

// One input and the exact text expected for it, quotes included. The name becomes part of the
// test's name, so it must be unique and made of letters, digits and underscores.
struct StringCase {
  const char* name;
  std::string input;
  std::string text;
  bool utf8 = true;  // whether a strict reader can take the text back
};

class JsonTextString : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonTextString, EscapesWhatJsonRequiresAndKeepsEveryOtherByte) {
  const StringCase& c = GetParam();
  char buffer[256];
  JsonText text(buffer, sizeof buffer);
  text.put_string(c.input.c_str());
  EXPECT_EQ(std::string(buffer), c.text);
  EXPECT_EQ(text.length(), c.text.size());
  // A strict reader gives the input back.
  json_error_t error;
  // JSON_DECODE_ANY is needed because jansson otherwise takes only an array or object at the top,
  // not a bare string.
  json_t* parsed = json_loadb(buffer, text.length(), JSON_DECODE_ANY, &error);
  if (c.utf8) {
    ASSERT_NE(parsed, nullptr) << error.text;
    EXPECT_EQ(std::string(json_string_value(parsed), json_string_length(parsed)), c.input);
  }
  // Accepts the null that a refused text, such as the lone Latin-1 byte, leaves here.
  json_decref(parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTextString,
    ::testing::Values(StringCase{"plain", "alice", "\"alice\""}, StringCase{"empty", "", "\"\""},
                      StringCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      StringCase{"short_forms", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
                      StringCase{"other_controls", "\x01\x1f", "\"\\u0001\\u001f\""},
                      StringCase{"slash_and_delete", "/\x7f", "\"/\x7f\""},
                      StringCase{"utf8", "gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
                      StringCase{"latin1_byte", "\xe9", "\"\xe9\"", false}),
    [](const ::testing::TestParamInfo<StringCase>& info) { return info.param.name; });

TEST(JsonText, CutsAtTheBufferAndStaysTerminated) {
  // Room for seven characters and the terminator: the opening takes five, so only the first two
  // digits of 12345 fit.
  char buffer[8];
  JsonText text(buffer, sizeof buffer);
  text.put("{\"a\":");
  text.put_number(12345);
  EXPECT_EQ(std::string(buffer), "{\"a\":12");
  EXPECT_EQ(text.length(), 7u);
}

TEST(JsonText, NumbersInFull) {
  char buffer[64];
  JsonText text(buffer, sizeof buffer);
  text.put_number(-1);
  text.put(',');
  // The smallest 64-bit value, written as a subtraction because 9223372036854775808 fits no long
  // long. For the same reason a writer cannot simply negate it to get its digits.
  text.put_number(-9223372036854775807LL - 1);
  EXPECT_EQ(std::string(buffer), "-1,-9223372036854775808");
}

}  // namespace
