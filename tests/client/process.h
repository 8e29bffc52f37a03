// Real processes for the client's tests: a program run to its end with its
// output collected and the sample daemon.
#ifndef NM_TESTS_CLIENT_PROCESS_H
#define NM_TESTS_CLIENT_PROCESS_H

#include <map>
#include <string>
#include <vector>

#include "nm_test_support.h"

namespace test_process {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 when the program did not exit
};

// The program runs with exactly env as its environment, in the folder cwd
// when one is given.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& cwd = "");

using nm_test::exists;
using nm_test::read_file;
using nm_test::TempDir;
using nm_test::wait_for;
using nm_test::write_file;

// The sample daemon on dir/kestrad.sock keeping its requests in dir/requests.
class SampleDaemon {
 public:
  SampleDaemon(const std::string& dir, const std::vector<std::string>& mode_args);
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
  nm_test::Process process_;
  bool ready_ = false;
};

}  // namespace test_process

#endif
