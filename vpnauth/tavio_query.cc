// Client identity queries: each runs the VPN tool once, directly by its path,
// and takes the answer from the first bytes of its standard output.
#include "tavio_query.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nm_posix.h"
#include "tavio_tool.h"

extern char** environ;

namespace {

using nm_posix::close_keeping_errno;
using tavio::kOutputMax;
using tavio::ToolOutput;

const char kToolPath[] = TAVIOC_PATH;

constexpr size_t kUuidLength = 35;
constexpr char kUuidEnding[] = "%T?";
constexpr size_t kUuidEndingLength = sizeof(kUuidEnding) - 1;

// A query gives up on a tool that has not answered and ended by then.
constexpr int kQueryBoundMs = 10000;

constexpr int kDeviceNameField = 5;
constexpr int kNatNicField = 7;

// Errors of posix_spawn that concern the tool file itself: the tool is there
// but cannot be run, which is the same to us as a tool that printed nothing.
bool is_exec_failure(int error) {
  switch (error) {
    case EACCES:
    case ENOEXEC:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ETXTBSY:
    case EISDIR:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

bool tool_exists(const char* tool_path) {
  struct stat st;
  return stat(tool_path, &st) == 0;
}

// Starts the tool, argv[0], with its standard output on the write end of the pipe and
// everything else as the caller has it, except that SIGPIPE is back at its
// default: a tool that writes more than we read must end, not hang on.
int spawn_tool(char* const argv[], int out_fd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) return error;
  error = posix_spawnattr_init(&attr);
  if (error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  error = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attr, &pipe_signal);
  if (error == 0) error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  if (error == 0) error = posix_spawn(pid, argv[0], &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// pidfds through the system calls themselves: this C library's header of
// them does not serve C++. -1 and ENOSYS on a kernel without them.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int send_pidfd_signal(int pid_fd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pid_fd, signal, nullptr, 0));
}

// One run of the tool: its pid until it is reaped, and a pidfd that becomes
// readable when it ends (-1 on a kernel without pidfd_open). We reap this pid
// only: the host may have children of its own and reap them itself.
struct Tool {
  pid_t pid;
  int pid_fd;
  bool reaped;
};

// Reaps the tool if it has ended. A host that reaps every child itself, or
// that ignores SIGCHLD, leaves ECHILD: the tool has ended all the same.
bool has_ended(Tool* tool) {
  while (!tool->reaped) {
    pid_t reaped = waitpid(tool->pid, nullptr, WNOHANG);
    if (reaped == 0) return false;
    if (reaped < 0 && errno == EINTR) continue;
    tool->reaped = true;
  }
  return true;
}

void kill_and_reap(Tool* tool) {
  if (has_ended(tool)) return;
  // Still unreaped, so the pid is still the tool's.
  if (tool->pid_fd < 0 || send_pidfd_signal(tool->pid_fd, SIGKILL) != 0) kill(tool->pid, SIGKILL);
  while (waitpid(tool->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  tool->reaped = true;
}

// Waits until fd (when not -1) is readable, the tool has ended, or the
// deadline has come, whichever is first; a signal may end it sooner. Without a
// pidfd the tool's end shows on nothing that poll sees: the wait is cut into
// looks that grow from 1 ms (a tool mostly ends right after its output) to
// kLookMaxMs.
constexpr int kLookMaxMs = 16;

void wait_for_event(const Tool& tool, int fd, const nm_posix::Deadline& deadline, int* look_ms) {
  struct pollfd fds[2];
  nfds_t count = 0;
  if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
  if (tool.pid_fd >= 0) fds[count++] = {tool.pid_fd, POLLIN, 0};
  int timeout = deadline.poll_ms();
  if (tool.pid_fd < 0) {
    if (timeout > *look_ms) timeout = *look_ms;
    if (*look_ms < kLookMaxMs) *look_ms *= 2;
  }
  poll(fds, count, timeout);
}

// Takes what the pipe holds now, up to kOutputMax bytes in all. False while
// more may come; true at the end of the output, when the buffer is full or
// when the pipe fails.
bool take_available(int fd, ToolOutput* out) {
  while (out->length < kOutputMax) {
    ssize_t n = read(fd, out->text + out->length, kOutputMax - out->length);
    if (n > 0) {
      out->length += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return !(n < 0 && errno == EAGAIN);
    }
  }
  return true;
}

// Reads the output until its end or kOutputMax bytes, or until the tool has
// ended: a child of its own may hold the pipe open for good, so then only
// what the pipe already holds is taken. False when the deadline came first.
bool read_output(Tool* tool, int fd, const nm_posix::Deadline& deadline, ToolOutput* out) {
  int look_ms = 1;
  for (;;) {
    if (take_available(fd, out)) return true;
    if (has_ended(tool)) {
      take_available(fd, out);
      return true;
    }
    if (deadline.passed()) return false;
    wait_for_event(*tool, fd, deadline, &look_ms);
  }
}

// False when the deadline came first.
bool wait_for_end(Tool* tool, const nm_posix::Deadline& deadline) {
  int look_ms = 1;
  while (!has_ended(tool)) {
    if (deadline.passed()) return false;
    wait_for_event(*tool, -1, deadline, &look_ms);
  }
  return true;
}

// Runs the tool with argv and keeps what it printed in out. -1 when it cannot
// be started, or when it has not both answered and ended within kQueryBoundMs
// (it is then killed and reaped, and out is empty); 0 otherwise, out->length
// 0 when it printed nothing.
int run_tool(char* const argv[], ToolOutput* out) {
  const nm_posix::Deadline deadline = nm_posix::Deadline::after_ms(kQueryBoundMs);
  out->length = 0;
  out->text[0] = '\0';
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Only our end: the tool's standard output stays blocking.
  if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
    close_keeping_errno(fds[0]);
    close_keeping_errno(fds[1]);
    return -1;
  }
  pid_t pid;
  int error = spawn_tool(argv, fds[1], &pid);
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    return is_exec_failure(error) ? 0 : -1;
  }
  Tool tool{pid, open_pidfd(pid), false};
  bool in_time = read_output(&tool, fds[0], deadline, out);
  out->text[out->length] = '\0';
  // Closing first lets a tool that still writes see a broken pipe and end.
  close_keeping_errno(fds[0]);
  in_time = in_time && wait_for_end(&tool, deadline);
  if (!in_time) kill_and_reap(&tool);
  if (tool.pid_fd >= 0) close_keeping_errno(tool.pid_fd);
  if (!in_time) {
    out->length = 0;
    out->text[0] = '\0';
    return -1;
  }
  return 0;
}

bool bad_destination(const char* dest, size_t size) { return dest == nullptr && size != 0; }

int32_t query_field(const char* tool_path, const char* uuid, int index, char* dest, size_t size) {
  if (!is_tavio_uuid(uuid) || bad_destination(dest, size)) return -1;
  if (!tool_exists(tool_path)) return -1;
  const char* argv[] = {tool_path, "mobile", "-l", "-t", "device_info", "-u", uuid, nullptr};
  ToolOutput out;
  if (run_tool(const_cast<char* const*>(argv), &out) != 0) return -1;
  if (out.length == 0) return -1;
  const char* field;
  size_t length;
  if (!tavio::find_field(out.text, index, &field, &length)) return -1;
  tavio::copy_result(field, length, dest, size);
  return 0;
}

}  // namespace

namespace tavio {

bool find_field(const char* text, int index, const char** start, size_t* length) {
  const char* p = text;
  for (int n = 0;; ++n) {
    p += strspn(p, ",");
    if (*p == '\0') return false;
    size_t run = strcspn(p, ",");
    if (n == index) {
      *start = p;
      *length = run;
      return true;
    }
    p += run;
  }
}

void copy_result(const char* src, size_t length, char* dest, size_t size) {
  if (size == 0) return;
  size_t n = length < size - 1 ? length : size - 1;
  memcpy(dest, src, n);
  memset(dest + n, 0, size - n);
  if (n > 0 && dest[n - 1] == '\n') dest[n - 1] = '\0';
}

int32_t uuid_to_id(const char* tool_path, const char* uuid, char* dest, size_t size) {
  if (uuid == nullptr || bad_destination(dest, size)) return -1;
  if (!tool_exists(tool_path)) return -1;
  const char* argv[] = {tool_path, "mobile", "-g", "-t", "user_real_id", "-u", uuid, nullptr};
  ToolOutput out;
  if (run_tool(const_cast<char* const*>(argv), &out) != 0) return -1;
  if (out.length > 0) copy_result(out.text, strlen(out.text), dest, size);
  return 0;
}

int32_t device_name(const char* tool_path, const char* uuid, char* dest, size_t size) {
  return query_field(tool_path, uuid, kDeviceNameField, dest, size);
}

int32_t nat_nic(const char* tool_path, const char* uuid, char* dest, size_t size) {
  return query_field(tool_path, uuid, kNatNicField, dest, size);
}

}  // namespace tavio

extern "C" {

int32_t is_tavio_uuid(const char* text) {
  if (text == nullptr || strnlen(text, kUuidLength + 1) != kUuidLength) return 0;
  return memcmp(text + kUuidLength - kUuidEndingLength, kUuidEnding, kUuidEndingLength) == 0;
}

int32_t tavio_uuid_to_id(const char* uuid, char* dest, size_t size) {
  return tavio::uuid_to_id(kToolPath, uuid, dest, size);
}

int32_t tavio_get_device_name(const char* uuid, char* dest, size_t size) {
  return tavio::device_name(kToolPath, uuid, dest, size);
}

int32_t tavio_get_nat_nic(const char* uuid, char* dest, size_t size) {
  return tavio::nat_nic(kToolPath, uuid, dest, size);
}

}  // extern "C"
