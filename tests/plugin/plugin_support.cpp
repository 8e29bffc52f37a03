/*
 * Gives the plug-in tests temporary folders and runs service programs as child processes. To start
 * the reference service, a password is first hashed by the service program itself, the hash goes
 * into an accounts file, and only then is the service forked and its socket awaited. A Service
 * owns one child at a time through pid_, which is above 0 only while there is a child to kill and
 * reap. The remaining functions find the test process's other children and collect exit statuses.
 */
#include "plugin_support.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace plugin_test {

namespace {

void remove_tree(const std::string &path) {
  DIR *dir = opendir(path.c_str());
  if (dir != nullptr) {
    while (dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      remove_tree(path + "/" + name);
    }
    closedir(dir);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The pointers lead into strings, which must outlive the result unchanged. The closing null is how
// execv finds the end.
std::vector<char *> c_strings(const std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (const std::string &s : strings) pointers.push_back(const_cast<char *>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The reference service's hash of password, from its own -p mode.
std::string password_hash(const std::string &password) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0) return "";
  if (pipe(from_child) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    execl(DEZUVERIVA, DEZUVERIVA, "-p", static_cast<char *>(nullptr));
    _exit(127);
  }
  // The parent must drop its copy of the child's writing end, or the read loop below would never
  // see the end of the output. Closing to_child[1] after the write likewise ends the child's
  // input. The output is read to its end before the wait, so the child cannot block on a full
  // pipe.
  close(to_child[0]);
  close(from_child[1]);
  std::string line = password + "\n";
  ssize_t written = write(to_child[1], line.data(), line.size());
  close(to_child[1]);
  std::string hash;
  char buf[256];
  ssize_t got;
  while ((got = read(from_child[0], buf, sizeof buf)) > 0) hash.append(buf, got);
  close(from_child[0]);
  if (wait_exit_status(pid) != 0 || written < 0) return "";
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

}  // namespace

TempDir::TempDir() {
  char pattern[] = "/tmp/vpnauth-plugin-XXXXXX";
  const char *made = mkdtemp(pattern);
  // On failure path_ stays empty, and the destructor then removes nothing.
  path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

Service::~Service() { stop(); }

bool Service::start(const std::vector<std::string> &argv, const std::string &socket_path) {
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char *> args = c_strings(argv);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid_ < 0) return false;
  // The socket's appearance is the sign that the service is ready, so the path must not exist
  // beforehand. The wait is 1000 steps of 10 ms, about 10 s. A child that exits early is reaped at
  // once and pid_ cleared; after a timeout pid_ is kept, so that stop() still ends the child.
  for (int i = 0; i < 1000; ++i) {
    if (exists(socket_path)) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Service::start_reference(const std::string &bus_dir, const std::string &accounts_path,
                              const std::string &records_path, const std::string &user,
                              const std::string &password) {
  std::string hash = password_hash(password);
  if (hash.empty()) return false;
  // The temporary stream is closed at the end of this statement, so the accounts are on file
  // before the service starts.
  std::ofstream(accounts_path) << user << ":" << hash << "\n";
  return start({DEZUVERIVA, "-a", accounts_path, "-l", records_path, "-d", bus_dir},
               bus_dir + "/DEZUVERIva.sock");
}

bool Service::start_hung(const std::string &bus_dir, const std::string &capture_path) {
  std::string socket_path = bus_dir + "/DEZUVERIva.sock";
  return start({HUNG_SERVICE, socket_path, capture_path}, socket_path);
}

void Service::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Reaping leaves no zombie behind that children_except would list.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<pid_t> children_except(pid_t except) {
  std::vector<pid_t> children;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent *entry = readdir(proc)) {
    char *end;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == except) continue;
    std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
    // The program's name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are counted from the last one: "12 (a) b) S 7" gives state S and parent 7. A process that
    // has gone meanwhile reads as "" and is skipped.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %ld", &state, &parent) == 2 &&
        parent == getpid()) {
      children.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return children;
}

int wait_exit_status(pid_t pid) {
  int status;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  // A child ended by a signal has no exit status and gives -1, as a failed wait does.
  if (got != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int run_with_arguments(const std::string &path, const std::vector<std::string> &argv,
                       const std::vector<std::string> &env) {
  pid_t pid = fork();
  if (pid == 0) {
    // Done in the child, so the settings do not touch the test's own environment. putenv keeps the
    // pointer itself, which is valid until execv.
    for (const std::string &setting : env) putenv(const_cast<char *>(setting.c_str()));
    std::vector<char *> args = c_strings(argv);
    execv(path.c_str(), args.data());
    _exit(127);
  }
  return pid < 0 ? -1 : wait_exit_status(pid);
}

}  // namespace plugin_test
