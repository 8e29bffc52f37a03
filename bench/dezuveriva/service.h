// The reference service started by a benchmark on a bus of its own, with
// accounts hashed by the service's own -p (nm_test::reference_hash) or given
// ready, and the helpers that the benchmarks of the service and of the
// plug-in's bus requests share. Processes, folders, hashes and standard
// error (dropped with nm_test::StderrCapture, since verify_user_account
// writes a line on every call) are the tests' harness's.
#ifndef BENCH_DEZUVERIVA_SERVICE_H
#define BENCH_DEZUVERIVA_SERVICE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "nm_test_support.h"

namespace bench {

struct Account {
  std::string name;
  std::string password;
  std::string hash;  // as `dezuveriva -p` printed it
};

// One running service in a temporary folder: its bus folder, its accounts
// file and its records. CORBEL_BUS_DIR names that folder while it runs.
class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // False, with a line on standard error, when the service did not come up.
  // extra: options after the service's own, such as -w.
  bool start(const std::vector<Account>& accounts, const std::vector<std::string>& extra = {});
  // With the RADIUS backend: CONF written into the service's folder, in
  // which conf_text may name files that write_file put there.
  bool start_radius(const std::string& conf_text, const std::vector<std::string>& extra = {});
  // A file of the service's folder, mode 600, made before the start.
  bool write_file(const std::string& name, const std::string& text);
  std::string path_of(const std::string& name) const { return dir_ / name; }
  pid_t pid() const { return process_.pid(); }
  // Its threads (/proc/PID/task); 0 when they cannot be counted.
  int threads() const;
  // The service's listening socket on its bus.
  std::string socket_path() const;
  // User plus system CPU time of the service so far, in seconds; -1 when
  // it cannot be read.
  double cpu_seconds() const;

 private:
  // argv and the records and bus folder of its own; true once the socket,
  // which appears once the service accepts, is there.
  bool launch(std::vector<std::string> argv);

  // Stopped before its folder goes.
  nm_test::TempDir dir_{"bench-dezuveriva"};
  nm_test::Process process_;
};

double now_us();

// CPU time (user plus system) of a process so far, in seconds; -1 when it
// cannot be read.
double cpu_seconds_of(pid_t pid);

// The value below which a fraction p (0 to 1) of the values lie.
double percentile(std::vector<double> values, double p);

}  // namespace bench

#endif
