// Client identity queries: each runs the VPN tool once, directly by its path,
// and takes the answer from the first bytes of its standard output.
#include "tavio_query.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const char kToolPath[] = TAVIOC_PATH;

constexpr size_t kUuidLength = 35;
constexpr char kUuidEnding[] = "%T?";
constexpr size_t kUuidEndingLength = sizeof(kUuidEnding) - 1;

// Only this much of the tool's answer is looked at; the rest is never read.
constexpr size_t kOutputMax = 2048;

constexpr int kDeviceNameField = 5;
constexpr int kNatNicField = 7;

// The tool's answer, held with a zero byte after it.
struct ToolOutput {
  char text[kOutputMax + 1];
  size_t length;
};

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

bool tool_exists() {
  struct stat st;
  return stat(kToolPath, &st) == 0;
}

void close_keeping_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Starts the tool with its standard output on the write end of the pipe and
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
  if (error == 0) error = posix_spawn(pid, kToolPath, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// Reads until kOutputMax bytes or the end of the output.
size_t read_output(int fd, char* buffer) {
  size_t got = 0;
  while (got < kOutputMax) {
    ssize_t n = read(fd, buffer + got, kOutputMax - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return got;
}

void wait_for(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Runs the tool with argv and keeps what it printed in out. -1 when it cannot
// be started; 0 otherwise, out->length 0 when it printed nothing.
int run_tool(char* const argv[], ToolOutput* out) {
  out->length = 0;
  out->text[0] = '\0';
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid;
  int error = spawn_tool(argv, fds[1], &pid);
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    return is_exec_failure(error) ? 0 : -1;
  }
  out->length = read_output(fds[0], out->text);
  out->text[out->length] = '\0';
  // Closing first lets a tool that still writes see a broken pipe and end.
  close_keeping_errno(fds[0]);
  wait_for(pid);
  return 0;
}

// Finds field number index (from 0) of text split at commas, where empty runs
// between commas are no fields.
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

bool bad_destination(const char* dest, size_t size) { return dest == nullptr && size != 0; }

int32_t query_field(const char* uuid, int index, char* dest, size_t size) {
  if (!is_tavio_uuid(uuid) || bad_destination(dest, size)) return -1;
  if (!tool_exists()) return -1;
  const char* argv[] = {kToolPath, "mobile", "-l", "-t", "device_info", "-u", uuid, nullptr};
  ToolOutput out;
  if (run_tool(const_cast<char* const*>(argv), &out) != 0) return -1;
  if (out.length == 0) return -1;
  const char* field;
  size_t length;
  if (!find_field(out.text, index, &field, &length)) return -1;
  copy_result(field, length, dest, size);
  return 0;
}

}  // namespace

extern "C" {

int32_t is_tavio_uuid(const char* text) {
  if (text == nullptr || strnlen(text, kUuidLength + 1) != kUuidLength) return 0;
  return memcmp(text + kUuidLength - kUuidEndingLength, kUuidEnding, kUuidEndingLength) == 0;
}

int32_t tavio_uuid_to_id(const char* uuid, char* dest, size_t size) {
  if (uuid == nullptr || bad_destination(dest, size)) return -1;
  if (!tool_exists()) return -1;
  const char* argv[] = {kToolPath, "mobile", "-g", "-t", "user_real_id", "-u", uuid, nullptr};
  ToolOutput out;
  if (run_tool(const_cast<char* const*>(argv), &out) != 0) return -1;
  if (out.length > 0) copy_result(out.text, strlen(out.text), dest, size);
  return 0;
}

int32_t tavio_get_device_name(const char* uuid, char* dest, size_t size) {
  return query_field(uuid, kDeviceNameField, dest, size);
}

int32_t tavio_get_nat_nic(const char* uuid, char* dest, size_t size) {
  return query_field(uuid, kNatNicField, dest, size);
}

}  // extern "C"
