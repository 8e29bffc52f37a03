#include "failed_login.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "account_service.h"
#include "bus_request.h"
#include "json_text.h"

namespace {

// Indexed by server type; entry 0 is reached by no server type.
const int protocol_by_server_type[] = {-1, 2, 1};
const int unknown_protocol = -1;

int protocol_of(int server_type) {
  if (server_type < 0 || server_type >= static_cast<int>(std::size(protocol_by_server_type))) {
    return unknown_protocol;
  }
  return protocol_by_server_type[server_type];
}

// The first line of our own command line, NUL bytes between the arguments
// kept; getline ends it with one more NUL. Empty when it cannot be read.
struct CommandLine {
  char* text = nullptr;
  ssize_t length = 0;

  CommandLine() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(getpid()));
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return;
    size_t capacity = 0;
    length = getline(&text, &capacity, file);
    std::fclose(file);
    if (length < 0) length = 0;
  }
  ~CommandLine() { std::free(text); }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
};

// The argument behind the first one that is exactly "ipparam"; "" when there
// is none.
const char* ipparam_of(const CommandLine& line) {
  ssize_t at = 0;
  while (at < line.length) {
    const char* argument = line.text + at;
    at += static_cast<ssize_t>(std::strlen(argument)) + 1;
    if (std::strcmp(argument, "ipparam") == 0) {
      return at < line.length ? line.text + at : "";
    }
  }
  return "";
}

void format_record(char (&record)[1024], const char* user_name, int protocol, std::time_t timestamp,
                   const char* source) {
  JsonText text(record, sizeof record);
  text.put("{\"log_type\":1,\"user_name\":");
  text.put_string(user_name);
  text.put(",\"protocol\":");
  text.put_number(protocol);
  text.put(",\"timestamp\":");
  text.put_number(static_cast<long long>(timestamp));
  text.put(",\"src_ip\":");
  text.put_string(source);
  text.put(",\"action\":-1}");
}

// The child is a copy of pppd: it must never return into it, run its exit
// handlers or flush its stdio buffers a second time.
[[noreturn]] void send_and_end(const char* record) {
  int result = add_server_connection_log(record);
  _exit(result == 0 ? EXIT_SUCCESS : EXIT_FAILURE);
}

}  // namespace

int add_server_connection_log(const char* record) {
  do_log("%s: sending msg %s\n", "add_server_connection_log", record);
  return corbel_call(account_service::kName, account_service::kInsertLogMethod, record,
                     account_service::kInsertLogTimeout, account_service::kFlags);
}

void record_failed_login(int server_type, const char* user_name) {
  std::time_t timestamp = std::time(nullptr);
  char record[1024];
  {
    CommandLine line;
    format_record(record, user_name, protocol_of(server_type), timestamp, ipparam_of(line));
  }
  if (fork() == 0) send_and_end(record);
}
