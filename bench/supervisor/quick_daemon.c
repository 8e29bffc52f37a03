// The daemon of the restart benchmark: counts its start by appending one byte
// to the file that BENCH_COUNT names, and ends at once.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  const char* path = getenv("BENCH_COUNT");
  int fd = path != NULL ? open(path, O_WRONLY | O_APPEND | O_CREAT, 0644) : -1;
  if (fd < 0 || write(fd, "+", 1) != 1) {
    return 1;
  }
  return 0;
}
