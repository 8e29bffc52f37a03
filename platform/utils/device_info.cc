// Lookups in the device-information file:
//   {"wan": [{"id": 1, "ifname": "eth1"}, ...]}
// Entries of another form are skipped.
#include <fstream>
#include <string>

#include "log_record.h"
#include "nm_utils.h"

namespace {

enum { kFound = 0, kBadFile = -1, kNoEntry = -2 };

bool read_wan_list(char const* path, Json::Value& wan) {
  if (path == nullptr) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LOG_RECORD(Error) << "device information " << path << ": cannot be read";
    return false;
  }
  Json::CharReaderBuilder builder;
  // One object and nothing behind it: a file with a good beginning and junk
  // after it is not of the form either.
  builder["failIfExtra"] = true;
  Json::Value root;
  std::string errors;
  bool parsed = false;
  // jsoncpp throws for text nested beyond its limit; nothing leaves here.
  try {
    parsed = Json::parseFromStream(builder, in, &root, &errors);
  } catch (const Json::Exception&) {
    parsed = false;
  }
  if (!parsed || !root.isObject() || !root["wan"].isArray()) {
    LOG_RECORD(Error) << "device information " << path << ": not an object with a \"wan\" list";
    return false;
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
