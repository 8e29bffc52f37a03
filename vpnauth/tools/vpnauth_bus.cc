// vpnauth_bus: the plug-in's bus requests from the command line.
//
//   vpnauth_bus verify USER_NAME < PASSWORD_LINE
//   vpnauth_bus insert-log RECORD
//
// "verify" is a PAP-style check through verify_user_account; the password is
// the first line of standard input, not an argument, which any user could
// read in the process list. "insert-log" sends RECORD to "DEZUVERIva",
// "InsertLog" through corbel_call, as a failed login does. Prints "accepted"
// or "stored" when the status is 0, else "refused (STATUS)"; exits 0 when the
// status is 0, 1 when not, 2 on bad use.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bus_request.h"

namespace {

int verify(const char* user_name) {
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, stdin);
  if (n > 0 && line[n - 1] == '\n') {
    line[n - 1] = '\0';
  }
  int status = verify_user_account(user_name, n >= 0 ? line : "");
  if (line != nullptr) {
    explicit_bzero(line, cap);
    free(line);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int status;
  const char* done = "accepted";
  if (argc == 3 && strcmp(argv[1], "verify") == 0) {
    status = verify(argv[2]);
  } else if (argc == 3 && strcmp(argv[1], "insert-log") == 0) {
    done = "stored";
    status = corbel_call("DEZUVERIva", "InsertLog", argv[2], 60, -1);
  } else {
    fprintf(stderr,
            "usage: vpnauth_bus verify USER_NAME < PASSWORD_LINE\n"
            "       vpnauth_bus insert-log RECORD\n");
    return 2;
  }
  if (status == 0) {
    printf("%s\n", done);
    return 0;
  }
  printf("refused (%d)\n", status);
  return 1;
}
