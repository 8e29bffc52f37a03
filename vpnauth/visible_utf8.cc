#include "visible_utf8.h"

namespace {

// "M-" and the character of a lead byte of a multi-byte sequence (0xC2 to
// 0xF4, whose low seven bits are all printable): the byte, or 0.
unsigned char lead_at(const char* text) {
  if (text[0] != 'M' || text[1] != '-') return 0;
  const unsigned char low = static_cast<unsigned char>(text[2]);
  return low >= 0x42 && low <= 0x74 ? static_cast<unsigned char>(0x80 | low) : 0;
}

// A continuation byte (0x80 to 0xBF) as pppd renders it, and the characters
// it takes: "M-^@" to "M-^_" for 0x80 to 0x9F, but 0x89 as "M-" and a tab;
// "M- " to "M-?" for 0xA0 to 0xBF. Width 0 when text holds none.
struct Continuation {
  unsigned char byte;
  int width;
};

Continuation continuation_at(const char* text) {
  if (text[0] != 'M' || text[1] != '-') return {0, 0};
  const unsigned char low = static_cast<unsigned char>(text[2]);
  if (low == '\t') return {0x89, 3};
  if (low >= 0x20 && low <= 0x3F) return {static_cast<unsigned char>(0x80 | low), 3};
  if (low != '^') return {0, 0};
  const unsigned char control = static_cast<unsigned char>(text[3]);
  if (control >= 0x40 && control <= 0x5F && control != ('\t' ^ 0x40)) {
    return {static_cast<unsigned char>(0x80 | (control ^ 0x40)), 4};
  }
  return {0, 0};
}

// The bytes that follow a lead byte, and the range of the first of them,
// which rules out overlong forms, surrogates and code points past U+10FFFF.
struct SequenceForm {
  int continuations;
  unsigned char first_low, first_high;
};

SequenceForm form_of(unsigned char lead) {
  if (lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  return {3, 0x80, 0xBF};
}

// The sequence whose rendering begins at text, into bytes; the characters
// it takes, or 0 when none begins there.
int sequence_at(const char* text, unsigned char (&bytes)[4], int& count) {
  const unsigned char lead = lead_at(text);
  if (lead == 0) return 0;
  const SequenceForm form = form_of(lead);
  bytes[0] = lead;
  int taken = 3;
  for (int i = 1; i <= form.continuations; ++i) {
    const Continuation next = continuation_at(text + taken);
    if (next.width == 0) return 0;
    if (i == 1 && (next.byte < form.first_low || next.byte > form.first_high)) return 0;
    bytes[i] = next.byte;
    taken += next.width;
  }
  count = form.continuations + 1;
  return taken;
}

}  // namespace

std::size_t undo_visible_utf8(const char* visible, char* out) {
  std::size_t written = 0;
  while (*visible != '\0') {
    unsigned char bytes[4];
    int count = 0;
    const int taken = sequence_at(visible, bytes, count);
    if (taken == 0) {
      out[written++] = *visible++;
      continue;
    }
    for (int i = 0; i < count; ++i) out[written++] = static_cast<char>(bytes[i]);
    visible += taken;
  }
  out[written] = '\0';
  return written;
}
