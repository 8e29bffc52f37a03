/*
 * Runs the service as a child process on a temporary folder and measures it from outside. A caller
 * gets its hashes from hash_of, which runs the same binary with -p, then hands the accounts to
 * start, which writes them to a file and polls for the socket. From then on pid_ and dir_ hold
 * what stop has to undo, and the destructor calls stop after a failed start too. The timing and
 * standard error helpers need no running service.
 */
#include "service.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "nm_posix.h"

namespace bench {

namespace {

const char kSocketName[] = "DEZUVERIva.sock";

// Far more than any crypt(3) hash the service prints.
const size_t kMaxHashLine = 4096;

std::string read_all(int fd) {
  nm_posix::Buffer text;
  if (!nm_posix::read_to_end(fd, text, kMaxHashLine, nm_posix::Deadline::none())) return "";
  return std::string(text.data(), text.size());
}

}  // namespace

// The caller must ignore SIGPIPE: a child that ends before it reads its input would otherwise end
// the benchmark at the write below.
std::string hash_of(const std::string& password) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return "";
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execl(DEZUVERIVA_PATH, DEZUVERIVA_PATH, "-p", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the child's ends closed here, read_all meets the end of the output once the child exits.
  // Close-on-exec keeps the child from holding the parent's ends open.
  close(in[0]);
  close(out[1]);
  const std::string line = password + "\n";
  bool sent = pid > 0 && nm_posix::write_all(in[1], line.data(), line.size()) == line.size();
  close(in[1]);
  std::string hash = pid > 0 ? read_all(out[0]) : "";
  close(out[0]);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  // A line without its newline may be cut short, so it counts as a failure.
  if (!sent || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || hash.empty() ||
      hash.back() != '\n') {
    return "";
  }
  hash.pop_back();
  return hash;
}

bool Service::start(const std::vector<Account>& accounts) {
  char name[] = "/tmp/bench-dezuveriva-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    perror("bench: mkdtemp");
    return false;
  }
  dir_ = name;
  std::string accounts_path = dir_ + "/accounts", records = dir_ + "/records";
  FILE* f = fopen(accounts_path.c_str(), "w");
  if (f == nullptr) {
    perror("bench: accounts file");
    return false;
  }
  for (const Account& a : accounts) fprintf(f, "%s:%s\n", a.name.c_str(), a.hash.c_str());
  if (fclose(f) != 0) {
    perror("bench: accounts file");
    return false;
  }
  // Set before the fork so that the child inherits it.
  setenv("CORBEL_BUS_DIR", dir_.c_str(), 1);
  pid_ = fork();
  if (pid_ == 0) {
    execl(DEZUVERIVA_PATH, DEZUVERIVA_PATH, "-a", accounts_path.c_str(), "-l", records.c_str(),
          "-d", dir_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) {
    perror("bench: fork");
    return false;
  }
  // The socket appears once the service accepts.
  std::string socket = socket_path();
  struct stat st;
  for (int i = 0; i < 1000; ++i) {
    if (stat(socket.c_str(), &st) == 0) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      fprintf(stderr, "bench: %s ended before it listened (%s %d)\n", DEZUVERIVA_PATH,
              WIFEXITED(status) ? "exit status" : "signal",
              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      // The child is already reaped and its number may be reused; -1 keeps stop from signalling
      // it.
      pid_ = -1;
      return false;
    }
    usleep(10000);
  }
  fprintf(stderr, "bench: no socket %s after 10 s\n", socket.c_str());
  return false;
}

std::string Service::socket_path() const { return dir_ + "/" + kSocketName; }

double Service::cpu_seconds() const {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid_));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char line[1024];
  bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  // The fields after the command name, which may hold spaces; utime and
  // stime are the 14th and 15th of the line.
  const char* rest = got ? strrchr(line, ')') : nullptr;
  unsigned long long utime, stime;
  if (rest == nullptr || sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                &utime, &stime) != 2) {
    return -1;
  }
  // At 100 ticks a second, utime 150 and stime 50 give 2.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void Service::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting first means the service has ended before its files are unlinked.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (dir_.empty()) return;
  for (const char* file : {"accounts", "records", kSocketName}) {
    unlink((dir_ + "/" + file).c_str());
  }
  // rmdir takes only an empty folder, so a file left under another name shows up here.
  if (rmdir(dir_.c_str()) != 0) fprintf(stderr, "bench: cannot remove %s\n", dir_.c_str());
  dir_.clear();
}

Service::~Service() { stop(); }

QuietStderr::QuietStderr() : saved_(dup(STDERR_FILENO)) {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
}

QuietStderr::~QuietStderr() {
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
}

double now_us() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank: for 1000 values, p 0.9 gives 0.9 * 999 + 0.5 = 899.6, so index 899; p 1 gives
  // 999, the largest.
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace bench
