// dezuveriva: the reference VPN database service on the service bus.
//
//   dezuveriva -a ACCOUNTS -l RECORDS [-d BUS_DIR] [-n SERVICE] [-w WORKERS] [-v]
//   dezuveriva -r CONF -l RECORDS [-d BUS_DIR] [-n SERVICE] [-w WORKERS] [-v]
//   dezuveriva -p            (reads a password line, prints its hash)
//
// "VerifyUserAcct" checks {"user_name":..., "pw": Base64} against ACCOUNTS
// (accounts.h) or asks the RADIUS servers of CONF (radius_client.h);
// "InsertLog" appends the request as one line to RECORDS (records.h); the
// loop is service.h's. Every call gets {"error":N}:
//   0 done, 1 bad request, 2 refused (unknown user or wrong password),
//   3 unknown method, 4 the accounts or records file failed, or no RADIUS
//   server answered.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "accounts.h"
#include "log.h"
#include "radius_client.h"
#include "radius_config.h"
#include "records.h"
#include "service.h"
#include "text.h"

namespace {

using namespace dezuveriva;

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
          "usage: dezuveriva -a ACCOUNTS -l RECORDS [-d BUS_DIR] [-n SERVICE] [-w WORKERS] [-v]\n"
          "       dezuveriva -r CONF -l RECORDS [-d BUS_DIR] [-n SERVICE] [-w WORKERS] [-v]\n"
          "       dezuveriva -p\n");
  return kExitUsage;
}

// A whole decimal number from 1 to kMaxWorkers; 0 for anything else.
int parse_workers(const char* text) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  bool whole = text[0] >= '0' && text[0] <= '9' && errno == 0 && *end == '\0';
  return whole && n >= 1 && n <= kMaxWorkers ? static_cast<int>(n) : 0;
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

// The accounts file, or the RADIUS client of CONF with its sockets open;
// false once the reason is logged.
bool make_backend(const Settings& s, std::unique_ptr<Accounts>* accounts,
                  std::unique_ptr<RadiusClient>* radius) {
  if (s.radius == nullptr) {
    accounts->reset(new Accounts(s.accounts, log_line));
    return true;
  }
  RadiusConfig config;
  std::string message;
  if (!load_radius_config(s.radius, &config, &message)) {
    log_line(message);
    return false;
  }
  radius->reset(new RadiusClient(config, log_line, s.verbose));
  if (!(*radius)->open(&message)) {
    log_line(message);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  bool hash_mode = false;
  int opt;
  while ((opt = getopt(argc, argv, "a:r:l:d:n:w:vp")) != -1) {
    switch (opt) {
      case 'a':
        s.accounts = optarg;
        break;
      case 'r':
        s.radius = optarg;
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
      case 'w':
        s.workers = parse_workers(optarg);
        if (s.workers == 0) {
          return usage();
        }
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
  const bool one_backend = (s.accounts == nullptr) != (s.radius == nullptr);
  if (!one_backend || s.records == nullptr || optind != argc || s.service[0] == '\0' ||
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
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<RadiusClient> radius;
  if (!make_backend(s, &accounts, &radius)) {
    return kExitFailed;
  }
  Listener listener;
  block_loop_signals();
  int listening = listen_for_calls(s, &listener);
  if (listening != kExitStopped) {
    return listening;
  }
  return serve(s, &listener, accounts.get(), &records, radius.get());
}
