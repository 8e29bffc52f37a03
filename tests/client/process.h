// Real processes for the client's tests: a program run to its end with its
// output collected, the sample daemon, and a temporary folder.
#ifndef NM_TESTS_CLIENT_PROCESS_H
#define NM_TESTS_CLIENT_PROCESS_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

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

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool exists(const std::string& path);
// Waits, within a generous bound, for a path to appear.
bool wait_for(const std::string& path);

// A folder under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The sample daemon on dir/kestrad.sock keeping its requests in dir/requests.
class SampleDaemon {
 public:
  SampleDaemon(const std::string& dir, const std::vector<std::string>& mode_args);
  ~SampleDaemon();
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
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace test_process

#endif
