// One request/reply exchange with a daemon over its Unix-domain socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log_record.h"
#include "nm_utils.h"

namespace {

const std::size_t kMaxReply = 1024 * 1024;
const int kExchangeSeconds = 30;

enum { kDone = 0, kNoSocket = -1, kWriteFailed = -2, kReadFailed = -3, kBadType = -4 };

bool socket_path_for(UNIX_CLI_TYPE type, std::string& path) {
  if (type != 1) {
    return false;
  }
  const char* env = std::getenv("KESTRAD_SOCKET");
  path = env != nullptr && env[0] != '\0' ? env : "/var/run/kestrad.sock";
  return true;
}

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Every blocking call gets only what is left of the exchange's time.
bool limit_next_call(int fd, double deadline) {
  double left = deadline - now_seconds();
  if (left <= 0) {
    errno = ETIMEDOUT;
    return false;
  }
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(left);
  tv.tv_usec = static_cast<suseconds_t>((left - tv.tv_sec) * 1e6);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) {
    tv.tv_usec = 1;
  }
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

const char* reason_of(int error) {
  return error == EAGAIN || error == EWOULDBLOCK ? "timed out" : std::strerror(error);
}

int connect_to(const std::string& path, double deadline) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    LOG_RECORD(Error) << "socket " << path << ": path too long";
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LOG_RECORD(Error) << "socket " << path << ": " << std::strerror(errno);
    return -1;
  }
  int rc;
  do {
    rc = limit_next_call(fd, deadline)
             ? connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
             : -1;
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    LOG_RECORD(Error) << "connect " << path << ": " << reason_of(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int send_request(int fd, const std::string& path, const char* request, double deadline) {
  std::size_t size = std::strlen(request);
  std::size_t sent = 0;
  while (sent < size) {
    if (!limit_next_call(fd, deadline)) {
      break;
    }
    // A daemon that has gone away must not kill the caller with SIGPIPE.
    ssize_t n = send(fd, request + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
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

int receive_reply(int fd, const std::string& path, std::string& reply, double deadline) {
  std::string text;
  char buf[65536];
  for (;;) {
    if (!limit_next_call(fd, deadline)) {
      LOG_RECORD(Error) << "read " << path << ": " << reason_of(errno);
      return kReadFailed;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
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
  double deadline = now_seconds() + kExchangeSeconds;
  int fd = connect_to(path, deadline);
  if (fd < 0) {
    return kNoSocket;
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
