// kestrad_cli's run from its arguments to the request that it would send,
// with the command word and the options text fuzzed. The client's run comes
// from its library (kestrad_cli.h); the socket exchange and the two lookups
// of this file stand in front of the utility library's and record what the
// client hands them.
//
// Input: one byte choosing the command word (the client's words in the order
// of its table, then "Help", "", and none), one byte choosing what the
// lookups find and what the exchange returns, then the options text; or,
// with bit 4 of the second byte set, the command word itself, a zero byte
// and the options text.
#include <jansson.h>
#include <json/json.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "fuzz_check.h"
#include "kestrad_cli.h"
#include "nm_utils.h"

namespace {

const char kDefaultPath[] = "/etc/networkmanagement/device_info.json";
// Tried beside the client's own words: one that differs from a word of its
// only in letter case, and the empty word.
const char* const kOtherWords[] = {"Help", ""};
const size_t kWordCount = kestrad_cli::kCommandCount + std::size(kOtherWords);

const char* word_of_choice(size_t choice) {
  return choice < kestrad_cli::kCommandCount ? kestrad_cli::kCommands[choice].word
                                             : kOtherWords[choice - kestrad_cli::kCommandCount];
}

// The client's entry for the word, compared exactly; nullptr for any other.
const kestrad_cli::Command* known_command(const std::string& word) {
  for (size_t i = 0; i < kestrad_cli::kCommandCount; ++i) {
    if (word == kestrad_cli::kCommands[i].word) {
      return &kestrad_cli::kCommands[i];
    }
  }
  return nullptr;
}

bool needs_lookup(const std::string& word) {
  const kestrad_cli::Command* command = known_command(word);
  return command != nullptr && command->needs_lookup;
}

bool answered_by_client(const std::string& word) {
  const kestrad_cli::Command* command = known_command(word);
  return command != nullptr && command->answer != nullptr;
}

struct Exchange {
  bool sent = false;
  std::string request;
  UNIX_CLI_TYPE type = 0;
  bool no_wait = false;
  bool debug = false;
  int result = 0;
};

struct Lookup {
  bool called = false;
  bool finds = false;
  std::string ifname;
  unsigned id = 0;
  std::string path;
};

Exchange exchange;
Lookup by_ifname;
Lookup by_id;

const unsigned char kFoundId = 7;
const char kFoundName[] = "wan\"7\\";

// Outside its strings, compact JSON text holds only tokens: no white space,
// and no comment, which even jsoncpp's strict mode lets pass (the seed
// delete-comment: comments in the options once reached the request).
bool only_tokens_outside_strings(const std::string& text) {
  static const char kTokenBytes[] = "{}[]:,-+.0123456789eEtruefalsn";
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\0' || std::strchr(kTokenBytes, c) == nullptr) {
      return false;
    }
  }
  return !in_string;
}

// The request as a strict reader sees it: one JSON object, nothing more.
bool parse_request(const std::string& text, Json::Value& request) {
  if (!only_tokens_outside_strings(text)) {
    return false;
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &request, &errors) &&
         request.isObject();
}

using JsonPtr = std::unique_ptr<json_t, void (*)(json_t*)>;

// Text as jansson, a strict reader, takes it: UTF-8, no lone surrogate, no
// comment, nothing after the value. Every number is read as a real, so that
// whole numbers past its integers compare; and a zero character is read as
// another, since jansson holds none in a member's name.
JsonPtr strict_parse(std::string text, std::string* error_text = nullptr) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\' && text.compare(at + 1, 5, "u0000") == 0) {
      text[at + 5] = '1';
    }
    at += text[at] == '\\' ? 1 : 0;
  }
  json_error_t error;
  JsonPtr value(json_loadb(text.data(), text.size(), JSON_DECODE_INT_AS_REAL, &error),
                [](json_t* v) { json_decref(v); });
  if (value == nullptr && error_text != nullptr) {
    *error_text = error.text;
  }
  return value;
}

// The client's own reading of the options text: an object that jsoncpp
// reads and that a strict reader takes back from jsoncpp's writing (jsoncpp
// 1.9.6 reads a number past a double's range as infinity, which it writes
// as 1e+9999, a number no strict reader holds).
bool options_object(const std::string& text, Json::Value& options) {
  Json::Reader reader;
  try {
    if (!reader.parse(text, options, true) || !options.isObject()) {
      return false;
    }
  } catch (const Json::Exception&) {
    return false;
  }
  Json::StreamWriterBuilder writer;
  writer["commentStyle"] = "None";
  return strict_parse(Json::writeString(writer, options)) != nullptr;
}

bool is_utf8(const std::string& text) {
  JsonPtr string(json_stringn(text.data(), text.size()), [](json_t* value) { json_decref(value); });
  return string != nullptr;
}

// Whether the text holds something that may be a surrogate escape: a
// backslash, "u", then D and 8 to F.
bool may_hold_surrogate_escape(const std::string& text) {
  for (size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 1)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') &&
        std::strchr("89abcdefABCDEF", text[at + 3]) != nullptr && text[at + 3] != '\0') {
      return true;
    }
  }
  return false;
}

// The same JSON value: numbers by value, since readers differ in whether a
// whole number that fits both is held signed or unsigned.
bool same_value(const Json::Value& a, const Json::Value& b) {
  bool a_real = a.type() == Json::realValue;
  bool b_real = b.type() == Json::realValue;
  if (a.isIntegral() && b.isIntegral() && !a_real && !b_real) {
    if (a.isInt64() && b.isInt64()) {
      return a.asInt64() == b.asInt64();
    }
    return a.isUInt64() && b.isUInt64() && a.asUInt64() == b.asUInt64();
  }
  if (a.type() != b.type() || a.size() != b.size()) {
    return false;
  }
  if (a.isObject()) {
    for (const std::string& name : a.getMemberNames()) {
      if (!b.isMember(name) || !same_value(a[name], b[name])) {
        return false;
      }
    }
    return true;
  }
  if (a.isArray()) {
    for (Json::ArrayIndex i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

// Options that a strict reader takes reach the daemon as that reader sees
// them, with the client's own members set.
void expect_as_written(const std::string& text, const std::string& word, json_t* request) {
  // Zero characters read as others could make two names one.
  if (text.find("\\u0000") != std::string::npos) {
    return;
  }
  JsonPtr written = strict_parse(text);
  if (written == nullptr || !json_is_object(written.get())) {
    return;
  }
  json_object_set_new(written.get(), "command", json_stringn(word.data(), word.size()));
  if (needs_lookup(word)) {
    for (const char* member : {"id", "ifname"}) {
      json_t* value = json_object_get(request, member);
      if (value != nullptr) {
        json_object_set(written.get(), member, value);
      }
    }
  }
  FUZZ_CHECK(json_equal(written.get(), request), "request holds what the user wrote");
}

// Completes expected as the client completes a request that needs a lookup
// ("add"), and checks
// that the lookup it needs, and no other, was made with the options' values.
void expect_add_lookup(const Json::Value& options, Json::Value& expected) {
  unsigned id = options.get("id", 0).asUInt() & 0xFF;
  std::string ifname = options.get("ifname", "").asString();
  std::string path = options.get("path", kDefaultPath).asString();
  FUZZ_CHECK(ifname.find('\0') == std::string::npos && path.find('\0') == std::string::npos,
             "a name or path holding a zero character is not sent");
  if (id == 0) {
    FUZZ_CHECK(by_ifname.called && !by_id.called, "id 0 is looked up by name");
    FUZZ_CHECK(by_ifname.ifname == ifname.c_str() && by_ifname.path == path.c_str(),
               "lookup by name gets the options' name and path");
    expected["id"] = by_ifname.finds ? kFoundId : 0;
  } else if (ifname.empty()) {
    FUZZ_CHECK(by_id.called && !by_ifname.called, "a name is looked up by a non-zero id");
    FUZZ_CHECK(by_id.id == id && by_id.path == path.c_str(),
               "lookup by id gets the low 8 bits of the id and the path");
    expected["ifname"] = by_id.finds ? kFoundName : "";
  } else {
    FUZZ_CHECK(!by_id.called && !by_ifname.called, "no lookup with both id and name");
  }
}

void check_sent_request(const std::string& word, bool has_options, const std::string& text,
                        int status) {
  FUZZ_CHECK(status == exchange.result, "status is the exchange's result");
  FUZZ_CHECK(exchange.type == 1, "the request goes to kestrad");
  Json::Value request;
  FUZZ_CHECK(parse_request(exchange.request, request),
             "request is one compact, strict JSON object");
  JsonPtr strict = strict_parse(exchange.request);
  FUZZ_CHECK(strict != nullptr && json_is_object(strict.get()),
             "request is strict JSON in UTF-8 for an independent reader");
  FUZZ_CHECK(is_utf8(word), "a command word that is not UTF-8 is not sent");
  FUZZ_CHECK(!has_options || is_utf8(text), "options text that is not UTF-8 is not sent");
  std::string options_error;
  FUZZ_CHECK(!has_options || strict_parse(text, &options_error) != nullptr ||
                 options_error.compare(0, 15, "invalid Unicode") != 0,
             "options with a lone surrogate escape are not sent");
  FUZZ_CHECK(same_value(request["command"], word), "command member is the command word");

  Json::Value options;
  Json::Value expected(Json::objectValue);
  if (has_options && options_object(text, options)) {
    expected = options;
    FUZZ_CHECK(exchange.debug == options.get("debug", false).asBool() &&
                   exchange.no_wait == options.get("no_wait", false).asBool(),
               "debug and no_wait handed to the exchange");
    if (needs_lookup(word)) {
      expect_add_lookup(options, expected);
    }
    expect_as_written(text, word, strict.get());
  } else {
    FUZZ_CHECK(!exchange.debug && !exchange.no_wait, "no flags without options");
  }
  if (!needs_lookup(word) || expected.size() == 0) {
    FUZZ_CHECK(!by_id.called && !by_ifname.called, "lookups only for add with options");
  }
  expected["command"] = word;
  FUZZ_CHECK(same_value(request, expected), "request is the options with the client's members set");
}

}  // namespace

int connect_unix_cli(std::string& reply, UNIX_CLI_TYPE const& type, char const* request,
                     bool no_wait, bool debug) {
  FUZZ_CHECK(!exchange.sent, "one request per run");
  exchange.sent = true;
  exchange.request = request;
  exchange.type = type;
  exchange.no_wait = no_wait;
  exchange.debug = debug;
  reply = "{\"result\":\"ok\"}";
  return exchange.result;
}

int get_wan_id_by_ifname(unsigned char& id, char const* ifname, char const* path) {
  FUZZ_CHECK(!by_ifname.called, "one lookup per run");
  by_ifname.called = true;
  by_ifname.ifname = ifname;
  by_ifname.path = path;
  if (!by_ifname.finds) {
    return -2;
  }
  id = kFoundId;
  return 0;
}

int get_wan_ifname_by_id(std::string& ifname, unsigned char id, char const* path) {
  FUZZ_CHECK(!by_id.called, "one lookup per run");
  by_id.called = true;
  by_id.id = id;
  by_id.path = path;
  if (!by_id.finds) {
    return -2;
  }
  ifname = kFoundName;
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_keep_report_stream();
  // A record of the library's would go to a log folder that does not exist,
  // and be dropped.
  setenv("NM_LOG_DIR", "/nonexistent/fuzz_kestrad_cli", 1);
  unsetenv("NALOG");
  unsetenv("KESTRAD_SOCKET");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kResults[] = {0, -1, -3, 0};
  uint8_t word_choice = size > 0 ? data[0] : 0;
  uint8_t behaviour = size > 1 ? data[1] : 0;
  const char* text = size > 2 ? reinterpret_cast<const char*>(data + 2) : "";
  size_t text_size = size > 2 ? size - 2 : 0;
  bool fuzzed_word = (behaviour & 16) != 0;
  // An argument ends at its first zero byte.
  std::string word_text(text, fuzzed_word ? strnlen(text, text_size) : 0);
  if (fuzzed_word) {
    size_t skipped = std::min(word_text.size() + 1, text_size);
    text += skipped;
    text_size -= skipped;
  }
  std::string options(text, strnlen(text, text_size));

  exchange = Exchange();
  exchange.result = kResults[(behaviour >> 1) & 3];
  by_ifname = Lookup();
  by_id = Lookup();
  by_ifname.finds = by_id.finds = (behaviour & 1) != 0;
  size_t choice = word_choice % (kWordCount + 1);
  bool has_word = choice != kWordCount;
  bool has_options = (behaviour & 8) == 0;
  std::string word = !has_word ? "" : fuzzed_word ? word_text : word_of_choice(choice);

  std::string argv0 = "kestrad_cli";
  char* argv[] = {&argv0[0], &word[0], &options[0], nullptr};
  int argc = !has_word ? 1 : has_options ? 3 : 2;
  argv[argc] = nullptr;
  const kestrad_cli::Outcome outcome = kestrad_cli::run(argc, argv);
  const int status = outcome.status;
  FUZZ_CHECK(outcome.recorded == (has_word ? status : -2),
             "the Exit record holds the status, -2 without a command word");

  if (!has_word) {
    FUZZ_CHECK(status == 1 && !exchange.sent, "no command word: usage and status 1");
  } else if (answered_by_client(word)) {
    FUZZ_CHECK(status == 0 && !exchange.sent, "help and version send nothing");
  } else if (exchange.sent) {
    check_sent_request(word, has_options, options, status);
  } else {
    Json::Value ignored;
    bool unsound_text = !is_utf8(word) ||
                        (has_options && (!is_utf8(options) || may_hold_surrogate_escape(options)));
    FUZZ_CHECK(status == 2 && (unsound_text || (has_options && options_object(options, ignored))),
               "only options or a word that cannot be read keep the request back, with status 2");
    FUZZ_CHECK(!by_id.called && !by_ifname.called, "no lookup for options that cannot be read");
  }
  return 0;
}
