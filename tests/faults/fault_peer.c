/* A peer that fails on purpose, for the fault tests of the bus and of the
 * WAN-address daemon: both callers connect to a Unix stream socket, write
 * their request, shut down their writing side and read the reply until the
 * peer closes.
 *
 *   fault_peer SOCKET MODE
 *
 * MODE:
 *   deaf      accepts and keeps every connection, never reads or answers
 *   garbage   reads the request, answers 4 KiB of bytes that are no JSON
 *             (zero bytes and bytes from 0x80 up among them), closes
 *   flood     reads the request, answers 2 MiB, closes
 *   truncate  reads the request, answers the first half of {"error":0}
 *   reset     waits for the request without reading it, answers half a
 *             reply and closes with the request unread, so that the
 *             caller's next read fails (ECONNRESET) instead of ending
 *
 * The socket appears only once it accepts (bound under a temporary name and
 * renamed); SIGTERM removes it and ends the peer. Calls are served one after
 * another. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum mode { DEAF, GARBAGE, FLOOD, TRUNCATE, RESET };

static const char* socket_path;

static void on_term(int sig) {
  (void)sig;
  unlink(socket_path);
  _exit(0);
}

static int parse_mode(const char* text, enum mode* mode) {
  static const char* const names[] = {"deaf", "garbage", "flood", "truncate", "reset"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (strcmp(text, names[i]) == 0) {
      *mode = (enum mode)i;
      return 1;
    }
  }
  return 0;
}

static int listen_at(const char* path) {
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  char temporary[sizeof addr.sun_path];
  if (snprintf(temporary, sizeof temporary, "%s.tmp", path) >= (int)sizeof temporary) return -1;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", temporary);
  unlink(temporary);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 128) != 0 ||
      rename(temporary, path) != 0)
    return -1;
  return fd;
}

static void read_request(int fd) {
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno != EINTR) return;
  }
}

static void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= (size_t)n;
  }
}

/* Bytes of every value, with no '{' or '[' that would begin a JSON text. */
static void answer_garbage(int fd) {
  char bytes[4096];
  unsigned int state = 12345;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = (char)(state >> 16);
    if (bytes[i] == '{' || bytes[i] == '[') bytes[i] = '\0';
  }
  bytes[0] = '\x80';
  write_all(fd, bytes, sizeof bytes);
}

static void answer_flood(int fd) {
  static char chunk[65536];
  memset(chunk, ' ', sizeof chunk);
  memcpy(chunk, "{\"error\":0,\"pad\":\"", 18);
  for (int i = 0; i < 32; ++i) {
    write_all(fd, chunk, sizeof chunk);
    chunk[0] = ' ';
  }
}

static void wait_readable(int fd) {
  struct pollfd p = {.fd = fd, .events = POLLIN};
  while (poll(&p, 1, 10000) < 0 && errno == EINTR) {
  }
}

static void serve(int fd, enum mode mode) {
  switch (mode) {
    case DEAF:
      return; /* kept open, never touched */
    case GARBAGE:
      read_request(fd);
      answer_garbage(fd);
      break;
    case FLOOD:
      read_request(fd);
      answer_flood(fd);
      break;
    case TRUNCATE:
      read_request(fd);
      write_all(fd, "{\"err", 5);
      break;
    case RESET:
      wait_readable(fd);
      write_all(fd, "{\"err", 5);
      break;
  }
  close(fd);
}

int main(int argc, char** argv) {
  enum mode mode;
  if (argc != 3 || !parse_mode(argv[2], &mode)) {
    fprintf(stderr, "usage: fault_peer SOCKET deaf|garbage|flood|truncate|reset\n");
    return 2;
  }
  socket_path = argv[1];
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, on_term);
  int listener = listen_at(socket_path);
  if (listener < 0) {
    fprintf(stderr, "fault_peer: cannot listen at %s: %s\n", socket_path, strerror(errno));
    return 1;
  }
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    if (fd >= 0) serve(fd, mode);
  }
}
