/*
 * Answers password checks against text of NAME:HASH lines, and computes the text that results from
 * changing one account. A check opens and parses the file, maps each name to its last line, picks
 * one hash to charge, and runs crypt on it before deciding. The edit half works on strings and
 * leaves file access to its caller. Both halves use the same parsing, lock and usability helpers,
 * so they agree on which line counts and what a lock is. Between checks an Accounts object changes
 * just the identity of the content it last looked at for duplicates, under a mutex.
 */
#include "accounts.h"

#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "nm_posix.h"
#include "text.h"

namespace dezuveriva {

const char kFallbackDummy[] =
    "$6$dezuverivadummy$7YHNqdhOXNLP9KZWy9dX9JQj8QgHFBhl4WO1ras2IU9YJfNBENI/"
    "CdHZafdKTvTwasxrNg2.Evaly2D42OFwC0";

namespace {

struct Entry {
  std::string name;
  std::string hash;
  // Counted from 1 over all lines, comments and malformed ones included, so a warning gives the
  // line number an editor shows.
  size_t line = 0;
};

// False for comments, empty lines and lines without a colon.
bool parse_entry(const char* line, size_t length, Entry* entry) {
  std::string text(line, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  // The last colon divides the line, so "a:b:$6$x" has the name "a:b" and the hash "$6$x".
  size_t colon = text.rfind(':');
  if (text.empty() || text[0] == '#' || colon == std::string::npos) {
    return false;
  }
  // Both fields are overwritten here and neither is touched on a false return, so callers can
  // reuse one Entry for a whole file.
  entry->name.assign(text, 0, colon);
  entry->hash.assign(text, colon + 1, std::string::npos);
  return true;
}

// The entries of f in order, numbered by line; false when reading failed.
bool read_entries(FILE* f, std::vector<Entry>* entries) {
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  size_t number = 0;
  Entry entry;
  while ((n = getline(&line, &cap, f)) >= 0) {
    ++number;
    if (parse_entry(line, static_cast<size_t>(n), &entry)) {
      entry.line = number;
      entries->push_back(entry);
    }
  }
  // getline allocates the buffer and may do so even when it fails, so it is freed on every way out
  // of the loop.
  free(line);
  // getline returns -1 at the end and on an error alike; the stream's error flag tells a failed
  // read from a complete one.
  return ferror(f) == 0;
}

void report_duplicates(const std::string& path, const std::vector<Entry>& entries,
                       const Accounts::Warn& warn) {
  std::unordered_map<std::string, size_t> line_of;
  for (const Entry& e : entries) {
    auto seen = line_of.emplace(e.name, e.line);
    if (!seen.second) {
      warn(path + " line " + std::to_string(e.line) + ": " + printable(e.name) + " again (line " +
           std::to_string(seen.first->second) + "): the last line counts");
      seen.first->second = e.line;
    }
  }
}

// The hash under any lock: "!$6$..." gives "$6$...".
std::string unlocked(const std::string& hash) {
  // Strips any number of "!": "!!$6$x" gives "$6$x", while "!" and an empty field give an empty
  // string.
  const size_t first = hash.find_first_not_of('!');
  return first == std::string::npos ? std::string() : hash.substr(first);
}

// Of each name, the index of its last entry.
std::unordered_map<std::string, size_t> last_entries(const std::vector<Entry>& entries) {
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) {
    last[entries[i].name] = i;
  }
  return last;
}

// The usable hashes of the lines that count, locked ones' included, in
// the file's order.
std::vector<std::string> usable_hashes(const std::vector<Entry>& entries,
                                       const std::unordered_map<std::string, size_t>& last) {
  std::vector<std::string> usable;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string under = unlocked(entries[i].hash);
    // Superseded lines are skipped, so a name adds at most one hash. last must be built from these
    // same entries, or at() throws.
    if (last.at(entries[i].name) == i && usable_hash(under)) {
      usable.push_back(std::move(under));
    }
  }
  return usable;
}

// kFailed is kept apart from kDiffers because verify must then pay for a second hash.
enum class Hashed { kMatches, kDiffers, kFailed };

Hashed hash_against(const std::string& password, const char* hash) {
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* computed = crypt_r(password.c_str(), hash, &data);
  Hashed result = Hashed::kFailed;
  // crypt_r reports failure by null or by a string starting with "*", depending on the library.
  if (computed != nullptr && computed[0] != '*') {
    result = same_text(computed, hash) ? Hashed::kMatches : Hashed::kDiffers;
  }
  // computed points into data, so the comparison has to come before this wipe. A plain memset here
  // could be optimized away.
  explicit_bzero(&data, sizeof data);
  return result;
}

// bits must lie from 1 to 63: a shift by 64 is undefined.
uint64_t rotate_left(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

void sip_round(uint64_t v[4]) {
  v[0] += v[1];
  v[1] = rotate_left(v[1], 13) ^ v[0];
  v[0] = rotate_left(v[0], 32);
  v[2] += v[3];
  v[3] = rotate_left(v[3], 16) ^ v[2];
  v[0] += v[3];
  v[3] = rotate_left(v[3], 21) ^ v[0];
  v[2] += v[1];
  v[1] = rotate_left(v[1], 17) ^ v[2];
  v[2] = rotate_left(v[2], 32);
}

// The two rounds for each word are the 2 in SipHash-2-4; the word goes into v[3] before them and
// v[0] after.
void sip_absorb(uint64_t v[4], uint64_t word) {
  v[3] ^= word;
  sip_round(v);
  sip_round(v);
  v[0] ^= word;
}

// Little-endian, whatever the processor.
uint64_t load_word(const unsigned char* bytes, size_t count) {
  // count is at most 8. The bytes 01 02 give 0x0201, and a count of 0 gives 0.
  uint64_t word = 0;
  for (size_t i = 0; i < count; ++i) {
    word |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  }
  return word;
}

bool fill_random(void* bytes, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = getrandom(static_cast<char*>(bytes) + got, length - got, 0);
    if (n < 0 && errno != EINTR) {
      return false;
    }
    // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it; the latter
    // adds nothing and the loop tries again.
    got += n > 0 ? static_cast<size_t>(n) : 0;
  }
  return true;
}

// The line feeds kept: each piece is one line as the file holds it.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\nb" gives "a\n" and "b", and empty text gives no lines. The pieces joined give back the
  // text exactly.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The new hash of the account whose line that counts holds current; false
// with *result when the change cannot be made.
bool changed_hash(const std::string& current, Change change, const std::string& new_hash,
                  std::string* hash, EditResult* result) {
  const bool locked = is_locked(current);
  switch (change) {
    // The new hash goes under a single "!" however many the old one had.
    case Change::kSetHash:
      *hash = (locked ? "!" : "") + new_hash;
      return true;
    // *result and *hash are filled in before the test; the caller uses *result when this returns
    // false and *hash when it returns true.
    case Change::kLock:
      *result = EditResult::kAlreadyLocked;
      *hash = "!" + current;
      return !locked;
    // "!!$6$x" becomes "$6$x". A bare "!" or "!*" is refused, since what remains is no usable
    // hash.
    case Change::kUnlock:
      *hash = unlocked(current);
      *result = !locked ? EditResult::kNotLocked : EditResult::kNothingUnderLock;
      return locked && usable_hash(*hash);
    // *hash stays as it was, because no line is written for a removed account.
    case Change::kRemove:
      return true;
  }
  return false;
}

}  // namespace

bool password_matches(const std::string& password, const char* hash) {
  return hash_against(password, hash) == Hashed::kMatches;
}

bool hash_password(const std::string& password, std::string* hash) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* made = nullptr;
  // Null random bytes with length 0 make libcrypt draw the salt itself, and a count of 0 selects
  // the default cost. On failure made stays null.
  if (crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) != nullptr) {
    made = crypt_r(password.c_str(), salt, &data);
  }
  const bool ok = made != nullptr && made[0] != '*';
  if (ok) {
    // made points into data, so it is copied before the wipe below.
    hash->assign(made);
  }
  explicit_bzero(&data, sizeof data);
  return ok;
}

bool usable_hash(const std::string& hash) {
  if (hash.empty()) {
    return false;
  }
  const int check = crypt_checksalt(hash.c_str());
  // Legacy methods are accepted so that accounts with older hashes still work; any other status
  // counts as unusable.
  return check == CRYPT_SALT_OK || check == CRYPT_SALT_METHOD_LEGACY;
}

DummyKey random_dummy_key() {
  DummyKey key;
  if (!fill_random(&key, sizeof key)) {
    // No random source (a kernel before getrandom): still unknown to a
    // caller who cannot see the process start.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds stay below 2^30, so the process id, shifted into the upper half, does not
    // overlap them. Both words are assigned, replacing whatever a partial fill left.
    key.k0 = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
    key.k1 = static_cast<uint64_t>(now.tv_sec) ^ reinterpret_cast<uintptr_t>(&key);
  }
  return key;
}

uint64_t siphash24(const DummyKey& key, const std::string& text) {
  uint64_t v[4] = {0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1,
                   0x6c7967656e657261ULL ^ key.k0, 0x7465646279746573ULL ^ key.k1};
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // For 11 bytes whole is 8: the loop absorbs one word, and the final word carries the other 3
  // bytes.
  const size_t whole = text.size() - text.size() % 8;
  for (size_t i = 0; i < whole; i += 8) {
    sip_absorb(v, load_word(bytes + i, 8));
  }
  // This word is absorbed even when no bytes are left over. At most 7 are, which leaves the top
  // byte free for the length modulo 256.
  sip_absorb(v, load_word(bytes + whole, text.size() % 8) |
                    (static_cast<uint64_t>(text.size() & 0xff) << 56));
  v[2] ^= 0xff;
  for (int i = 0; i < 4; ++i) {
    sip_round(v);
  }
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

Charge charge_for(const std::string& name, const std::string* own,
                  const std::vector<std::string>& usable, const DummyKey& key) {
  if (own != nullptr) {
    std::string under = unlocked(*own);
    if (usable_hash(under)) {
      // The lock is read from *own, since under has already lost its "!". A locked account thus
      // costs its real hash but cannot be accepted.
      return {std::move(under), !is_locked(*own)};
    }
  }
  if (usable.empty()) {
    return {kFallbackDummy, false};
  }
  // With 3 usable hashes, a keyed value of 10 picks index 1. may_accept is false because this hash
  // belongs to another name, whose password would match it.
  return {usable[siphash24(key, name) % usable.size()], false};
}

bool is_locked(const std::string& hash) { return !hash.empty() && hash[0] == '!'; }

std::string name_problem(const std::string& name) {
  if (name.empty()) {
    return "the name is empty";
  }
  if (name[0] == '#') {
    return "a name beginning with # would make a comment";
  }
  for (char c : name) {
    if (c == ':') {
      return "a name cannot hold a colon";
    }
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
    // would be refused as control bytes.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "a name cannot hold a control byte";
    }
  }
  return "";
}

// name and new_hash are written as given, so the caller must pass a name that name_problem accepts
// and a hash without a colon or line feed.
EditResult edit_accounts(const std::string& text, const std::string& name, Change change,
                         const std::string& new_hash, std::string* out) {
  const std::vector<std::string> lines = split_lines(text);
  std::vector<bool> of_name(lines.size(), false);
  size_t first = lines.size();
  std::string current;
  Entry entry;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (parse_entry(lines[i].data(), lines[i].size(), &entry) && entry.name == name) {
      of_name[i] = true;
      first = std::min(first, i);
      // Overwritten at each match, so current ends as the hash of the last line, the one verify
      // uses, while first keeps the earliest position.
      current = entry.hash;
    }
  }
  if (first == lines.size()) {
    if (change != Change::kSetHash) {
      return EditResult::kUnknownName;
    }
    *out = text;
    // Without this line feed the new account would be joined to an unterminated last line.
    if (!out->empty() && out->back() != '\n') {
      out->push_back('\n');
    }
    out->append(name + ":" + new_hash + "\n");
    return EditResult::kDone;
  }
  std::string hash;
  EditResult refused = EditResult::kDone;
  if (!changed_hash(current, change, new_hash, &hash, &refused)) {
    return refused;
  }
  std::string result;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Locking bob in "bob:A", "amy:B", "bob:C" gives "bob:!C", "amy:B": the last hash at the first
    // place. Comments and malformed lines are never marked, so they pass through here.
    if (!of_name[i]) {
      result.append(lines[i]);
    } else if (i == first && change != Change::kRemove) {
      result.append(name + ":" + hash + "\n");
    }
  }
  *out = std::move(result);
  return change == Change::kSetHash && is_locked(current) ? EditResult::kDoneStaysLocked
                                                          : EditResult::kDone;
}

// Device and inode reveal a file renamed into place; size and modification time reveal an edit
// within the same file. The default size of -1 equals no real file's, so the first check counts as
// new content.
bool Accounts::Identity::operator==(const Identity& o) const {
  return device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

Accounts::Accounts(std::string path, Warn warn)
    : path_(std::move(path)), warn_(std::move(warn)), key_(random_dummy_key()) {}

// True for the one check that first sees this content of the file.
bool Accounts::first_look_at(const Identity& identity) {
  // Comparing and storing under one lock lets a single one of several simultaneous checks report.
  // Just the latest identity is kept, so going back to an earlier file reports again.
  std::lock_guard<std::mutex> lock(mutex_);
  if (identity == warned_) {
    return false;
  }
  warned_ = identity;
  return true;
}

Status Accounts::verify(const std::string& name, const std::string& password) {
  if (password.empty()) {
    return kRefused;
  }
  // A FIFO put in the file's place must not hold the worker.
  struct stat st;
  int fd = nm_posix::open_regular_read(path_.c_str(), &st);
  if (fd < 0) {
    return kStorageFailed;
  }
  // Once fdopen succeeds the stream owns fd and fclose closes it; on failure fd must be closed
  // directly.
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    close(fd);
    return kStorageFailed;
  }
  // st describes the opened descriptor, so the identity belongs to the file being read even if the
  // path is replaced meanwhile.
  const bool report = first_look_at({st.st_dev, st.st_ino, st.st_size, st.st_mtim});
  std::vector<Entry> entries;
  const bool read = read_entries(f, &entries);
  fclose(f);
  if (!read) {
    return kStorageFailed;
  }
  // warn runs after the file is closed and the mutex released, so a slow callback holds up
  // neither.
  if (report) {
    report_duplicates(path_, entries, warn_);
  }
  const auto last = last_entries(entries);
  const auto own = last.find(name);
  const Charge charge = charge_for(name, own == last.end() ? nullptr : &entries[own->second].hash,
                                   usable_hashes(entries, last), key_);
  // The hash is computed before may_accept is looked at, so unknown and locked names do this work
  // too.
  const Hashed hashed = hash_against(password, charge.hash.c_str());
  // A damaged hash that crypt gives up on at once still costs a whole one.
  if (hashed == Hashed::kFailed) {
    // The result is dropped; this call is made for its cost alone.
    hash_against(password, kFallbackDummy);
  }
  // Both conditions are needed: an unknown name given the password of the hash it was charged does
  // match, and is still refused.
  return charge.may_accept && hashed == Hashed::kMatches ? kDone : kRefused;
}

}  // namespace dezuveriva
