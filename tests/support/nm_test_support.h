// What the test folders share: a temporary folder, files, waiting, processes
// forked, run and stopped, and the descriptors and children of the test
// process.
#ifndef NM_TESTS_SUPPORT_NM_TEST_SUPPORT_H
#define NM_TESTS_SUPPORT_NM_TEST_SUPPORT_H

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace nm_test {

// A fresh folder under TMPDIR (or /tmp) named prefix.XXXXXX, removed with
// everything in it, unreadable subfolders included. path() is empty when
// the folder could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "nm-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }

 private:
  std::string path_;
};

// Generous: the machine may be busy with other tests.
constexpr std::chrono::seconds kPatience{30};

// Tries condition every 5 ms; false when it still does not hold after
// patience.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::steady_clock::duration patience = kPatience);

// The file's bytes; "" when it cannot be read. Inline, as read_lines, for
// the checkers of the user-mode Linux runs, which link nothing else of here.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's lines without their line feeds, a last one without its own too.
inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_file(const std::string& path, const std::string& text);
bool exists(const std::string& path);
// Waits, within a generous bound, for a path to appear.
bool wait_for(const std::string& path);

// Waits for pid; its exit status, or -1 when it did not exit normally.
int wait_exit_status(pid_t pid);

// The seconds gone since start, with fractions.
double seconds_since(std::chrono::steady_clock::time_point start);

// A Unix stream socket connected to path; -1 when it cannot be.
int connect_unix(const std::string& path);
// A Unix stream socket bound at path and, unless backlog is negative,
// listening with that backlog (a negative one leaves a socket that nobody
// listens on); -1 on failure. Both close on exec.
int bind_unix(const std::string& path, int backlog);

// The reference VPN database service's hash of password: the line that the
// hash mode (-p) of the program at service prints, "" when it fails.
std::string reference_hash(const std::string& service, const std::string& password);

// The requests that unix_peer --keep DIR kept (DIR/request.1, .2 and on),
// in the order they came, up to the first number missing.
std::vector<std::string> kept_requests(const std::string& dir);

// strings as execv and execve take them, ending in a null pointer; valid
// while strings lives unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& strings);
std::vector<char*> c_strings(std::vector<std::string>&& strings) = delete;

// A child process that runs body and ends by _exit with what it returns;
// its pid, or -1 when it could not be made.
pid_t fork_child(const std::function<int()>& body);

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 when the program did not exit
};

// Runs argv (argv[0] its path) to its end with exactly env as its
// environment, standard input from /dev/null, in the folder cwd when one is
// given.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& cwd = "");

// A program started with argv (argv[0] its path), killed with SIGKILL
// should the test process die, and ended with stop_signal.
class Process {
 public:
  explicit Process(int stop_signal = SIGTERM) : stop_signal_(stop_signal) {}
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // True once ready_path exists; false when the program ended first or
  // the path did not appear within a generous bound.
  bool start(const std::vector<std::string>& argv, const std::string& ready_path);
  // As start, with standard input from /dev/null, standard output and error
  // appended to log_path, and ready once ready() holds.
  bool start_logged(const std::vector<std::string>& argv, const std::string& log_path,
                    const std::function<bool()>& ready);
  // Ends the program; its exit status, or -1 when it did not exit normally
  // or was not running.
  int stop();
  pid_t pid() const { return pid_; }

 private:
  bool wait_ready(const std::function<bool()>& ready);

  int stop_signal_;
  pid_t pid_ = -1;
};

// The names of the descriptors open in this process.
std::set<std::string> open_descriptors();
int open_descriptor_count();

struct Child {
  pid_t pid;
  char state;  // as in /proc/<pid>/stat: 'R', 'S', 'Z', ...
};

// The processes whose parent is parent. The kernel's own lists are one
// snapshot; a walk through /proc, the fallback, is not (it may see an ended
// child and its successor).
std::vector<Child> children_of(pid_t parent);

// True when the process has no child at all, waited for or not.
bool has_no_child();

// This process's children other than except (which may be -1: none), as
// the kernel lists them.
std::vector<pid_t> children_except(pid_t except);

// Everything written to descriptor 2 between construction and take(),
// kept in an unlinked file, or dropped (for a benchmark's millions of
// lines); descriptor 2 is given back at take() or at the end of the capture.
class StderrCapture {
 public:
  enum class Keep { kText, kNothing };
  explicit StderrCapture(Keep keep = Keep::kText);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string take();

 private:
  void restore();
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace nm_test

#endif
