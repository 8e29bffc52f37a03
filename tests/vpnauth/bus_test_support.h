// Test helpers: a temporary bus dir, service processes on it, and capture of
// standard error.
#ifndef TESTS_VPNAUTH_BUS_TEST_SUPPORT_H
#define TESTS_VPNAUTH_BUS_TEST_SUPPORT_H

#include <string>
#include <vector>

namespace bus_test {

// A fresh folder under /tmp, removed with what it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A service program, started with argv and ended with SIGTERM. start()
// returns once <bus dir>/<service>.sock exists (false after 20 s without).
class ServiceProcess {
 public:
  ServiceProcess() = default;
  ~ServiceProcess() { stop(); }
  ServiceProcess(const ServiceProcess &) = delete;
  ServiceProcess &operator=(const ServiceProcess &) = delete;
  bool start(const std::vector<std::string> &argv, const std::string &socket_path);
  // The service's exit status, or -1 when it did not end normally.
  int stop();

 private:
  int pid_ = -1;
};

// Everything written to file descriptor 2 between construction and take().
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;
  std::string take();

 private:
  void restore();
  int saved_ = -1;
  int file_ = -1;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
double seconds_since(double start);
double now_seconds();

}  // namespace bus_test

#endif
