#include "accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <utility>

namespace dezuveriva {

namespace {

// Stands in for the hash of a name that has no line in a file that holds
// none to copy: what "dezuveriva -p" writes, SHA-512 crypt at its default
// cost. No password gives it.
const char kFallbackDummy[] =
    "$6$dezuverivadummy$7YHNqdhOXNLP9KZWy9dX9JQj8QgHFBhl4WO1ras2IU9YJfNBENI/"
    "CdHZafdKTvTwasxrNg2.Evaly2D42OFwC0";

struct Entry {
  std::string name;
  std::string hash;
};

// False for comments, empty lines and lines without a colon.
bool parse_entry(const char* line, size_t length, Entry* entry) {
  std::string text(line, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  size_t colon = text.rfind(':');
  if (text.empty() || text[0] == '#' || colon == std::string::npos) {
    return false;
  }
  entry->name.assign(text, 0, colon);
  entry->hash.assign(text, colon + 1, std::string::npos);
  return true;
}

}  // namespace

void wipe(std::string* s) {
  if (!s->empty()) {
    explicit_bzero(&(*s)[0], s->size());
  }
  s->clear();
}

bool base64_decode(const char* text, std::string* out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t total = strlen(text);
  size_t pads = 0;
  while (pads < 2 && pads < total && text[total - 1 - pads] == '=') {
    ++pads;
  }
  if (total % 4 != 0) {
    return false;
  }
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < total - pads; ++i) {
    const char* p = strchr(kAlphabet, text[i]);
    if (p == nullptr) {
      return false;
    }
    acc = (acc << 6) | static_cast<unsigned>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

bool same_text(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  unsigned char diff = la != lb;
  for (size_t i = 0; i < la && i < lb; ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool password_matches(const std::string& password, const char* hash) {
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* computed = crypt_r(password.c_str(), hash, &data);
  bool ok = computed != nullptr && computed[0] != '*' && same_text(computed, hash);
  explicit_bzero(&data, sizeof data);
  return ok;
}

std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return text;
}

bool Accounts::Identity::operator==(const Identity& o) const {
  return device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

Accounts::Accounts(std::string path, Warn warn) : path_(std::move(path)), warn_(std::move(warn)) {}

// True for the one check that first sees this content of the file.
bool Accounts::first_look_at(const Identity& identity) {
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
  // O_NONBLOCK: opening a FIFO put in the file's place must not hold the
  // worker; it is refused once open.
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (fd < 0) {
    return kStorageFailed;
  }
  FILE* f = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (f = fdopen(fd, "r")) == nullptr) {
    close(fd);
    return kStorageFailed;
  }
  const bool report = first_look_at({st.st_dev, st.st_ino, st.st_size, st.st_mtim});
  std::unordered_map<std::string, size_t> line_of;
  std::string hash, first_hash;
  bool found = false;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  size_t number = 0;
  Entry entry;
  while ((n = getline(&line, &cap, f)) >= 0) {
    ++number;
    if (!parse_entry(line, static_cast<size_t>(n), &entry)) {
      continue;
    }
    if (first_hash.empty()) {
      first_hash = entry.hash;
    }
    if (entry.name == name) {
      hash = entry.hash;
      found = true;
    }
    if (report) {
      auto seen = line_of.emplace(entry.name, number);
      if (!seen.second) {
        warn_(path_ + " line " + std::to_string(number) + ": " + printable(entry.name) +
              " again (line " + std::to_string(seen.first->second) + "): the last line counts");
        seen.first->second = number;
      }
    }
  }
  const bool failed = ferror(f) != 0;
  free(line);
  fclose(f);
  if (failed) {
    return kStorageFailed;
  }
  // The first line's hash has the method and cost of the file's others.
  const std::string& against =
      found ? hash : (first_hash.compare(0, 1, "$") == 0 ? first_hash : kFallbackDummy);
  const bool matches = password_matches(password, against.c_str());
  return found && matches ? kDone : kRefused;
}

}  // namespace dezuveriva
