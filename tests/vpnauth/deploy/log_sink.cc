// The guest's syslog: takes the datagrams that pppd, xl2tpd and pptpd send
// to a Unix socket (/dev/log) and appends each as one line to a file, with
// the time of its arrival in milliseconds in front. The VPN servers point
// pppd's standard error at /dev/null, so this is the only log of their pppd.
//
//   log_sink SOCKET FILE
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "nm_posix.h"

namespace {

int bind_datagram_socket(const char* path) {
  sockaddr_un address;
  if (!nm_posix::unix_address(path, &address)) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  unlink(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

long long now_ms() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: log_sink SOCKET FILE\n");
    return 2;
  }
  FILE* log = std::fopen(argv[2], "a");
  if (log == nullptr) {
    std::perror("log_sink: log file");
    return 1;
  }
  int fd = bind_datagram_socket(argv[1]);
  if (fd < 0) {
    std::perror("log_sink: socket");
    return 1;
  }
  char message[8192];
  for (;;) {
    ssize_t length = recv(fd, message, sizeof message - 1, 0);
    if (length <= 0) continue;
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\0')) --length;
    message[length] = '\0';
    // One line per message: line ends inside one stay visible, escaped.
    for (char* p = message; *p != '\0'; ++p) {
      if (*p == '\n') *p = ' ';
    }
    std::fprintf(log, "%lld %s\n", now_ms(), message);
    std::fflush(log);
  }
}
