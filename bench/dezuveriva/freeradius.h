// A FreeRADIUS server of a benchmark's own on the loopback: a copy of
// Debian's configuration in a temporary folder with the shipped virtual
// server and client entry (examples/radius), the accounts given, run as
// root in the foreground with its thread pool (-f; -X would serve one
// request at a time).
#ifndef BENCH_DEZUVERIVA_FREERADIUS_H
#define BENCH_DEZUVERIVA_FREERADIUS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "nm_test_support.h"
#include "service.h"

namespace bench {

class FreeRadius {
 public:
  FreeRadius() = default;
  ~FreeRadius() { stop(); }
  FreeRadius(const FreeRadius&) = delete;
  FreeRadius& operator=(const FreeRadius&) = delete;

  // Sets the server up with these accounts and secret; false, with a line
  // on standard error, when it cannot be.
  bool configure(const std::vector<Account>& accounts, const std::string& secret);
  // Starts it and waits until it serves.
  bool start();
  void stop();
  // Stops and resumes it: a server that never answers, and then does.
  void pause();
  void resume();
  int port() const { return port_; }
  std::string label() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return process_.pid(); }

 private:
  // Only to the server itself: a pid of -1 would signal every process.
  void send(int signal);

  // Stopped before its folder goes.
  nm_test::TempDir dir_{"bench-freeradius"};
  std::string raddb_ = dir_ / "raddb";
  int port_ = 0;
  nm_test::Process process_;
};

// Whether this machine can run them: FreeRADIUS installed and its
// configuration readable (root's); the reason when not.
bool freeradius_usable(std::string* why);

}  // namespace bench

#endif
