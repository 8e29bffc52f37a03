/*
 * Gives tests their scratch folders, child processes, Unix sockets, process and descriptor
 * listings, and a capture of standard error. Child programs go through fork_child and c_strings:
 * run collects both output streams until they end and then reaps the child, while Process leaves
 * its child running once it is ready, until stop signals and reaps it. Waiting is done by polling
 * a condition against a steady-clock deadline. Most failures come back as -1, false or an empty
 * value, so callers must check what they get.
 */
#include "nm_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "nm_posix.h"

namespace nm_test {

namespace {

// For a path to appear.
const auto kReadyPatience = std::chrono::seconds(20);

// Uses lstat, so a symbolic link is itself unlinked and the tree it points to stays untouched.
void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  // A folder that a test left without read or write permission could otherwise be neither listed
  // nor emptied, and rmdir removes only empty folders.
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

bool is_number(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// The state and the parent in /proc/<pid>/stat; false when pid is gone.
bool read_stat(const std::string& pid, char* state, long* parent) {
  std::string stat = read_file("/proc/" + pid + "/stat");
  // The command name stands in parentheses and may itself hold spaces or a ')', so parsing starts
  // after the last one: "42 (a) b) S 7 ..." leaves " S 7 ...", which gives state S and parent 7.
  std::string::size_type end = stat.rfind(')');
  return end != std::string::npos &&
         std::sscanf(stat.c_str() + end + 1, " %c %ld", state, parent) == 2;
}

// From the kernel's list of each thread's children; false without them.
bool listed_children(pid_t parent, std::vector<Child>* children) {
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  // Tells a parent with no children (true, nothing added) from a kernel without these lists
  // (false), where children_of has to scan /proc instead.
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

// Reads both pipes to their ends, whichever has something.
void drain(int out_fd, int err_fd, Outcome& outcome) {
  // Both pipes are polled together because a child blocked on a full error pipe would never end
  // its output, and reading one pipe to its end first would then hang.
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips a negative descriptor and sets its revents to 0, so a finished pipe stays in
      // the array harmlessly. Any other event, a hang-up included, leads to a read, which reports
      // the end as 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp fills in the X's in place. On failure path_ stays empty, and the destructor then
  // removes nothing.
  if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

// The condition is tested before the clock, so it runs at least once even with no patience at all.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::steady_clock::duration patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A symbolic link counts as existing even when its target does not.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool wait_for(const std::string& path) {
  return wait_until([&] { return exists(path); }, kReadyPatience);
}

// Gives 0 to 255 for a normal exit, and -1 when a signal ended the child or the wait failed.
int wait_exit_status(pid_t pid) {
  int status;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

namespace {

// The socket and its address; false (nothing open) when the path does not
// fit.
bool unix_socket(const std::string& path, int* fd, sockaddr_un* address) {
  if (!nm_posix::unix_address(path.c_str(), address)) return false;
  *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return *fd >= 0;
}

}  // namespace

int connect_unix(const std::string& path) {
  int fd;
  sockaddr_un address;
  if (!unix_socket(path, &fd, &address)) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

// A negative backlog binds without listening, which leaves a socket file that refuses connections.
int bind_unix(const std::string& path, int backlog) {
  int fd;
  sockaddr_un address;
  if (!unix_socket(path, &fd, &address)) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      (backlog < 0 || listen(fd, backlog) == 0)) {
    return fd;
  }
  close(fd);
  return -1;
}

// The service is passed as $0 and the password as $1, so the shell never parses either as script
// text. The service must exit with 0 and end its output with a newline, which is cut off: "abc\n"
// gives "abc".
std::string reference_hash(const std::string& service, const std::string& password) {
  const Outcome hashed =
      run({"/bin/sh", "-c", "printf '%s\\n' \"$1\" | \"$0\" -p", service, password}, {});
  std::string hash = hashed.out;
  if (hashed.status != 0 || hash.empty() || hash.back() != '\n') return "";
  hash.pop_back();
  return hash;
}

// Numbering starts at 1 and stops at the first gap: with request.1, request.2 and request.4, two
// are returned.
std::vector<std::string> kept_requests(const std::string& dir) {
  std::vector<std::string> requests;
  for (int n = 1;; ++n) {
    const std::string path = dir + "/request." + std::to_string(n);
    if (!exists(path)) return requests;
    requests.push_back(read_file(path));
  }
}

// The pointers borrow from strings, which must outlive them unchanged. The closing null is the end
// mark that the exec calls need.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The result of body becomes the exit status. _exit skips the exit handlers and the flushing of
// stdio buffers copied from the parent, which would otherwise be written twice.
pid_t fork_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& cwd) {
  Outcome outcome;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return outcome;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return outcome;
  std::vector<std::string> vars;
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> environment = c_strings(vars);
  pid_t pid = fork_child([&] {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive the exec while the
    // original pipe ends close.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) return 126;
    execve(args[0], args.data(), environment.data());
    return 127;
  });
  // While the parent holds a write end, the pipe never reports its end and drain would not return.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return outcome;
  }
  // Comes before the wait, since a child stuck on a full pipe cannot exit. drain also closes the
  // read ends it has read to the end.
  drain(out_pipe[0], err_pipe[0], outcome);
  outcome.status = wait_exit_status(pid);
  return outcome;
}

// The child inherits the environment and standard streams. ready_path must not exist beforehand,
// or the first check already counts as ready.
bool Process::start(const std::vector<std::string>& argv, const std::string& ready_path) {
  std::vector<char*> args = c_strings(argv);
  pid_ = fork_child([&] {
    // The kernel kills the child when the thread that forked it ends, so an aborted test leaves no
    // process behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execv(args[0], args.data());
    return 127;
  });
  return wait_ready([&] { return exists(ready_path); });
}

bool Process::start_logged(const std::vector<std::string>& argv, const std::string& log_path,
                           const std::function<bool()>& ready) {
  std::vector<char*> args = c_strings(argv);
  pid_ = fork_child([&] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Appending keeps the text of earlier runs when the same log is used again.
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (in < 0 || log < 0 || dup2(in, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) return 126;
    execv(args[0], args.data());
    return 127;
  });
  return wait_ready(ready);
}

bool Process::wait_ready(const std::function<bool()>& ready) {
  if (pid_ < 0) return false;
  bool ended = false;
  bool is_ready = wait_until(
      [&] {
        if (ready()) return true;
        // An early exit also ends the wait, instead of using up the whole patience, and the result
        // is then false. This call reaps the child.
        ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
        return ended;
      },
      kReadyPatience);
  // The child is reaped and its number may be reused, so stop must not signal it. After a mere
  // timeout pid_ is kept, and stop can still end the child.
  if (ended) pid_ = -1;
  return is_ready && !ended;
}

int Process::stop() {
  // kill treats 0 and -1 as whole groups of processes, so neither may reach it.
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
  // Listing the folder opens a descriptor of its own, which is left out of the result.
  const std::string own = std::to_string(dirfd(dir));
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && entry->d_name != own) fds.insert(entry->d_name);
  }
  closedir(dir);
  return fds;
}

int open_descriptor_count() {
  // Opened only as a probe, so that an unreadable folder gives -1 rather than a count of 0.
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

// WNOWAIT leaves an exited child to be reaped by its owner. With a child still running waitid
// returns 0, so only ECHILD means there is none.
bool has_no_child() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

std::vector<pid_t> children_except(pid_t except) {
  std::vector<pid_t> children;
  for (const Child& child : children_of(getpid())) {
    if (child.pid != except) children.push_back(child.pid);
  }
  return children;
}

StderrCapture::StderrCapture(Keep keep) {
  char name[] = "/tmp/nm-test-stderr-XXXXXX";
  file_ = keep == Keep::kText ? mkstemp(name) : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (file_ >= 0) {
    // The file loses its name at once but lives on through file_, so nothing remains on disk even
    // if the test crashes.
    if (keep == Keep::kText) unlink(name);
    // Sends text buffered before the capture to the old stream.
    fflush(stderr);
    saved_ = dup(2);
    dup2(file_, 2);
  }
}

StderrCapture::~StderrCapture() {
  restore();
  if (file_ >= 0) close(file_);
}

void StderrCapture::restore() {
  if (saved_ < 0) return;
  // Text still buffered belongs to the capture, so it is flushed before descriptor 2 is switched
  // back. Later calls do nothing, as saved_ is then -1.
  fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
}

// Ends the capture. pread takes its own offset from 0, as the writes left the file's position at
// the end, so a second call gives the same text. A capture to /dev/null is open for writing only
// and yields an empty string.
std::string StderrCapture::take() {
  restore();
  std::string text;
  if (file_ < 0) return text;
  char buf[4096];
  ssize_t n;
  off_t offset = 0;
  while ((n = pread(file_, buf, sizeof buf, offset)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace nm_test
