// The shared POSIX layer against real descriptors: pipes with a small
// capacity, socket pairs, and listening Unix sockets that answer, never
// answer or never accept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nm_posix.h"
#include "nm_test_support.h"

namespace {

using nm_posix::Buffer;
using nm_posix::CallOutcome;
using nm_posix::CallStep;
using nm_posix::Deadline;

const int64_t kNanosPerMs = 1000 * 1000;

std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// Reads fd to its end in small, slow pieces, so that the writer sees short
// writes.
std::string drain_slowly(int fd) {
  std::string text;
  char buf[1000];
  for (int round = 0;; ++round) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      usleep(200);
      continue;
    }
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (round % 64 == 0) usleep(500);
  }
  return text;
}

class PosixTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { signal(SIGPIPE, previous_); }

 private:
  sighandler_t previous_ = SIG_DFL;
};

TEST_F(PosixTest, DeadlineReportsWhatIsLeft) {
  struct Case {
    const char* name;
    Deadline deadline;
    bool passed;
    int min_ms;
    int max_ms;
  };
  const Case cases[] = {
      {"none", Deadline::none(), false, -1, -1},
      {"now", Deadline::after_ms(0), true, 0, 0},
      {"in the past", Deadline::after_ms(-50), true, 0, 0},
      {"a minute ahead", Deadline::after_ms(60000), false, 59000, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.deadline.passed(), c.passed);
    EXPECT_GE(c.deadline.poll_ms(), c.min_ms);
    EXPECT_LE(c.deadline.poll_ms(), c.max_ms);
    EXPECT_EQ(c.deadline.is_none(), c.min_ms < 0);
  }
}

TEST_F(PosixTest, TimespecOfSplitsNanosIntoSecondsAndTheRest) {
  struct Case {
    int64_t nanos;
    time_t seconds;
    long rest;
  };
  const Case cases[] = {{0, 0, 0},
                        {999999999, 0, 999999999},
                        {1000000000, 1, 0},
                        {1500000000, 1, 500000000},
                        {int64_t{86400} * 1000000000 + 7, 86400, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    const struct timespec ts = nm_posix::timespec_of(c.nanos);
    EXPECT_EQ(ts.tv_sec, c.seconds);
    EXPECT_EQ(ts.tv_nsec, c.rest);
  }
}

TEST_F(PosixTest, DeadlineExpiresOnTheMonotonicClock) {
  Deadline deadline = Deadline::after_ms(40);
  EXPECT_FALSE(deadline.passed());
  EXPECT_GT(deadline.nanos_left(), 0);
  nm_posix::sleep_until(deadline.at_nanos());
  EXPECT_TRUE(deadline.passed());
  EXPECT_EQ(deadline.nanos_left(), 0);
  EXPECT_EQ(deadline.poll_ms(), 0);
  // Rounded up, so that a wait of poll_ms() never ends before the deadline.
  EXPECT_EQ(Deadline::after_nanos(kNanosPerMs / 2 + 60 * 1000 * kNanosPerMs).poll_ms(), 60001);
}

TEST_F(PosixTest, WaitReadyEndsAtTheDeadlineOrWhenReady) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int64_t start = nm_posix::monotonic_nanos();
  errno = 0;
  EXPECT_FALSE(nm_posix::wait_ready(fds[0], POLLIN, Deadline::after_ms(60)));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(nm_posix::monotonic_nanos() - start, 60 * kNanosPerMs);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(nm_posix::wait_ready(fds[0], POLLIN, Deadline::after_ms(60)));
  EXPECT_TRUE(nm_posix::wait_ready(fds[0], POLLIN, Deadline::none()));
  close(fds[0]);
  close(fds[1]);
}

TEST_F(PosixTest, CloseKeepsErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (int fd : {fds[0], fds[1], -1}) {
    errno = ENOSPC;
    nm_posix::close_keeping_errno(fd);
    EXPECT_EQ(errno, ENOSPC) << "fd " << fd;
  }
  // Really closed: the descriptor is free again.
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
}

void note_signal(int) {}

// A second holder waits for the first to let go, through signals that cut
// its flock(2) short; no descriptor, no lock.
TEST_F(PosixTest, LockExclusiveWaitsForTheHolderThroughSignals) {
  nm_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string lock = dir / "lock", held = dir / "held", waiting = dir / "waiting",
                    released = dir / "released";
  nm_test::write_file(lock, "");
  pid_t holder = nm_test::fork_child([&] {
    int fd = open(lock.c_str(), O_RDWR);
    if (fd < 0 || !nm_posix::lock_exclusive(fd)) return 1;
    nm_test::write_file(held, "");
    if (!nm_test::wait_until([&] { return nm_test::exists(released); })) return 2;
    return 0;
  });
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(nm_test::wait_for(held));
  pid_t waiter = nm_test::fork_child([&] {
    struct sigaction cut;
    memset(&cut, 0, sizeof cut);
    cut.sa_handler = note_signal;  // no SA_RESTART: flock fails with EINTR
    sigaction(SIGUSR1, &cut, nullptr);
    int fd = open(lock.c_str(), O_RDWR);
    nm_test::write_file(waiting, "");
    if (fd < 0 || !nm_posix::lock_exclusive(fd)) return 1;
    return nm_test::exists(released) ? 0 : 3;
  });
  ASSERT_GT(waiter, 0);
  ASSERT_TRUE(nm_test::wait_for(waiting));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(kill(waiter, SIGUSR1), 0);
    usleep(5000);
  }
  EXPECT_EQ(waitpid(waiter, nullptr, WNOHANG), 0) << "the waiter did not wait";
  nm_test::write_file(released, "");
  EXPECT_EQ(nm_test::wait_exit_status(holder), 0);
  EXPECT_EQ(nm_test::wait_exit_status(waiter), 0);
  errno = 0;
  EXPECT_FALSE(nm_posix::lock_exclusive(-1));
  EXPECT_EQ(errno, EBADF);
}

// Only a regular file is opened, for reading or for appending; a FIFO (that
// nobody writes), a device, a folder or a socket at the path is refused
// without blocking.
TEST_F(PosixTest, OpenRegularTakesOnlyARegularFile) {
  nm_test::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  const int socket_fd = nm_test::bind_unix(dir / "socket", -1);
  ASSERT_GE(socket_fd, 0);
  nm_test::write_file(dir / "existing", "kept\n");
  enum class Open { kRead, kAppend };
  struct Case {
    Open open;
    std::string path;
    int error;  // 0: opened
  };
  // The reads come first: they find the file as it was made.
  const Case cases[] = {
      {Open::kRead, dir / "existing", 0},        {Open::kRead, dir / "fifo", ENXIO},
      {Open::kRead, "/dev/null", ENXIO},         {Open::kRead, dir / "folder", ENXIO},
      {Open::kRead, dir / "socket", ENXIO},      {Open::kRead, dir / "none", ENOENT},
      {Open::kAppend, dir / "new", 0},           {Open::kAppend, dir / "existing", 0},
      {Open::kAppend, dir / "fifo", ENXIO},      {Open::kAppend, "/dev/null", ENXIO},
      {Open::kAppend, dir / "folder", EISDIR},   {Open::kAppend, dir / "socket", ENXIO},
      {Open::kAppend, dir / "none/file", ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE((c.open == Open::kRead ? "read " : "append ") + c.path);
    struct stat opened;
    errno = 0;
    int fd = c.open == Open::kRead ? nm_posix::open_regular_read(c.path.c_str(), &opened)
                                   : nm_posix::open_regular_append(c.path.c_str(), 0600, &opened);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(S_ISREG(opened.st_mode));
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    if (c.open == Open::kRead) {
      Buffer text;
      EXPECT_TRUE(nm_posix::read_to_end(fd, text, 100, Deadline::none()));
      EXPECT_EQ(std::string(text.data(), text.size()), "kept\n");
    } else {
      EXPECT_EQ(nm_posix::write_all(fd, "added\n", 6), 6u);
    }
    close(fd);
  }
  close(socket_fd);
  EXPECT_EQ(nm_test::read_file(dir / "existing"), "kept\nadded\n");
  EXPECT_EQ(nm_test::read_file(dir / "new"), "added\n");
}

// Every signal of a list goes in or out, and no other.
TEST_F(PosixTest, SignalListsAreAddedAndRemovedWhole) {
  const int kGroup[] = {SIGINT, SIGHUP, SIGCHLD};
  sigset_t set;
  sigemptyset(&set);
  nm_posix::add_signals(&set, kGroup);
  sigset_t full;
  sigfillset(&full);
  nm_posix::remove_signals(&full, kGroup);
  // The standard signals: the C library keeps a few real-time ones to itself.
  for (int sig = 1; sig < 32; ++sig) {
    SCOPED_TRACE(sig);
    const bool listed = sig == SIGINT || sig == SIGHUP || sig == SIGCHLD;
    EXPECT_EQ(sigismember(&set, sig) == 1, listed);
    EXPECT_EQ(sigismember(&full, sig) == 1, !listed);
  }
}

// A held file knows whether its path still names it, whatever a rotation
// did to the path; opened again, it writes to what the path names now.
TEST_F(PosixTest, PathFileFollowsWhatThePathNames) {
  struct Case {
    const char* what;
    void (*change)(const std::string& path);
    bool still_at;
  };
  const Case cases[] = {
      {"left alone", [](const std::string&) {}, true},
      {"written by another",
       [](const std::string& path) { std::ofstream(path, std::ios::app) << "other\n"; }, true},
      {"moved away",
       [](const std::string& path) { ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0); },
       false},
      {"removed", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }, false},
      {"replaced",
       [](const std::string& path) {
         std::ofstream(path + ".new") << "fresh\n";
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nm_test::TempDir dir;
    const std::string path = dir / "log";
    nm_posix::PathFile file;
    EXPECT_FALSE(file.is_at(path.c_str()));
    ASSERT_TRUE(file.open(path.c_str(), 0600));
    ASSERT_TRUE(file.is_open());
    ASSERT_EQ(nm_posix::write_all(file.fd(), "first\n", 6), 6u);
    c.change(path);
    EXPECT_EQ(file.is_at(path.c_str()), c.still_at);
    struct stat at_path;
    if (stat(path.c_str(), &at_path) == 0) {
      EXPECT_EQ(file.holds(at_path), c.still_at);
    }
    struct stat moved;
    if (stat((path + ".1").c_str(), &moved) == 0) {
      EXPECT_TRUE(file.holds(moved));
    }
    if (c.still_at) {
      continue;
    }
    const std::string before = nm_test::read_file(path);
    ASSERT_TRUE(file.open(path.c_str(), 0600));
    EXPECT_TRUE(file.is_at(path.c_str()));
    ASSERT_EQ(nm_posix::write_all(file.fd(), "second\n", 7), 7u);
    EXPECT_EQ(nm_test::read_file(path), before + "second\n");
  }
}

// What takes the path may be no regular file: the open fails with the
// file held closed, and one held is never taken for the file at the path.
TEST_F(PosixTest, PathFileRefusesWhatIsNoRegularFile) {
  nm_test::TempDir dir;
  const std::string path = dir / "log";
  nm_posix::PathFile file;
  ASSERT_TRUE(file.open(path.c_str(), 0600));
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(file.is_at(path.c_str()));
  errno = 0;
  EXPECT_FALSE(file.open(path.c_str(), 0600));
  EXPECT_EQ(errno, ENXIO);
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.fd(), -1);
  struct stat fifo;
  ASSERT_EQ(stat(path.c_str(), &fifo), 0);
  EXPECT_FALSE(file.holds(fifo));
  EXPECT_FALSE(file.is_at(path.c_str()));
}

// A timer's signal, caught without SA_RESTART, cuts the writes into a
// slowly drained pipe of one page short, or fails them with EINTR.
class InterruptingTimer {
 public:
  InterruptingTimer() {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigaction(SIGALRM, &action, &previous_);
    struct itimerval every_ms = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
  }
  ~InterruptingTimer() {
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ = {};
};

TEST_F(PosixTest, WriteAllGoesOnAfterShortWrites) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{4097}, size_t{1024 * 1024 + 3}}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    std::string text = pattern(size);
    std::string received;
    std::thread reader([&] { received = drain_slowly(fds[0]); });
    {
      InterruptingTimer timer;
      EXPECT_EQ(nm_posix::write_all(fds[1], text.data(), text.size()), size);
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received, text);
  }
}

TEST_F(PosixTest, WriteAllCountsWhatWentBeforeAFailure) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(nm_posix::write_all(fds[1], "lost", 4), 0u);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

// What the peer of a socket pair sends, then closes, read within max.
TEST_F(PosixTest, ReadToEndKeepsItsBound) {
  const size_t max = 10000;
  struct Case {
    size_t size;
    bool fits;
  };
  const Case cases[] = {{0, true},        {1, true},        {max - 1, true},
                        {max, true},      {max + 1, false}, {3 * max, false},
                        {1 << 20, false}, {4096, true},     {4097, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    std::string text = pattern(c.size);
    std::thread writer([&] {
      int flags = fcntl(fds[1], F_GETFL);
      fcntl(fds[1], F_SETFL, flags & ~O_NONBLOCK);
      nm_posix::write_all(fds[1], text.data(), text.size());
      close(fds[1]);
    });
    Buffer buffer;
    errno = 0;
    bool read = nm_posix::read_to_end(fds[0], buffer, max, Deadline::after_ms(10000));
    int error = errno;
    close(fds[0]);
    writer.join();
    EXPECT_EQ(read, c.fits);
    if (c.fits) {
      EXPECT_EQ(std::string(buffer.data() == nullptr ? "" : buffer.data(), buffer.size()), text);
      char* released = buffer.release();
      ASSERT_NE(released, nullptr);
      EXPECT_EQ(std::strlen(released), c.size);
      nm_posix::wipe_free(released, c.size + 1);
    } else {
      EXPECT_EQ(error, EMSGSIZE);
      // Never more than one byte past the bound is taken.
      EXPECT_EQ(buffer.size(), max + 1);
    }
  }
}

TEST_F(PosixTest, ReadToEndTimesOutOnASilentPeer) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  ASSERT_EQ(write(fds[1], "part", 4), 4);
  Buffer buffer;
  int64_t start = nm_posix::monotonic_nanos();
  errno = 0;
  EXPECT_FALSE(nm_posix::read_to_end(fds[0], buffer, 100, Deadline::after_ms(80)));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(nm_posix::monotonic_nanos() - start, 80 * kNanosPerMs);
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), "part");
  close(fds[0]);
  close(fds[1]);
}

TEST_F(PosixTest, SendAllSendsEveryPieceThroughAFullSocket) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string first = pattern(300000), second = "\n", third = pattern(700001);
  iovec pieces[3] = {{&first[0], first.size()}, {&second[0], 1}, {&third[0], third.size()}};
  std::string received;
  std::thread reader([&] { received = drain_slowly(fds[1]); });
  EXPECT_TRUE(nm_posix::send_all(fds[0], pieces, 3, Deadline::after_ms(20000)));
  close(fds[0]);
  reader.join();
  close(fds[1]);
  EXPECT_EQ(received, first + second + third);
}

TEST_F(PosixTest, SendAllTimesOutOnAPeerThatNeverReads) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::string text = pattern(8 << 20);
  iovec piece = {&text[0], text.size()};
  errno = 0;
  EXPECT_FALSE(nm_posix::send_all(fds[0], &piece, 1, Deadline::after_ms(80)));
  EXPECT_EQ(errno, ETIMEDOUT);
  close(fds[1]);
  // A peer gone: EPIPE, not SIGPIPE (which would end this test with a signal
  // were it not ignored, so it is taken back to its default here).
  signal(SIGPIPE, SIG_DFL);
  errno = 0;
  EXPECT_FALSE(nm_posix::send_all(fds[0], &piece, 1, Deadline::after_ms(80)));
  EXPECT_EQ(errno, EPIPE);
  close(fds[0]);
}

// A path that fits with its terminating zero byte is the whole address, the
// rest of it zero; a longer one is refused.
TEST_F(PosixTest, UnixAddressTakesAPathThatFitsWithItsTerminator) {
  sockaddr_un address;
  const std::string longest(sizeof address.sun_path - 1, 'a');
  ASSERT_TRUE(nm_posix::unix_address(longest.c_str(), &address));
  EXPECT_EQ(address.sun_family, AF_UNIX);
  EXPECT_EQ(std::string(address.sun_path, sizeof address.sun_path), longest + '\0');
  errno = 0;
  EXPECT_FALSE(nm_posix::unix_address((longest + "a").c_str(), &address));
  EXPECT_EQ(errno, ENAMETOOLONG);
  ASSERT_TRUE(nm_posix::unix_address("/s", &address));
  EXPECT_EQ(std::string(address.sun_path, sizeof address.sun_path),
            "/s" + std::string(sizeof address.sun_path - 2, '\0'))
      << "nothing of an earlier address is left";
}

// A listening socket in a folder of its own.
class Listener {
 public:
  explicit Listener(int backlog) {
    const std::string path = dir_ / "s.sock";
    fd_ = nm_test::bind_unix(path, backlog);
    if (fd_ < 0 || !nm_posix::unix_address(path.c_str(), &address_)) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
  }
  ~Listener() { close(fd_); }
  int fd() const { return fd_; }
  const sockaddr_un& address() const { return address_; }

 private:
  nm_test::TempDir dir_;
  sockaddr_un address_{};
  int fd_ = -1;
};

CallOutcome call(const sockaddr_un& address, const std::string& request, bool read_reply,
                 Deadline deadline, Buffer& reply) {
  std::string copy = request;
  iovec pieces[2] = {{&copy[0], copy.size() / 2},
                     {&copy[copy.size() / 2], copy.size() - copy.size() / 2}};
  nm_posix::UnixCall unix_call{address, pieces, 2, read_reply, 1 << 20, deadline};
  return nm_posix::call_unix(unix_call, reply);
}

// The peer reads the request to its end (so the call must have shut down
// its writing) and answers with it twice.
TEST_F(PosixTest, CallUnixExchangesOneRequestAndReply) {
  for (size_t size : {size_t{1}, size_t{5000}, size_t{300000}}) {
    SCOPED_TRACE(size);
    Listener listener(4);
    std::string request = pattern(size);
    std::thread peer([&] {
      int fd = accept(listener.fd(), nullptr, nullptr);
      std::string got = drain_slowly(fd);
      std::string answer = got + got;
      nm_posix::write_all(fd, answer.data(), answer.size());
      close(fd);
    });
    Buffer reply;
    CallOutcome outcome = call(listener.address(), request, true, Deadline::after_ms(20000), reply);
    peer.join();
    EXPECT_EQ(outcome.failed_at, CallStep::kDone);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(std::string(reply.data(), reply.size()), request + request);
  }
}

TEST_F(PosixTest, CallUnixReportsTheStepThatFailed) {
  nm_test::TempDir dir;
  sockaddr_un missing;
  ASSERT_TRUE(nm_posix::unix_address((dir / "absent.sock").c_str(), &missing));
  Buffer reply;
  CallOutcome outcome = call(missing, "ping", true, Deadline::after_ms(1000), reply);
  EXPECT_EQ(outcome.failed_at, CallStep::kConnect);
  EXPECT_EQ(outcome.error, ENOENT);
  EXPECT_FALSE(outcome.timed_out);

  // A reply over the bound.
  Listener listener(4);
  std::thread peer([&] {
    int fd = accept(listener.fd(), nullptr, nullptr);
    drain_slowly(fd);
    std::string answer = pattern((1 << 20) + 1);
    nm_posix::write_all(fd, answer.data(), answer.size());
    close(fd);
  });
  outcome = call(listener.address(), "ping", true, Deadline::after_ms(20000), reply);
  peer.join();
  EXPECT_EQ(outcome.failed_at, CallStep::kReceive);
  EXPECT_EQ(outcome.error, EMSGSIZE);
  EXPECT_FALSE(outcome.timed_out);
}

// Accepted into the listen queue but never answered: the read times out.
TEST_F(PosixTest, CallUnixTimesOutOnAPeerThatNeverAnswers) {
  Listener listener(4);
  Buffer reply;
  int64_t start = nm_posix::monotonic_nanos();
  CallOutcome outcome = call(listener.address(), "ping", true, Deadline::after_ms(100), reply);
  EXPECT_EQ(outcome.failed_at, CallStep::kReceive);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.error, ETIMEDOUT);
  EXPECT_GE(nm_posix::monotonic_nanos() - start, 100 * kNanosPerMs);
  // Without a reply to wait for, the call is done once the request is in.
  outcome = call(listener.address(), "ping", false, Deadline::after_ms(100), reply);
  EXPECT_EQ(outcome.failed_at, CallStep::kDone);
}

// A full listen queue refuses the connect until the deadline, and frees up
// for a connect tried again before it.
TEST_F(PosixTest, CallUnixRetriesAFullListenQueueUntilTheDeadline) {
  Listener listener(0);
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&listener.address()),
                sizeof listener.address()) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());
  Buffer reply;
  int64_t start = nm_posix::monotonic_nanos();
  CallOutcome outcome = call(listener.address(), "ping", false, Deadline::after_ms(100), reply);
  EXPECT_EQ(outcome.failed_at, CallStep::kConnect);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_GE(nm_posix::monotonic_nanos() - start, 100 * kNanosPerMs);

  std::thread freer([&] {
    usleep(50 * 1000);
    close(accept(listener.fd(), nullptr, nullptr));
  });
  outcome = call(listener.address(), "ping", false, Deadline::after_ms(10000), reply);
  freer.join();
  EXPECT_EQ(outcome.failed_at, CallStep::kDone);
  for (int fd : queued) close(fd);
}

}  // namespace
