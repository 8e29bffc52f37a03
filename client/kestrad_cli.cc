// kestrad_cli: the command-line client of the WAN-address daemon kestrad.
//
//   kestrad_cli [ COMMANDS ] [ OPTIONS ]
//
// "help" and "version" are answered here; every other word becomes one
// request to the daemon, for "add" completed from the device-information file.
#include <cstdio>
#include <string>

#include "log_record.h"
#include "nm_utils.h"

namespace {

const UNIX_CLI_TYPE kKestrad = 1;
const int kBadOptionsStatus = 2;

// The members that the client itself reads.
struct Options {
  bool debug = false;
  bool no_wait = false;
  std::string path = "/etc/networkmanagement/device_info.json";
  unsigned char id = 0;
  std::string ifname;
};

void print_usage();
void print_version();
void print_reply(const std::string& reply);
bool parse_options(char const* text, Json::Value& options);
bool read_flags(const Json::Value& options, Options& members);
bool read_add_members(const Json::Value& options, Options& members);
void complete_add_request(Options& members, Json::Value& request);

}  // namespace

int main(int argc, char** argv) {
  INITIALIZE_LOG("KESTRAD");  // clang-format off
  LOG_RECORD(Info) << SEPARATE_LINE; LOG_RECORD(Debug) << "Enter";
  // clang-format on
  int result = 0;
  Options members;
  std::string reply;
  Json::Value request(Json::objectValue);

  // Without a command word the record says -2 while the status is 1.
  if (argc < 2) {
    print_usage();
    LOG_RECORD(Debug) << "Exit " << -2;
    return 1;
  }

  // Arguments after the options are never read.
  std::string command = argv[1];
  if (command == "help") {
    print_usage();
  } else if (command == "version") {
    print_version();
  } else {
    // Options that are not a JSON object are ignored whole.
    Json::Value options;
    bool valid = true;
    if (argc > 2 && parse_options(argv[2], options)) {
      request = options;
      valid = read_flags(options, members);
      if (valid && command == "add") {
        valid = read_add_members(options, members);
        if (valid) {
          complete_add_request(members, request);
        }
      }
    }

    // Nothing is sent for options that cannot be read.
    if (valid) {
      request["command"] = command;
      result = connect_unix_cli(reply, kKestrad, json_fast_write(request).c_str(), members.no_wait,
                                members.debug);
      if (!members.no_wait && !reply.empty()) {
        print_reply(reply);
      }
    } else {
      result = kBadOptionsStatus;
    }
  }

  // The shell sees the low 8 bits: -1 becomes 255.
  LOG_RECORD(Debug) << "Exit " << result;
  return result;
}

namespace {

void print_usage() {
  std::puts(
      "CLI VERSION v1.0.0, 2022/10/24\n"
      "Usage: kestrad_cli [ COMMANDS ] [ OPTIONS ]\n"
      "\n"
      "COMMANDS := { add | delete | reconfig | show | help | version }\n"
      "\n"
      "OPTIONS: string which could be parsed into JSON object with the following arguments.\n"
      "         - debug (bool): to log socket details or not.\n"
      "         - id (uint8_t): WAN interface ID.\n"
      "         - ifname (string): WAN interface name.\n"
      "         - ip4_addr (string): WAN interface IPv4 address.\n"
      "         - ip4_prefix (string): WAN interface IPv4 prefix.\n"
      "         - no_wait (bool): do not wait for response from socket or wait for it.\n"
      "         - path (string): device information config file path.\n");
}

void print_version() { std::printf("CLI VERSION v%s, %s\n", "1.0.0", "2022/10/24"); }

// Written whole: a reply may hold zero bytes.
void print_reply(const std::string& reply) {
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::putchar('\n');
}

// jsoncpp throws for text nested beyond its limit; such text does not parse.
bool parse_options(char const* text, Json::Value& options) {
  Json::Reader reader;
  bool parsed = false;
  try {
    parsed = reader.parse(std::string(text), options, true);
  } catch (const Json::Exception&) {
    parsed = false;
  }
  return parsed && options.isObject();
}

bool refuse(const char* member, const char* needed) {
  std::fprintf(stderr, "kestrad_cli: option \"%s\" must be %s\n", member, needed);
  return false;
}

// The checks accept exactly what the conversions accept, except that "id"
// must also be a whole number no larger than 255.
bool read_bool(const Json::Value& options, const char* member, bool& value) {
  Json::Value v = options.get(member, false);
  if (!v.isConvertibleTo(Json::booleanValue)) {
    return refuse(member, "a boolean");
  }
  value = v.asBool();
  return true;
}

bool read_string(const Json::Value& options, const char* member, std::string& value) {
  Json::Value v = options.get(member, value);
  if (!v.isConvertibleTo(Json::stringValue)) {
    return refuse(member, "a string");
  }
  value = v.asString();
  return true;
}

bool read_id(const Json::Value& options, unsigned char& id) {
  Json::Value v = options.get("id", 0);
  if (!v.isNull() && !v.isBool() && !(v.isUInt() && v.asUInt() <= 255)) {
    return refuse("id", "a whole number from 0 to 255");
  }
  id = static_cast<unsigned char>(v.asUInt());
  return true;
}

bool read_flags(const Json::Value& options, Options& members) {
  return read_bool(options, "debug", members.debug) &&
         read_bool(options, "no_wait", members.no_wait);
}

bool read_add_members(const Json::Value& options, Options& members) {
  return read_string(options, "path", members.path) && read_id(options, members.id) &&
         read_string(options, "ifname", members.ifname);
}

// An id of 0 is looked up by name, a name by a non-zero id; with both given
// nothing is looked up. What a lookup leaves is sent, found or not.
void complete_add_request(Options& members, Json::Value& request) {
  if (members.id == 0) {
    get_wan_id_by_ifname(members.id, members.ifname.c_str(), members.path.c_str());
    request["id"] = static_cast<int>(members.id);
  } else if (members.ifname.empty()) {
    get_wan_ifname_by_id(members.ifname, members.id, members.path.c_str());
    request["ifname"] = members.ifname;
  }
}

}  // namespace
