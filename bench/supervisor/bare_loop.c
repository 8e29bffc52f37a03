// The anchor of the restart benchmark: fork, exec and waitpid of one program,
// over and over, with nothing else.
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  for (;;) {
    pid_t child = fork();
    if (child == 0) {
      execv(argv[1], argv + 1);
      _exit(127);
    }
    if (child > 0) {
      waitpid(child, NULL, 0);
    }
  }
}
