// Lookups in the device-information file:
//   {"wan": [{"id": 1, "ifname": "eth1"}, ...]}
// Entries of another form are skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "log_record.h"
#include "nm_posix.h"
#include "nm_utils.h"

namespace {

enum { kFound = 0, kBadFile = -1, kNoEntry = -2 };

const std::size_t kMaxFileSize = 1024 * 1024;

bool refuse_file(char const* path, const char* reason) {
  LOG_RECORD(Error) << "device information " << path << ": " << reason;
  return false;
}

// Only a regular file of at most 1 MiB is read, opened without blocking
// (nm_posix::open_regular_read): a FIFO cannot hold the lookup, and what is
// judged is what is read.
bool read_file_text(char const* path, std::string& text) {
  struct stat st;
  int fd = nm_posix::open_regular_read(path, &st);
  if (fd < 0) {
    return refuse_file(path, errno == ENXIO ? "not a regular file" : "cannot be read");
  }
  nm_posix::Buffer contents;
  bool ok = false;
  if (static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
    refuse_file(path, "larger than 1048576 bytes");
  } else if (!nm_posix::read_to_end(fd, contents, kMaxFileSize, nm_posix::Deadline::none())) {
    // Grown past the bound since it was looked at: caught one byte past it.
    refuse_file(path, errno == EMSGSIZE ? "larger than 1048576 bytes" : "cannot be read");
  } else {
    text.assign(contents.data(), contents.size());
    ok = true;
  }
  close(fd);
  return ok;
}

bool read_wan_list(char const* path, Json::Value& wan) {
  std::string text;
  if (path == nullptr || !read_file_text(path, text)) {
    return false;
  }
  Json::CharReaderBuilder builder;
  // One object and nothing behind it: a file with a good beginning and junk
  // after it is not of the form either.
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  // jsoncpp throws for text nested beyond its limit; nothing leaves here.
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception&) {
    parsed = false;
  }
  if (!parsed || !root.isObject() || !root["wan"].isArray()) {
    return refuse_file(path, "not an object with a \"wan\" list");
  }
  wan = root["wan"];
  return true;
}

bool is_wan_entry(const Json::Value& entry) {
  if (!entry.isObject() || !entry["id"].isInt() || !entry["ifname"].isString()) {
    return false;
  }
  int id = entry["id"].asInt();
  return id >= 1 && id <= 255;
}

}  // namespace

int get_wan_id_by_ifname(unsigned char& id, char const* ifname, char const* path) {
  Json::Value wan;
  if (!read_wan_list(path, wan)) {
    return kBadFile;
  }
  for (const Json::Value& entry : wan) {
    if (is_wan_entry(entry) && ifname != nullptr && entry["ifname"].asString() == ifname) {
      id = static_cast<unsigned char>(entry["id"].asInt());
      return kFound;
    }
  }
  return kNoEntry;
}

int get_wan_ifname_by_id(std::string& ifname, unsigned char id, char const* path) {
  Json::Value wan;
  if (!read_wan_list(path, wan)) {
    return kBadFile;
  }
  for (const Json::Value& entry : wan) {
    if (is_wan_entry(entry) && entry["id"].asInt() == id) {
      ifname = entry["ifname"].asString();
      return kFound;
    }
  }
  return kNoEntry;
}
