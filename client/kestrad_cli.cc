// kestrad_cli's run: "help" and "version" are answered here; every other
// word becomes one request to the daemon, for "add" completed from the
// device-information file.
#include "kestrad_cli.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "commands.h"
#include "nm_utils.h"

namespace {

const UNIX_CLI_TYPE kKestrad = 1;
const int kBadOptionsStatus = 2;
// Without a command word the record says -2 while the status is 1.
const kestrad_cli::Outcome kNoCommandWord = {-2, 1};

// The members that the client itself reads.
struct Options {
  bool debug = false;
  bool no_wait = false;
  std::string path = "/etc/networkmanagement/device_info.json";
  unsigned char id = 0;
  std::string ifname;
};

const kestrad_cli::Command* find_command(const std::string& word);
void print_reply(const std::string& reply);
bool is_sound_text(const std::string& command, char const* options_text);
bool parse_options(char const* text, Json::Value& options);
bool read_flags(const Json::Value& options, Options& members);
bool read_add_members(const Json::Value& options, Options& members);
void complete_add_request(Options& members, Json::Value& request);

// The request for the command word and the options text, when both can be
// read; false (nothing to send) when not.
bool compose_request(const std::string& command, const kestrad_cli::Command* known,
                     char const* options_text, Options& members, Json::Value& request) {
  // Unsound text is refused; options that are not a JSON object are ignored whole.
  Json::Value options;
  bool valid = is_sound_text(command, options_text);
  if (valid && options_text != nullptr && parse_options(options_text, options)) {
    request = options;
    valid = read_flags(options, members);
    if (valid && known != nullptr && known->needs_lookup) {
      valid = read_add_members(options, members);
      if (valid) {
        complete_add_request(members, request);
      }
    }
  }
  request["command"] = command;
  return valid;
}

// One request to the daemon, its reply printed unless no_wait; the
// exchange's result.
int send_request(const Json::Value& request, const Options& members) {
  std::string reply;
  int result = connect_unix_cli(reply, kKestrad, json_fast_write(request).c_str(), members.no_wait,
                                members.debug);
  if (!members.no_wait && !reply.empty()) {
    print_reply(reply);
  }
  return result;
}

}  // namespace

namespace kestrad_cli {

Outcome run(int argc, char** argv) {
  if (argc < 2) {
    print_usage();
    return kNoCommandWord;
  }
  // Arguments after the options are never read.
  const std::string command = argv[1];
  const Command* known = find_command(command);
  if (known != nullptr && known->answer != nullptr) {
    known->answer();
    return {0, 0};
  }
  Options members;
  Json::Value request(Json::objectValue);
  // Nothing is sent for a word or options that cannot be read.
  if (!compose_request(command, known, argc > 2 ? argv[2] : nullptr, members, request)) {
    return {kBadOptionsStatus, kBadOptionsStatus};
  }
  const int result = send_request(request, members);
  return {result, result};
}

}  // namespace kestrad_cli

namespace {

// Exact and case-sensitive; nullptr for a word that the client does not know.
const kestrad_cli::Command* find_command(const std::string& word) {
  for (const kestrad_cli::Command& command : kestrad_cli::kCommands) {
    if (word == command.word) {
      return &command;
    }
  }
  return nullptr;
}

// "COMMANDS := { add | ... }"
std::string commands_line() {
  std::string line = "COMMANDS := { ";
  const char* separator = "";
  for (const kestrad_cli::Command& command : kestrad_cli::kCommands) {
    line += separator;
    line += command.word;
    separator = " | ";
  }
  return line + " }";
}

// Written whole: a reply may hold zero bytes.
void print_reply(const std::string& reply) {
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::putchar('\n');
}

// Strict UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool is_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80   ? 1
                         : lead < 0xC2 ? 0
                         : lead < 0xE0 ? 2
                         : lead < 0xF0 ? 3
                         : lead < 0xF5 ? 4
                                       : 0;
    if (length == 0 || text.size() - i < length) {
      return false;
    }
    unsigned long code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = code << 6 | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

int hex_value(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// The code unit of the escape \uXXXX at text[at], if there is one.
bool escape_at(const std::string& text, std::size_t at, unsigned long& unit) {
  if (at > text.size() || text.size() - at < 6 || text.compare(at, 2, "\\u") != 0) {
    return false;
  }
  unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    int digit = hex_value(text[k]);
    if (digit < 0) {
      return false;
    }
    unit = unit << 4 | static_cast<unsigned long>(digit);
  }
  return true;
}

bool is_high_surrogate(unsigned long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Where a string of the text holds a surrogate escape that is not the high
// half of a pair directly followed by its low half, or npos. jsoncpp would
// make bytes of it that are not UTF-8, or join it with whatever escape
// follows. Strings are found as jsoncpp finds them: a quote inside a comment
// starts none.
std::size_t find_lone_surrogate(const std::string& text) {
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned long unit = 0;
    unsigned long low = 0;
    if (!in_string && text.compare(i, 2, "/*") == 0) {
      std::size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
    } else if (!in_string && text.compare(i, 2, "//") == 0) {
      std::size_t end = text.find_first_of("\r\n", i + 2);
      i = end == std::string::npos ? text.size() : end + 1;
    } else if (text[i] == '"') {
      in_string = !in_string;
      ++i;
    } else if (!in_string || text[i] != '\\') {
      ++i;
    } else if (!escape_at(text, i, unit)) {
      i += 2;
    } else if (is_high_surrogate(unit) && escape_at(text, i + 6, low) && is_low_surrogate(low)) {
      i += 12;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      return i;
    } else {
      i += 6;
    }
  }
  return std::string::npos;
}

bool refuse_text(const char* what, const std::string& problem) {
  std::fprintf(stderr, "kestrad_cli: %s %s\n", what, problem.c_str());
  return false;
}

// The request must reach the daemon as the user wrote it, in text that strict
// JSON readers take: UTF-8, no lone surrogate. Options text is judged whole,
// whether it parses or not.
bool is_sound_text(const std::string& command, char const* options_text) {
  if (!is_utf8(command)) {
    return refuse_text("command word", "is not valid UTF-8");
  }
  if (options_text == nullptr) {
    return true;
  }
  const std::string text = options_text;
  if (!is_utf8(text)) {
    return refuse_text("options", "are not valid UTF-8");
  }
  std::size_t lone = find_lone_surrogate(text);
  return lone == std::string::npos ||
         refuse_text("options", "hold a lone surrogate escape: " + text.substr(lone, 6));
}

// A number beyond a double's range: jsoncpp 1.9.5 does not parse it, 1.9.6
// reads it as infinity and writes 1e+9999, which strict readers refuse.
bool holds_non_finite(const Json::Value& value) {
  if (value.isDouble()) {
    return !std::isfinite(value.asDouble());
  }
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& member : value) {
      if (holds_non_finite(member)) {
        return true;
      }
    }
  }
  return false;
}

// jsoncpp throws for text nested beyond its limit; such text does not parse,
// nor does one that holds a number no double can hold, whatever the version
// of jsoncpp.
bool parse_options(char const* text, Json::Value& options) {
  Json::Reader reader;
  bool parsed = false;
  try {
    parsed = reader.parse(std::string(text), options, true);
  } catch (const Json::Exception&) {
    parsed = false;
  }
  return parsed && options.isObject() && !holds_non_finite(options);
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

// A zero byte would cut the name or path where the lookup reads it.
bool read_string(const Json::Value& options, const char* member, std::string& value) {
  Json::Value v = options.get(member, value);
  if (!v.isConvertibleTo(Json::stringValue)) {
    return refuse(member, "a string");
  }
  std::string text = v.asString();
  if (text.find('\0') != std::string::npos) {
    return refuse(member, "a string without NUL characters");
  }
  value = text;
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

namespace kestrad_cli {

void print_usage() {
  std::string usage =
      "CLI VERSION v1.0.0, 2022/10/24\n"
      "Usage: kestrad_cli [ COMMANDS ] [ OPTIONS ]\n"
      "\n";
  usage += commands_line();
  usage +=
      "\n"
      "\n"
      "OPTIONS: string which could be parsed into JSON object with the following arguments.\n"
      "         - debug (bool): to log socket details or not.\n"
      "         - id (uint8_t): WAN interface ID.\n"
      "         - ifname (string): WAN interface name.\n"
      "         - ip4_addr (string): WAN interface IPv4 address.\n"
      "         - ip4_prefix (string): WAN interface IPv4 prefix.\n"
      "         - no_wait (bool): do not wait for response from socket or wait for it.\n"
      "         - path (string): device information config file path.\n";
  std::puts(usage.c_str());
}

void print_version() { std::printf("CLI VERSION v%s, %s\n", "1.0.0", "2022/10/24"); }

}  // namespace kestrad_cli
