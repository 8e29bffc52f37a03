/*
 * Runs a child program with its output captured, and starts a daemon whose requests are counted by
 * their numbered files. run() builds the argument and environment arrays, forks, and has drain()
 * empty both pipes before it waits for the exit status.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace test_process {

namespace {

// The result points into texts, which must stay alive and unchanged until execve has used it.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) {
    result.push_back(&text[0]);
  }
  result.push_back(nullptr);
  return result;
}

// Both pipes are polled together, since a child blocked on a full stderr pipe would never end its
// stdout.
void drain(int out_fd, int err_fd, Outcome& outcome) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the ended pipe cannot wake the loop again.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& cwd) {
  Outcome outcome;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the child's original pipe ends at execve; the dup2 copies on 1 and 2 stay
  // open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return outcome;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return outcome;
  std::vector<std::string> args = argv;
  std::vector<std::string> vars;
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(vars);
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Status 126 means the folder could not be entered, 127 below that execve failed.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  // While the parent holds a write end, drain() would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  drain(out_pipe[0], err_pipe[0], outcome);
  outcome.status = nm_test::wait_exit_status(pid);
  return outcome;
}

SampleDaemon::SampleDaemon(const std::string& dir, const std::vector<std::string>& mode_args)
    : socket_(dir + "/kestrad.sock"), requests_(dir + "/requests") {
  mkdir(requests_.c_str(), 0755);
  std::vector<std::string> args = {SAMPLE_KESTRAD_PATH, socket_, requests_};
  args.insert(args.end(), mode_args.begin(), mode_args.end());
  ready_ = process_.start(args, socket_);
}

std::string SampleDaemon::request_path(int number) const {
  return requests_ + "/request." + std::to_string(number);
}

int SampleDaemon::request_count() const {
  // Numbering starts at 1 and the first gap ends the count: files 1, 2 and 4 give 2.
  int count = 0;
  while (exists(request_path(count + 1))) ++count;
  return count;
}

}  // namespace test_process
