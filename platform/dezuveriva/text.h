// Texts that come from callers and files: secrets wiped, Base64 decoded
// strictly, compared in a time that tells nothing, shown safely in a log.
#ifndef PLATFORM_DEZUVERIVA_TEXT_H
#define PLATFORM_DEZUVERIVA_TEXT_H

#include <string>

namespace dezuveriva {

// Clears a secret's bytes before its storage goes.
void wipe(std::string* s);

// Strict Base64: standard alphabet, whole groups, at most two pads at the end.
bool base64_decode(const char* text, std::string* out);

// Equal texts, in a time that depends on their lengths alone.
bool same_text(const char* a, const char* b);

// Control bytes of a caller's or a file's text shown as "?", so that the
// text cannot break a log line.
std::string printable(std::string text);

}  // namespace dezuveriva

#endif
