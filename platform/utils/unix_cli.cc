// One request/reply exchange with a daemon over its Unix-domain socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log_record.h"
#include "nm_utils.h"

namespace {

const std::size_t kMaxReply = 1024 * 1024;
const int64_t kNanosPerSecond = 1000 * 1000 * 1000;
const int64_t kExchangeNanos = 30 * kNanosPerSecond;
// While the daemon's listen queue is full the connect is tried again, at
// intervals that grow from the first to the last.
const int64_t kFirstRetryNanos = 1000 * 1000;
const int64_t kLastRetryNanos = 32 * 1000 * 1000;

enum { kDone = 0, kNoSocket = -1, kWriteFailed = -2, kReadFailed = -3, kBadType = -4 };

bool socket_path_for(UNIX_CLI_TYPE type, std::string& path) {
  if (type != 1) {
    return false;
  }
  const char* env = std::getenv("KESTRAD_SOCKET");
  path = env != nullptr && env[0] != '\0' ? env : "/var/run/kestrad.sock";
  return true;
}

// The exchange keeps its own time on the monotonic clock: socket timeouts
// may run late.
int64_t now_nanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

struct timespec timespec_of(int64_t nanos) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return ts;
}

// Waits until fd has one of events, or fails with ETIMEDOUT at the deadline.
bool wait_for(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - now_nanos();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    struct pollfd pfd = {fd, events, 0};
    struct timespec timeout = timespec_of(left);
    int rc = ppoll(&pfd, 1, &timeout, nullptr);
    if (rc > 0) {
      return true;
    }
    if (rc < 0 && errno != EINTR) {
      return false;
    }
  }
}

void sleep_until(int64_t when) {
  struct timespec ts = timespec_of(when);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

const char* reason_of(int error) { return error == ETIMEDOUT ? "timed out" : std::strerror(error); }

// A Unix socket whose listen queue is full refuses a connect that does not
// block (EAGAIN) and offers nothing to wait on, so the connect is tried
// again until the deadline. Not connected by then is a timeout.
int connect_to(const std::string& path, int64_t deadline, int& fd) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    LOG_RECORD(Error) << "socket " << path << ": path too long";
    return kNoSocket;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_RECORD(Error) << "socket " << path << ": " << std::strerror(errno);
    return kNoSocket;
  }
  for (int64_t pause = kFirstRetryNanos;; pause = std::min(2 * pause, kLastRetryNanos)) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return kDone;
    }
    int error = errno;
    int64_t now = now_nanos();
    if (error != EAGAIN || now >= deadline) {
      LOG_RECORD(Error) << "connect " << path << ": "
                        << reason_of(error == EAGAIN ? ETIMEDOUT : error);
      close(fd);
      fd = -1;
      return error == EAGAIN ? kReadFailed : kNoSocket;
    }
    sleep_until(std::min(now + pause, deadline));
  }
}

int send_request(int fd, const std::string& path, const char* request, int64_t deadline) {
  std::size_t size = std::strlen(request);
  std::size_t sent = 0;
  while (sent < size) {
    // A daemon that has gone away must not kill the caller with SIGPIPE.
    ssize_t n = send(fd, request + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN && wait_for(fd, POLLOUT, deadline)) {
      continue;
    }
    if (n < 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  if (sent < size || shutdown(fd, SHUT_WR) < 0) {
    LOG_RECORD(Error) << "write " << path << ": " << reason_of(errno);
    return kWriteFailed;
  }
  return kDone;
}

int receive_reply(int fd, const std::string& path, std::string& reply, int64_t deadline) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN && wait_for(fd, POLLIN, deadline)) {
      continue;
    }
    if (n < 0) {
      LOG_RECORD(Error) << "read " << path << ": " << reason_of(errno);
      return kReadFailed;
    }
    if (n == 0) {
      break;
    }
    if (text.size() + static_cast<std::size_t>(n) > kMaxReply) {
      LOG_RECORD(Error) << "read " << path << ": reply larger than " << static_cast<int>(kMaxReply)
                        << " bytes";
      return kReadFailed;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  reply = text;
  return kDone;
}

}  // namespace

int connect_unix_cli(std::string& reply, UNIX_CLI_TYPE const& type, char const* request,
                     bool no_wait, bool debug) {
  std::string path;
  if (!socket_path_for(type, path)) {
    LOG_RECORD(Error) << "unknown socket type " << static_cast<int>(type);
    return kBadType;
  }
  if (request == nullptr) {
    request = "";
  }
  int64_t deadline = now_nanos() + kExchangeNanos;
  int fd = -1;
  int connected = connect_to(path, deadline, fd);
  if (connected != kDone) {
    return connected;
  }
  if (debug) {
    LOG_RECORD(Debug) << "connected to " << path;
  }
  int result = send_request(fd, path, request, deadline);
  if (result == kDone && debug) {
    LOG_RECORD(Debug) << "sent " << static_cast<int>(std::strlen(request)) << " bytes to " << path;
  }
  if (result == kDone && !no_wait) {
    result = receive_reply(fd, path, reply, deadline);
    if (result == kDone && debug) {
      LOG_RECORD(Debug) << "received " << static_cast<int>(reply.size()) << " bytes from " << path;
    }
  }
  close(fd);
  return result;
}
