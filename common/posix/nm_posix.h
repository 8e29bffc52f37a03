// The POSIX idioms written once: a monotonic deadline, descriptor I/O,
// regular files opened without blocking, a file that follows its path,
// signal sets, a Unix socket's address and the one-connection call over a
// Unix socket. Nothing here logs or throws; failures come back with their
// errno.
#ifndef NM_POSIX_H
#define NM_POSIX_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace nm_posix {

// A point on the monotonic clock, or none (waits then never time out).
// Socket and poll timeouts may run late; the clock does not.
class Deadline {
 public:
  Deadline() : none_(true), at_(INT64_MAX) {}
  static Deadline none();
  static Deadline after_nanos(int64_t nanos);
  static Deadline after_ms(int64_t ms);

  bool is_none() const { return none_; }
  bool passed() const;
  // Nanoseconds left, 0 once passed; INT64_MAX with none.
  int64_t nanos_left() const;
  // Whole milliseconds left for poll(2), rounded up so that no wait ends
  // early: -1 with none, 0 once passed.
  int poll_ms() const;
  // The absolute time, for clock_nanosleep(2) with TIMER_ABSTIME and for
  // ordering deadlines (none is the latest).
  int64_t at_nanos() const { return at_; }

 private:
  Deadline(bool none, int64_t at) : none_(none), at_(at) {}
  bool none_;
  int64_t at_;
};

int64_t monotonic_nanos();

// nanos as a timespec, for ppoll(2) and clock_nanosleep(2).
struct timespec timespec_of(int64_t nanos);

// Sleeps until the monotonic time when (nanoseconds), signals or not.
void sleep_until(int64_t when);

// Waits until fd has one of events. False at the deadline (errno ETIMEDOUT)
// or when poll fails; a signal does not end the wait.
bool wait_ready(int fd, short events, const Deadline& deadline);

// Opens path for appending, created with mode when absent, and only when it
// is a regular file: without blocking, so that a FIFO cannot hold the caller,
// and judged by the open descriptor, so that what is judged is what is
// written. The descriptor, its status in *opened; -1 with errno from open(2),
// or ENXIO for anything but a regular file.
int open_regular_append(const char* path, mode_t mode, struct stat* opened);

// Opens path for reading, and only when it is a regular file: without
// blocking and judged by the open descriptor, as open_regular_append. The
// descriptor, its status in *opened; -1 with errno from open(2), or ENXIO
// for anything but a regular file.
int open_regular_read(const char* path, struct stat* opened);

// A descriptor opened as open_regular_append opens it, and which file it is
// (device and inode), so that its holder can tell when the path has come to
// name another file or none (a rotation moved, removed or replaced it) and
// open the path anew instead of writing on into a file nobody reads.
class PathFile {
 public:
  // Out of line, as are all its members: kept out of the exports of the
  // libraries that hold one.
  PathFile();
  ~PathFile();
  PathFile(const PathFile&) = delete;
  PathFile& operator=(const PathFile&) = delete;

  // Closes the file held, then opens path as open_regular_append does;
  // false with the errno it leaves.
  bool open(const char* path, mode_t mode);
  void close();
  bool is_open() const;
  int fd() const;
  // Whether at_path, the status of some path, is of the file held.
  bool holds(const struct stat& at_path) const;
  // Whether path names the file held right now.
  bool is_at(const char* path) const;

 private:
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Each of the signals added to, or taken from, *set.
void add_signals(sigset_t* set, const int* signals, size_t count);
void remove_signals(sigset_t* set, const int* signals, size_t count);
template <size_t N>
void add_signals(sigset_t* set, const int (&signals)[N]) {
  add_signals(set, signals, N);
}
template <size_t N>
void remove_signals(sigset_t* set, const int (&signals)[N]) {
  remove_signals(set, signals, N);
}

// close(2) that leaves errno as the failure before it set it.
void close_keeping_errno(int fd);

// An exclusive flock(2) on fd, waited for however long another holder keeps
// it, again after a signal. False with errno when it cannot be taken.
bool lock_exclusive(int fd);

// Writes all of text to a blocking descriptor (a pipe may take it in
// pieces), again after a signal. The bytes written: fewer than length when a
// write failed (errno says why) or wrote nothing.
size_t write_all(int fd, const void* text, size_t length);

// A heap buffer for what is read, wiped whenever it is given up: a reply may
// carry a secret. It keeps one byte beyond its contents for a terminator.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  char* data() const { return data_; }
  size_t size() const { return size_; }
  // The contents, zero-terminated, now the caller's to wipe and free(3);
  // nullptr when there is no memory for them. The buffer is empty after.
  char* release();

 private:
  friend bool read_to_end(int fd, Buffer& into, size_t max, const Deadline& deadline);
  bool reserve(size_t room, size_t max);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Frees what may hold a secret, wiping it first; nothing with nullptr.
void wipe_free(char* data, size_t size);

// Reads fd until its end, at most max bytes, waiting within the deadline
// when it would block and again after a signal. False when a read or wait
// fails (ETIMEDOUT at the deadline), when more than max bytes come
// (EMSGSIZE) or when memory runs out (ENOMEM).
bool read_to_end(int fd, Buffer& into, size_t max, const Deadline& deadline);

// Sends every byte of the pieces over a non-blocking socket within the
// deadline; a peer that has gone away raises no SIGPIPE. False with errno.
bool send_all(int fd, iovec* pieces, int count, const Deadline& deadline);

// The address of the Unix socket at path, the rest of it zero; false
// (ENAMETOOLONG) when path and its terminating zero byte do not fit.
bool unix_address(const char* path, sockaddr_un* address);

// The one-connection call: connect to a listening Unix socket, send the
// request, shut down writing and read the reply until the peer closes, all
// within one deadline. A listen queue that is full refuses a connect that
// does not block and offers nothing to wait on, so the connect is tried
// again, at growing intervals, until the deadline.
// The steps in the order taken, kDone after the last.
enum class CallStep { kSocket, kConnect, kSend, kReceive, kDone };

struct CallOutcome {
  CallStep failed_at;  // kDone when the call succeeded
  int error;           // the errno of the failure; ETIMEDOUT at the deadline
  bool timed_out;      // the deadline came first
};

struct UnixCall {
  sockaddr_un address;
  iovec* request;  // the pieces are advanced as they are sent
  int request_pieces;
  bool read_reply;   // false: done once the request is sent
  size_t max_reply;  // a longer reply fails with EMSGSIZE
  Deadline deadline;
};

CallOutcome call_unix(UnixCall& call, Buffer& reply);

}  // namespace nm_posix

#endif
