// The accounts file and the password check: lines NAME:HASH, crypt(3)
// hashes, read afresh for each check.
#ifndef PLATFORM_DEZUVERIVA_ACCOUNTS_H
#define PLATFORM_DEZUVERIVA_ACCOUNTS_H

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <mutex>
#include <string>

#include "status.h"

namespace dezuveriva {

// Clears a secret's bytes before its storage goes.
void wipe(std::string* s);

// Strict Base64: standard alphabet, whole groups, at most two pads at the end.
bool base64_decode(const char* text, std::string* out);

// Equal texts, in a time that depends on their lengths alone.
bool same_text(const char* a, const char* b);

// Whether crypt_r of password under hash gives hash.
bool password_matches(const std::string& password, const char* hash);

// Control bytes of a caller's or a file's text shown as "?", so that the
// text cannot break a log line.
std::string printable(std::string text);

class Accounts {
 public:
  using Warn = std::function<void(const std::string&)>;
  // warn receives the duplicate lines of each new content of the file.
  Accounts(std::string path, Warn warn);

  // kDone for the name's password, kRefused for an empty password, an
  // unknown name or a wrong password, kStorageFailed when the file cannot
  // be read or is no regular file. Of two lines for one name the last
  // counts. An unknown name costs the same hashing as a known one.
  Status verify(const std::string& name, const std::string& password);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    bool operator==(const Identity& o) const;
  };
  bool first_look_at(const Identity& identity);

  std::string path_;
  Warn warn_;
  std::mutex mutex_;
  Identity warned_;
};

}  // namespace dezuveriva

#endif
