// What the test folders share: a temporary folder, files, processes started
// and stopped, and the descriptors and children of the test process.
#ifndef NM_TESTS_SUPPORT_NM_TEST_SUPPORT_H
#define NM_TESTS_SUPPORT_NM_TEST_SUPPORT_H

#include <signal.h>
#include <sys/types.h>

#include <set>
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

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool exists(const std::string& path);
// Waits, within a generous bound, for a path to appear.
bool wait_for(const std::string& path);

// Waits for pid; its exit status, or -1 when it did not exit normally.
int wait_exit_status(pid_t pid);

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
  // Ends the program; its exit status, or -1 when it did not exit normally
  // or was not running.
  int stop();
  pid_t pid() const { return pid_; }

 private:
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

}  // namespace nm_test

#endif
