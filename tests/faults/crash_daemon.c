/* A daemon that crashes as soon as it starts, for the supervisor's restart
 * loop: it counts its start by appending one byte to the file that
 * CRASH_COUNT names, then ends by SIGSEGV, leaving no core file. */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

int main(void) {
  const char* path = getenv("CRASH_COUNT");
  int fd = path != NULL ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
  if (fd >= 0 && write(fd, "+", 1) != 1) return 1;
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  raise(SIGSEGV);
  return 1;
}
