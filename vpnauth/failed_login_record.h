// The failed-login record: built inside pppd, sent to the VPN database
// service by a short-lived child so that no hook waits for the service.
// Internal to the plug-in (neither installed nor exported); the pieces
// below record_failed_login are here for the fuzz target.
#ifndef VPNAUTH_FAILED_LOGIN_RECORD_H
#define VPNAUTH_FAILED_LOGIN_RECORD_H

#include <sys/types.h>

#include <ctime>

#include "server_type.h"

// Records one refused login of user_name on a server of server_type.
// Returns at once; a child process does the sending.
void record_failed_login(ServerType server_type, const char* user_name);

namespace failed_login {

// The record's "protocol": 1 for L2TP, 2 for PPTP, -1 for any other server.
int protocol_of(ServerType server_type);

// The first line of our own command line, NUL bytes between the arguments
// kept; getline ends it with one more NUL. Empty when it cannot be read.
struct CommandLine {
  char* text = nullptr;
  ssize_t length = 0;

  CommandLine();
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
};

// The argument behind the first one that is exactly "ipparam"; "" when there
// is none.
const char* ipparam_of(const CommandLine& line);

// The record's text, cut to fit the buffer.
void format_record(char (&record)[1024], const char* user_name, int protocol, std::time_t timestamp,
                   const char* source);

}  // namespace failed_login

#endif
