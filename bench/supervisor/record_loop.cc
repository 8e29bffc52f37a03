// The least that the supervisor's cycle costs with the records it must write:
// fork; in the child the daemon path from argv[0], the start record and the
// exec; in the parent a plain waitpid and the end record. The same library and log facade as
// wrapper, none of its signal handling. Started, like wrapper, under the
// daemon's name.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_record.h"

namespace {

std::string daemon_name(const char* program) {
  std::vector<std::string> parts;
  split_into_vector(program, '/', parts);
  return parts.empty() ? std::string() : parts.back();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) {
    return 2;
  }
  INITIALIZE_LOG((daemon_name(argv[0]) + "-wrapper").c_str());
  for (;;) {
    pid_t child = fork();
    if (child == 0) {
      std::string path = std::string(WRAPPER_DAEMON_DIR) + "nm-" + daemon_name(argv[0]);
      LOG_RECORD(Debug) << "gonna to run: " << path;
      argv[0] = &path[0];
      execv(path.c_str(), argv);
      _exit(127);
    }
    if (child > 0) {
      waitpid(child, nullptr, 0);
      LOG_RECORD(Error) << static_cast<int>(child) << " is terminated";
    }
  }
}
