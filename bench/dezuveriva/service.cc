#include "service.h"

#include <dirent.h>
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
  close(in[0]);
  close(out[1]);
  const std::string line = password + "\n";
  bool sent = pid > 0 && nm_posix::write_all(in[1], line.data(), line.size()) == line.size();
  close(in[1]);
  std::string hash = pid > 0 ? read_all(out[0]) : "";
  close(out[0]);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  if (!sent || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || hash.empty() ||
      hash.back() != '\n') {
    return "";
  }
  hash.pop_back();
  return hash;
}

bool Service::make_folder() {
  if (!dir_.empty()) return true;
  char name[] = "/tmp/bench-dezuveriva-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    perror("bench: mkdtemp");
    return false;
  }
  dir_ = name;
  return true;
}

bool Service::write_file(const std::string& name, const std::string& text) {
  if (!make_folder()) return false;
  int fd = open(path_of(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0 && nm_posix::write_all(fd, text.data(), text.size()) == text.size();
  if (fd >= 0 && close(fd) != 0) written = false;
  if (!written) perror(("bench: " + path_of(name)).c_str());
  return written;
}

bool Service::start(const std::vector<Account>& accounts, const std::vector<std::string>& extra) {
  std::string lines;
  for (const Account& a : accounts) lines += a.name + ":" + a.hash + "\n";
  if (!write_file("accounts", lines)) return false;
  std::vector<std::string> argv = {DEZUVERIVA_PATH, "-a", path_of("accounts")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return launch(argv);
}

bool Service::start_radius(const std::string& conf_text, const std::vector<std::string>& extra) {
  if (!write_file("radius.conf", conf_text)) return false;
  std::vector<std::string> argv = {DEZUVERIVA_PATH, "-r", path_of("radius.conf")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return launch(argv);
}

// argv and the records and bus folder of its own; returns once the socket,
// which appears once the service accepts, is there.
bool Service::launch(std::vector<std::string> argv) {
  if (!make_folder()) return false;
  for (const std::string& more : {std::string("-l"), path_of("records"), std::string("-d"), dir_}) {
    argv.push_back(more);
  }
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(&arg[0]);
  args.push_back(nullptr);
  setenv("CORBEL_BUS_DIR", dir_.c_str(), 1);
  pid_ = fork();
  if (pid_ == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid_ < 0) {
    perror("bench: fork");
    return false;
  }
  std::string socket = socket_path();
  struct stat st;
  for (int i = 0; i < 1000; ++i) {
    if (stat(socket.c_str(), &st) == 0) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      fprintf(stderr, "bench: %s ended before it listened (%s %d)\n", DEZUVERIVA_PATH,
              WIFEXITED(status) ? "exit status" : "signal",
              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      pid_ = -1;
      return false;
    }
    usleep(10000);
  }
  fprintf(stderr, "bench: no socket %s after 10 s\n", socket.c_str());
  return false;
}

int Service::threads() const {
  DIR* dir = opendir(("/proc/" + std::to_string(pid_) + "/task").c_str());
  if (dir == nullptr) return 0;
  int n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

std::string Service::socket_path() const { return dir_ + "/" + kSocketName; }

double cpu_seconds_of(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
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
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Service::cpu_seconds() const { return cpu_seconds_of(pid_); }

void Service::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (dir_.empty()) return;
  // Only files of its own are made there.
  if (DIR* dir = opendir(dir_.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
        unlink((dir_ + "/" + entry->d_name).c_str());
      }
    }
    closedir(dir);
  }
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
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace bench
