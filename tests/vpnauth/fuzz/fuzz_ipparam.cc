// The "ipparam" walk over any command line, and the failed-login record made
// with what it finds. The walk and the record's formatting are internal to
// the plug-in (failed_login_record.h).
//
// Input: the bytes of the own process's command-line file. The first
// argument stands in for the user name, and the input's length chooses the
// server type.
#include <jansson.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "failed_login_record.h"
#include "fuzz_check.h"
#include "json_members.h"

namespace {

using failed_login::CommandLine;
using failed_login::format_record;
using failed_login::ipparam_of;
using failed_login::protocol_of;

// What getline gives for the file: everything up to and including the first
// line feed, with one more NUL behind; the copy has exactly that size.
void read_as_line(const uint8_t* data, size_t size, CommandLine& line) {
  size_t length = 0;
  while (length < size && data[length++] != '\n') {
  }
  std::free(line.text);
  line.text = static_cast<char*>(std::malloc(length + 1));
  std::memcpy(line.text, data, length);
  line.text[length] = '\0';
  line.length = static_cast<ssize_t>(length);
}

// The arguments of the line, each up to its NUL or the line's end.
std::vector<std::string> arguments_of(const CommandLine& line) {
  std::vector<std::string> arguments;
  std::string text(line.text, static_cast<size_t>(line.length));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string expected_source(const std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "ipparam") {
      return i + 1 < arguments.size() ? arguments[i + 1] : "";
    }
  }
  return "";
}

// Each server type and the protocol number that its records carry.
struct Protocol {
  ServerType server_type;
  int number;
};

const Protocol kProtocols[] = {
    {ServerType::kL2tp, 1}, {ServerType::kPptp, 2}, {ServerType::kOther, -1}};

void check_record(const char* user_name, const Protocol& expected, const char* source) {
  static const char* const kKeys[] = {"log_type",  "user_name", "protocol",
                                      "timestamp", "src_ip",    "action"};
  const std::time_t kTimestamp = 1700000000;
  char record[1024];
  int protocol = protocol_of(expected.server_type);
  FUZZ_CHECK(protocol == expected.number, "protocol table");
  format_record(record, user_name, protocol, kTimestamp, source);
  size_t length = std::strlen(record);
  FUZZ_CHECK(length <= 1023, "record fits its buffer");
  if (length == 1023) {
    return;
  }
  json_error_t error;
  json_t* root = json_loads(plain(record).c_str(), 0, &error);
  FUZZ_CHECK(json_is_object(root) && json_object_size(root) == 6, "record is one JSON object");
  void* at = json_object_iter(root);
  for (const char* key : kKeys) {
    FUZZ_CHECK(at != nullptr && std::strcmp(json_object_iter_key(at), key) == 0,
               "record members in order");
    at = json_object_iter_next(root, at);
  }
  FUZZ_CHECK(integer_member_is(root, "log_type", 1) && integer_member_is(root, "action", -1) &&
                 integer_member_is(root, "protocol", protocol) &&
                 integer_member_is(root, "timestamp", kTimestamp),
             "record numbers");
  FUZZ_CHECK(string_member_is(root, "user_name", plain(user_name)), "user name unchanged");
  FUZZ_CHECK(string_member_is(root, "src_ip", plain(source)), "source address unchanged");
  json_decref(root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_keep_report_stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CommandLine line;  // our own, replaced by the input
  read_as_line(data, size, line);
  std::vector<std::string> arguments = arguments_of(line);

  const char* source = ipparam_of(line);
  bool inside = source >= line.text && source <= line.text + line.length;
  FUZZ_CHECK(inside || *source == '\0', "source address inside the line, or empty");
  FUZZ_CHECK(expected_source(arguments) == source,
             "source is the argument behind the first \"ipparam\"");

  std::string user_name = arguments.empty() ? "" : arguments[0].c_str();
  check_record(user_name.c_str(), kProtocols[size % std::size(kProtocols)], source);
  return 0;
}
