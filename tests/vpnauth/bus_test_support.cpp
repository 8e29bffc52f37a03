/*
 * Gives tests a temporary directory, a child process that counts as started once its socket path
 * exists, capture of file descriptor 2, file reading and writing, and monotonic timing. Captured
 * output goes to an unlinked file, which take() reads after putting the old descriptor back.
 */
#include "bus_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace bus_test {

TempDir::TempDir() {
  char name[] = "/tmp/vpnauth-test-XXXXXX";
  if (mkdtemp(name) != nullptr) {
    path_ = name;
  }
}

TempDir::~TempDir() {
  // The path stays empty when mkdtemp failed, and then there is nothing to remove.
  if (!path_.empty()) {
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) {
      fprintf(stderr, "cannot remove %s\n", path_.c_str());
    }
  }
}

bool ServiceProcess::start(const std::vector<std::string> &argv, const std::string &socket_path) {
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  // Waits at most about 20 seconds (2000 times 10 ms); a failed fork skips the loop. After a
  // timeout pid_ stays set, so stop() can still end the child.
  for (int i = 0; i < 2000 && pid_ > 0; ++i) {
    struct stat st;
    if (stat(socket_path.c_str(), &st) == 0) {
      return true;
    }
    // Reaps a child that ended early, for example with 127 after a failed execv. Clearing pid_
    // keeps stop() from signalling a pid that is no longer ours.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    usleep(10000);
  }
  return false;
}

int ServiceProcess::stop() {
  if (pid_ <= 0) {
    return -1;
  }
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child killed by the signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

StderrCapture::StderrCapture() {
  char name[] = "/tmp/vpnauth-stderr-XXXXXX";
  file_ = mkstemp(name);
  if (file_ >= 0) {
    unlink(name);
    fflush(stderr);
    saved_ = dup(2);
    dup2(file_, 2);
  }
}

StderrCapture::~StderrCapture() {
  restore();
  if (file_ >= 0) {
    close(file_);
  }
}

void StderrCapture::restore() {
  if (saved_ >= 0) {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    // Makes the destructor's call do nothing after take().
    saved_ = -1;
  }
}

std::string StderrCapture::take() {
  restore();
  std::string text;
  if (file_ >= 0) {
    char buf[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = pread(file_, buf, sizeof buf, offset)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      offset += n;
    }
  }
  return text;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds_since(double start) { return now_seconds() - start; }

}  // namespace bus_test
