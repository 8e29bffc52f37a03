#include "nm_test_support.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace nm_test {

namespace {

const int kWaitSteps = 2000;  // of 10 ms each
const auto kWaitStep = std::chrono::milliseconds(10);

void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  chmod(path.c_str(), 0700);
  if (DIR* dir = opendir(path.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") remove_tree(path + "/" + name);
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

bool is_number(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The state and the parent in /proc/<pid>/stat; false when pid is gone.
bool read_stat(const std::string& pid, char* state, long* parent) {
  std::string stat = read_file("/proc/" + pid + "/stat");
  std::string::size_type end = stat.rfind(')');
  return end != std::string::npos &&
         std::sscanf(stat.c_str() + end + 1, " %c %ld", state, parent) == 2;
}

// From the kernel's list of each thread's children; false without them.
bool listed_children(pid_t parent, std::vector<Child>* children) {
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool listed = false;
  while (struct dirent* entry = readdir(dir)) {
    if (!is_number(entry->d_name)) continue;
    std::ifstream list(tasks + "/" + entry->d_name + "/children");
    if (!list) continue;
    listed = true;
    long pid;
    while (list >> pid) {
      char state;
      long ppid;
      if (read_stat(std::to_string(pid), &state, &ppid)) {
        children->push_back({static_cast<pid_t>(pid), state});
      }
    }
  }
  closedir(dir);
  return listed;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool wait_for(const std::string& path) {
  for (int i = 0; i < kWaitSteps; ++i) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(kWaitStep);
  }
  return exists(path);
}

int wait_exit_status(pid_t pid) {
  int status;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool Process::start(const std::vector<std::string>& argv, const std::string& ready_path) {
  std::vector<char*> args = c_strings(argv);
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(args[0], args.data());
    _exit(127);
  }
  for (int i = 0; i < kWaitSteps && pid_ > 0; ++i) {
    if (exists(ready_path)) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(kWaitStep);
  }
  return false;
}

int Process::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, stop_signal_);
  int status = wait_exit_status(pid_);
  pid_ = -1;
  return status;
}

std::set<std::string> open_descriptors() {
  std::set<std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const std::string own = std::to_string(dirfd(dir));
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && entry->d_name != own) fds.insert(entry->d_name);
  }
  closedir(dir);
  return fds;
}

int open_descriptor_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  closedir(dir);
  return static_cast<int>(open_descriptors().size());
}

std::vector<Child> children_of(pid_t parent) {
  std::vector<Child> children;
  if (listed_children(parent, &children)) return children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (struct dirent* entry = readdir(proc)) {
    char state;
    long ppid;
    if (is_number(entry->d_name) && read_stat(entry->d_name, &state, &ppid) && ppid == parent) {
      children.push_back({static_cast<pid_t>(std::atol(entry->d_name)), state});
    }
  }
  closedir(proc);
  return children;
}

}  // namespace nm_test
