// The peer in the place of the WAN-address daemon, on dir/kestrad.sock,
// keeping its requests in dir/requests, for the client's tests.
#ifndef NM_TESTS_CLIENT_SAMPLE_DAEMON_H
#define NM_TESTS_CLIENT_SAMPLE_DAEMON_H

#include <string>
#include <vector>

#include "nm_test_support.h"

namespace nm_test {

class SampleDaemon {
 public:
  // mode: unix_peer's mode and its --reply, "answer" when empty.
  SampleDaemon(const std::string& dir, const std::vector<std::string>& mode);
  SampleDaemon(const SampleDaemon&) = delete;
  SampleDaemon& operator=(const SampleDaemon&) = delete;
  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }
  std::string request_path(int number) const;
  // How many requests the daemon has kept so far.
  int request_count() const;

 private:
  std::string socket_;
  std::string requests_;
  Process process_;
  bool ready_ = false;
};

}  // namespace nm_test

#endif
