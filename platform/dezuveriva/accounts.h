// The accounts file and the password check: lines NAME:HASH, crypt(3)
// hashes, read afresh for each check; and the changes that
// dezuveriva-passwd makes to its text.
#ifndef PLATFORM_DEZUVERIVA_ACCOUNTS_H
#define PLATFORM_DEZUVERIVA_ACCOUNTS_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "status.h"

namespace dezuveriva {

// Whether crypt_r of password under hash gives hash.
bool password_matches(const std::string& password, const char* hash);

// The SHA-512 crypt hash of password under a fresh salt, at crypt(3)'s
// default cost; false when crypt cannot make one.
bool hash_password(const std::string& password, std::string* hash);

// Whether crypt(3) computes hashes of hash's method and settings (legacy
// ones such as DES and MD5 included): false for a lock ("!..."), "*", an
// empty field and other text that no method takes.
bool usable_hash(const std::string& hash);

// The key of the keyed hash that picks, for a name without a usable hash
// of its own, which of the file's hashes its check is charged.
struct DummyKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// Drawn from the kernel's random source: one for each process, so that no
// caller can work out which hash a name is charged.
DummyKey random_dummy_key();

// SipHash-2-4 of text under key.
uint64_t siphash24(const DummyKey& key, const std::string& text);

// Charged when the file holds no usable hash: SHA-512 crypt at the default
// cost, as "dezuveriva -p" writes. No password gives it.
extern const char kFallbackDummy[];

// What checking a password costs: the hash it is hashed against, and
// whether a match accepts it.
struct Charge {
  std::string hash;
  bool may_accept = false;
};

// The charge for a check of name, own being the hash of its line (the
// last one) or null when it has none, and usable the usable hashes of the
// file (one for each name, those under a lock included): own when usable;
// for a locked one, "!HASH", HASH, never accepted; else, for an unknown
// name or an unusable hash, the usable hash that a keyed hash of the name
// picks (the same for one name and key); kFallbackDummy when usable is
// empty. So a refusal costs a real hash whatever the name and the file.
Charge charge_for(const std::string& name, const std::string* own,
                  const std::vector<std::string>& usable, const DummyKey& key);

// Why name cannot have a line of its own: empty, a colon, a control byte,
// or a "#" first (a comment); "" when it can.
std::string name_problem(const std::string& name);

enum class Change { kSetHash, kLock, kUnlock, kRemove };

enum class EditResult {
  kDone,
  kDoneStaysLocked,   // a new hash for a locked account, under the lock
  kUnknownName,       // lock, unlock or remove of a name without a line
  kAlreadyLocked,     // lock of a locked account
  kNotLocked,         // unlock of an account without a lock
  kNothingUnderLock,  // unlock that would leave no usable hash
};

// text with one change to name's account in *out: kSetHash gives it
// new_hash (a new name's line goes at the end; a locked account stays
// locked, kDoneStaysLocked), kLock puts "!" before its hash, kUnlock takes
// the "!"s off, kRemove drops it. A changed account is left one line, at
// the place of its first; every other line is kept byte for byte. *out is
// untouched unless kDone or kDoneStaysLocked.
EditResult edit_accounts(const std::string& text, const std::string& name, Change change,
                         const std::string& new_hash, std::string* out);

// Whether the account's line holds a lock ("!" first).
bool is_locked(const std::string& hash);

class Accounts {
 public:
  using Warn = std::function<void(const std::string&)>;
  // warn receives the duplicate lines of each new content of the file.
  Accounts(std::string path, Warn warn);

  // kDone for the name's password, kRefused for an empty password, an
  // unknown name, a locked or unusable hash or a wrong password,
  // kStorageFailed when the file cannot be read or is no regular file. Of
  // two lines for one name the last counts. Each refusal but that of an
  // empty password costs a real hash (charge_for).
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
  const DummyKey key_;
  std::mutex mutex_;
  Identity warned_;
};

}  // namespace dezuveriva

#endif
