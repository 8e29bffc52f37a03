// The two methods of the service, VerifyUserAcct and InsertLog: what a
// worker makes of a call's whole text.
#ifndef PLATFORM_DEZUVERIVA_METHODS_H
#define PLATFORM_DEZUVERIVA_METHODS_H

#include <stddef.h>

#include <string>

#include "accounts.h"
#include "records.h"
#include "settings.h"
#include "status.h"

namespace dezuveriva {

// The request after its method line; the method line itself, line feed
// excluded.
const size_t kMaxRequest = 1024 * 1024;
const size_t kMaxMethod = 256;

// What the methods reach: the accounts (none: the loop asks RADIUS) and the
// records file.
struct Handlers {
  const Settings& settings;
  Accounts* accounts;
  RecordsFile& records;
};

// A login that the worker leaves to the loop's RADIUS client.
struct Login {
  bool ask_radius = false;
  std::string password;
};

// The status of one call's text (method line, line feed, request), its
// method and the user it names. A VerifyUserAcct without accounts is left
// in login for the loop to ask RADIUS.
Status handle_call(Handlers& h, std::string& text, std::string* method, std::string* who,
                   Login* login);

// One line per call; names come from callers, so control bytes are shown as
// "?" and cannot break the line.
void log_call(const std::string& method, const std::string& who, Status status);

}  // namespace dezuveriva

#endif
