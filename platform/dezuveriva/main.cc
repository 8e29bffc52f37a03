// dezuveriva: the reference VPN database service on the service bus.
//
//   dezuveriva -a ACCOUNTS -l RECORDS [-d BUS_DIR] [-n SERVICE] [-v]
//   dezuveriva -p            (reads a password line, prints its hash)
//
// "VerifyUserAcct" checks {"user_name":..., "pw": Base64} against ACCOUNTS
// (accounts.h); "InsertLog" appends the request as one line to RECORDS
// (records.h); the loop is service.h's. Every call gets {"error":N}:
//   0 done, 1 bad request, 2 refused (unknown user or wrong password),
//   3 unknown method, 4 the accounts or records file failed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "accounts.h"
#include "records.h"
#include "service.h"

namespace {

using namespace dezuveriva;

void log_line(const std::string& text) { fprintf(stderr, "dezuveriva: %s\n", text.c_str()); }

// An empty password would make an account that anyone opens.
int print_hash() {
  std::string password;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, stdin);
  if (n > 0) {
    password.assign(line, static_cast<size_t>(n));
    explicit_bzero(line, static_cast<size_t>(n));
  }
  free(line);
  if (!password.empty() && password.back() == '\n') {
    password.pop_back();
  }
  if (password.empty()) {
    log_line("no password on standard input");
    return kExitFailed;
  }
  std::string hash;
  const bool hashed = hash_password(password, &hash);
  wipe(&password);
  if (!hashed) {
    log_line("cannot hash the password");
    return kExitFailed;
  }
  printf("%s\n", hash.c_str());
  return kExitStopped;
}

int usage() {
  fprintf(stderr,
          "usage: dezuveriva -a ACCOUNTS -l RECORDS [-d BUS_DIR] [-n SERVICE] [-v]\n"
          "       dezuveriva -p\n");
  return kExitUsage;
}

// The socket its service manager passed, else one of its own.
int listen_for_calls(const Settings& s, Listener* listener) {
  std::string message;
  int inherited = inherited_listener(listener, &message);
  if (inherited < 0) {
    log_line("LISTEN_FDS: " + message);
    return kExitFailed;
  }
  if (inherited > 0) {
    return kExitStopped;
  }
  Exit bound = bind_listener(s, listener, &message);
  if (bound != kExitStopped) {
    log_line(message);
  }
  return bound;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  bool hash_mode = false;
  int opt;
  while ((opt = getopt(argc, argv, "a:l:d:n:vp")) != -1) {
    switch (opt) {
      case 'a':
        s.accounts = optarg;
        break;
      case 'l':
        s.records = optarg;
        break;
      case 'd':
        s.bus_dir = optarg;
        break;
      case 'n':
        s.service = optarg;
        break;
      case 'v':
        s.verbose = true;
        break;
      case 'p':
        hash_mode = true;
        break;
      default:
        return usage();
    }
  }
  if (hash_mode) {
    return optind == argc ? print_hash() : usage();
  }
  if (s.accounts == nullptr || s.records == nullptr || optind != argc || s.service[0] == '\0' ||
      strchr(s.service, '/') != nullptr) {
    return usage();
  }
  if (s.bus_dir == nullptr) {
    const char* env = getenv("CORBEL_BUS_DIR");
    s.bus_dir = env != nullptr && env[0] != '\0' ? env : "/var/run/corbel";
  }
  RecordsFile records(s.records, log_line);
  std::string reason;
  if (!records.open(&reason)) {
    log_line("cannot open " + std::string(s.records) + ": " + reason);
    return kExitFailed;
  }
  Accounts accounts(s.accounts, log_line);
  Listener listener;
  block_loop_signals();
  int listening = listen_for_calls(s, &listener);
  if (listening != kExitStopped) {
    return listening;
  }
  return serve(s, &listener, &accounts, &records);
}
