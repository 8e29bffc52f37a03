// Undoing pppd's visible form of PAP credentials: the text pppd hands the
// hook, and what the plug-in passes on.
#include "visible_utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The buffer is one byte longer than the input, because the result must fit in the input's length
// plus a terminator. It is filled with 'X', so a zero byte at the returned length can only have
// been written by the call itself.
std::string undone(const std::string& visible) {
  std::vector<char> out(visible.size() + 1, 'X');
  std::size_t length = undo_visible_utf8(visible.c_str(), out.data());
  EXPECT_EQ(out[length], '\0');
  return std::string(out.data(), length);
}

// pppd's %v, written from its behaviour: bytes from 0x80 up get "M-" and
// lose the top bit, then control bytes but the tab become "^" and the byte
// XOR 0x40.
std::string pppd_visible(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // The two tests are not alternatives: a high byte loses its top bit here and then meets the
    // control test as well. So 0x82 becomes 0x02 and comes out as "M-^B", while 0xC3 becomes 0x43
    // and comes out as "M-C".
    if (c >= 0x80) {
      out += "M-";
      c -= 0x80;
    }
    // The tab is left raw, so 0x89 gives "M-" and a real tab, not "M-^I". For 0x7F the XOR gives
    // 0x3F, hence "^?".
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += '^';
      out += static_cast<char>(c ^ 0x40);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The ranges pick the shortest form: 0x20AC falls in the third and gives E2 82 AC. Surrogates and
// values past 0x10FFFF are not refused here, so the caller must keep them out.
std::string utf8_of(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// The name in what also becomes the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct Case {
  const char* what;
  std::string visible;   // as pppd hands it over
  std::string expected;  // as the plug-in passes it on
};

// GoogleTest finds this overload by the argument's type and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class UndoVisible : public ::testing::TestWithParam<Case> {};

TEST_P(UndoVisible, GivesTheTypedTextForUtf8AndLeavesAllElse) {
  EXPECT_EQ(undone(GetParam().visible), GetParam().expected);
}

// Where both texts are equal, the input must pass through unchanged. In "M-CM-$" the characters C
// and $ are 0x43 and 0x24; with the top bit back they are C3 A4. A hex escape in an expected text
// takes in every hex digit behind it, so none may follow directly.
INSTANTIATE_TEST_SUITE_P(
    Credentials, UndoVisible,
    ::testing::Values(
        Case{"ascii", "secret1", "secret1"}, Case{"empty", "", ""},
        Case{"umlauts", "pM-CM-$sswM-CM-6rd", "p\xC3\xA4ssw\xC3\xB6rd"},
        Case{"euro_with_control_continuation", "M-bM-^BM-,", "\xE2\x82\xAC"},
        Case{"four_bytes", "M-pM-^_M-^XM-^@", "\xF0\x9F\x98\x80"},
        Case{"continuation_0x89_is_m_tab", "M-IM-\t", "\xC9\x89"},
        Case{"m_caret_i_is_not_pppds_0x89", "M-IM-^I", "M-IM-^I"},
        Case{"lead_0xde_renders_as_m_caret", "M-^M-$", "\xDE\xA4"},
        Case{"lead_0xde_then_control_continuation", "M-^M-^@", "\xDE\x80"},
        Case{"caret_alone", "a^b^", "a^b^"}, Case{"control_bytes_left", "^A^?^[", "^A^?^["},
        Case{"m_dash_alone", "M-", "M-"}, Case{"m_dash_c", "xM-Cy", "xM-Cy"},
        Case{"lead_at_end", "M-CM-", "M-CM-"}, Case{"caret_at_end", "M-CM-^", "M-CM-^"},
        Case{"lead_0xde_at_end", "xM-^", "xM-^"}, Case{"lone_latin1_byte", "pM-dss", "pM-dss"},
        Case{"lone_continuation", "M-$", "M-$"}, Case{"cut_short", "M-bM-^B", "M-bM-^B"},
        Case{"overlong_c0", "M-@M-^@", "M-@M-^@"}, Case{"overlong_c1", "M-AM-?", "M-AM-?"},
        Case{"overlong_e0", "M-`M-^@M-^@", "M-`M-^@M-^@"},
        Case{"last_before_surrogates", "M-mM-^_M-?", "\xED\x9F\xBF"},
        Case{"surrogate", "M-mM- M-^@", "M-mM- M-^@"},
        Case{"overlong_f0", "M-pM-^OM-?M-?", "M-pM-^OM-?M-?"},
        Case{"last_code_point", "M-tM-^OM-?M-?", "\xF4\x8F\xBF\xBF"},
        Case{"past_last_code_point", "M-tM-^PM-^@M-^@", "M-tM-^PM-^@M-^@"},
        Case{"lead_f5", "M-uM-^@M-^@M-^@", "M-uM-^@M-^@M-^@"},
        Case{"ascii_continuation", "M-Ca", "M-Ca"},
        Case{"lone_byte_then_utf8", "M-^MM-CM-$", "M-^M\xC3\xA4"},
        Case{"utf8_then_lone_byte", "M-CM-$M-d", "\xC3\xA4M-d"},
        // The one text that stays ambiguous: typed in ASCII, it is read as
        // pppd's form of UTF-8.
        Case{"ascii_that_spells_utf8", "M-CM-$", "\xC3\xA4"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

TEST(UndoVisible, EveryCodePointSurvivesPppdsForm) {
  for (char32_t code = 0x80; code <= 0x10FFFF; ++code) {
    // Surrogates have no valid UTF-8 form, so they would not come back as typed.
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    // The plain neighbours show that a sequence is found in mid-text and that a typed caret right
    // behind it is kept.
    const std::string typed = "a" + utf8_of(code) + "^b";
    ASSERT_EQ(undone(pppd_visible(typed)), typed) << std::hex << static_cast<unsigned>(code);
  }
}

// The "x" behind each byte is no continuation byte, so even a lead byte such as 0xC3, shown as
// "M-Cx", must stay as it is.
TEST(UndoVisible, LoneBytesAndAsciiStayInPppdsForm) {
  for (int byte = 1; byte <= 0xFF; ++byte) {
    const std::string visible = pppd_visible(std::string(1, static_cast<char>(byte)) + "x");
    EXPECT_EQ(undone(visible), visible) << byte;
  }
}

}  // namespace
