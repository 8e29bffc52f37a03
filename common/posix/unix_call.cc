#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nm_posix.h"

namespace nm_posix {

namespace {

const int64_t kFirstRetryNanos = 1000 * 1000;
const int64_t kLastRetryNanos = 32 * 1000 * 1000;

CallOutcome failed(CallStep step) {
  int error = errno;
  return CallOutcome{step, error, error == ETIMEDOUT};
}

bool connect_within(int fd, const sockaddr_un& address, const Deadline& deadline) {
  // Pauses run 1, 2, 4, 8, 16, 32 ms and then stay at 32.
  for (int64_t pause = kFirstRetryNanos;; pause = std::min(2 * pause, kLastRetryNanos)) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    // On a non-blocking Unix socket EAGAIN means the listener's queue is full, which may pass;
    // other errors end the attempt.
    if (errno != EAGAIN) {
      return false;
    }
    int64_t now = monotonic_nanos();
    if (!deadline.is_none() && now >= deadline.at_nanos()) {
      errno = ETIMEDOUT;
      return false;
    }
    sleep_until(deadline.is_none() ? now + pause : std::min(now + pause, deadline.at_nanos()));
  }
}

CallOutcome exchange(int fd, UnixCall& call, Buffer& reply) {
  if (!connect_within(fd, call.address, call.deadline)) {
    return failed(CallStep::kConnect);
  }
  if (!send_all(fd, call.request, call.request_pieces, call.deadline) ||
      shutdown(fd, SHUT_WR) != 0) {
    return failed(CallStep::kSend);
  }
  if (call.read_reply && !read_to_end(fd, reply, call.max_reply, call.deadline)) {
    return failed(CallStep::kReceive);
  }
  return CallOutcome{CallStep::kDone, 0, false};
}

}  // namespace

bool unix_address(const char* path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  size_t length = strlen(path);
  if (length >= sizeof address->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(address->sun_path, path, length);
  return true;
}

CallOutcome call_unix(UnixCall& call, Buffer& reply) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return failed(CallStep::kSocket);
  }
  // The outcome already holds errno, so close cannot disturb it.
  CallOutcome outcome = exchange(fd, call, reply);
  close(fd);
  return outcome;
}

}  // namespace nm_posix
