/* The anchor of the client's benchmark: the same exchange as kestrad_cli show,
 * with nothing else. Connects to $KESTRAD_SOCKET, writes {"command":"show"},
 * half-closes, reads to the end and prints the reply. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(void) {
  const char* path = getenv("KESTRAD_SOCKET");
  struct sockaddr_un addr;
  if (path == NULL || strlen(path) >= sizeof addr.sun_path) return 1;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) < 0) return 255;
  const char request[] = "{\"command\":\"show\"}";
  if (write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) return 254;
  shutdown(fd, SHUT_WR);
  static char reply[1 << 20];
  size_t len = 0;
  ssize_t n;
  while (len < sizeof reply && (n = read(fd, reply + len, sizeof reply - len)) > 0) {
    len += (size_t)n;
  }
  close(fd);
  fwrite(reply, 1, len, stdout);
  putchar('\n');
  return 0;
}
