#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>

#include "nm_posix.h"

namespace nm_posix {

namespace {

const int64_t kNanosPerSecond = 1000 * 1000 * 1000;
const int64_t kNanosPerMs = 1000 * 1000;

}  // namespace

// Expects nanos of 0 or more, since a negative remainder is no valid tv_nsec; nanos_left stops at
// 0 for this.
struct timespec timespec_of(int64_t nanos) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
  ts.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
  return ts;
}

int64_t monotonic_nanos() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

Deadline Deadline::none() { return Deadline(true, INT64_MAX); }

Deadline Deadline::after_nanos(int64_t nanos) { return Deadline(false, monotonic_nanos() + nanos); }

Deadline Deadline::after_ms(int64_t ms) { return after_nanos(ms * kNanosPerMs); }

int64_t Deadline::nanos_left() const {
  if (none_) {
    return INT64_MAX;
  }
  int64_t left = at_ - monotonic_nanos();
  return left > 0 ? left : 0;
}

bool Deadline::passed() const { return nanos_left() == 0; }

int Deadline::poll_ms() const {
  if (none_) {
    return -1;
  }
  // 1 ns gives 1 ms, and 1,500,000 ns give 2.
  int64_t ms = (nanos_left() + kNanosPerMs - 1) / kNanosPerMs;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void sleep_until(int64_t when) {
  struct timespec ts = timespec_of(when);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

bool wait_ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int64_t left = deadline.nanos_left();
    if (left == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    struct pollfd pfd = {fd, events, 0};
    struct timespec timeout = timespec_of(left);
    int rc = ppoll(&pfd, 1, deadline.is_none() ? nullptr : &timeout, nullptr);
    // Errors and hang-ups count as ready too, so the caller's next read or send reports them. A
    // result of 0 loops back to the clock.
    if (rc > 0) {
      return true;
    }
    if (rc < 0 && errno != EINTR) {
      return false;
    }
  }
}

}  // namespace nm_posix
