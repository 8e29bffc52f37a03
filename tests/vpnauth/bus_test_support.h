// Test helpers of the bus: service processes on a temporary bus dir, and
// capture of standard error.
#ifndef TESTS_VPNAUTH_BUS_TEST_SUPPORT_H
#define TESTS_VPNAUTH_BUS_TEST_SUPPORT_H

#include <string>

#include "nm_test_support.h"

namespace bus_test {

using nm_test::read_file;
using nm_test::TempDir;
using nm_test::write_file;

// A service program, started with argv and ended with SIGTERM. start()
// returns once <bus dir>/<service>.sock exists.
using ServiceProcess = nm_test::Process;

// Everything written to file descriptor 2 between construction and take().
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string take();

 private:
  void restore();
  int saved_ = -1;
  int file_ = -1;
};

double seconds_since(double start);
double now_seconds();

}  // namespace bus_test

#endif
