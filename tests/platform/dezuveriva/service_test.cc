// The reference service as a program: its hash mode, its signals, its
// socket (bound by itself or handed over as systemd does), its files under
// rotation, a full disk and wrong kinds of file, and the size of a request.
#include <corbel.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nm_test_support.h"

// Runs the service binary in child processes and judges it from outside: by exit status, standard
// error, replies on its Unix socket, the files it leaves and /proc. Each fixture test has its own
// temporary folder for the socket, the records and the accounts, which SetUp seeds with one
// account. A test usually gets its process from start, sends requests with call, and ends it with
// stop, which also takes the pid off the list that TearDown kills. ActivatedService forks its own
// children around a socket that the test holds; their pids are not on that list, so the tests
// using it must end them.
extern char** environ;

namespace {

using nm_test::read_file;
using nm_test::TempDir;
using nm_test::write_file;

const size_t kMiB = 1024 * 1024;
// The pw member is the encoded form of the password named at the end of the line. SetUp's account
// has the first one, so kRight is answered with error 0 and kWrong with error 2, until a test
// changes the accounts file.
const char kRight[] = "{\"user_name\":\"alice\",\"pw\":\"b3BlbiBzZXNhbWU=\"}";  // open sesame
const char kWrong[] = "{\"user_name\":\"alice\",\"pw\":\"d3Jvbmc=\"}";          // wrong

// How long a test waits for what must come soon.
constexpr std::chrono::seconds kWait{10};

bool eventually(const std::function<bool()>& done) { return nm_test::wait_until(done, kWait); }

// The exit status of pid within seconds: -1 for a signal, -2 when it is
// still running (it is then killed).
int exit_within(pid_t pid, int seconds) {
  // WNOHANG makes waitpid return 0 while the child runs and its pid once it has ended. On a
  // timeout the blocking waitpid after SIGKILL collects the child, so no zombie is left. Either
  // way the pid has been reaped on return and must not be signalled or waited for again.
  int status = 0;
  bool ended = nm_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                   std::chrono::seconds(seconds));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// argv with standard input from in_path and standard error to err_path;
// in_child runs between fork and exec.
pid_t spawn(const std::vector<std::string>& argv, const std::string& err_path,
            const std::function<void()>& in_child = {}, const std::string& in_path = "/dev/null",
            const std::string& out_path = "/dev/null") {
  std::vector<char*> args = nm_test::c_strings(argv);
  return nm_test::fork_child([&] {
    // The death signal stays set across execv, so a test run that dies midway leaves no service
    // behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = open(in_path.c_str(), O_RDONLY);
    // Standard output is truncated at each spawn but standard error is appended to, so the
    // messages of several starts add up in one file. A test that compares the whole text for one
    // run must remove the file first.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      return 126;
    }
    // Runs last before execv, which keeps the CPU affinity, resource limits and ignored signals
    // set here. That is how a test hands them to the service.
    if (in_child) {
      in_child();
    }
    execv(args[0], args.data());
    return 127;
  });
}

// Connects and hangs up without sending anything. It proves that something listens on the path,
// not that it answers requests.
bool connects(const std::string& path) {
  int fd = nm_test::connect_unix(path);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// One call by hand: the method line and request as given, the reply read to
// the end; "" when the call failed.
std::string raw_call(const std::string& path, const std::string& bytes) {
  int fd = nm_test::connect_unix(path);
  if (fd < 0) return "";
  // Bounds each send and read, so a service that hangs shows up as an empty or cut reply instead
  // of blocking the test for good.
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // A service that answers before the end stops reading: the rest may fail.
  for (size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<size_t>(n);
  }
  // Nothing in the bytes says how long the request is; closing the sending side marks its end,
  // while the reply can still be read.
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// Gives 0 when nothing is at the path. Comparing the number before and after tells whether a path
// still names the same socket or another one has been put there under the same name.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    socket_ = dir_ / "DEZUVERIva.sock";
    records_ = dir_ / "records";
    accounts_ = dir_ / "accounts";
    write_file(accounts_, "alice:" + hash("open sesame") + "\n");
  }

  // Only services that a test did not stop are still listed here, as when a failed ASSERT left the
  // test early.
  void TearDown() override {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  std::string hash(const std::string& password) {
    std::string h = nm_test::reference_hash(DEZUVERIVA, password);
    EXPECT_NE(h, "");
    return h;
  }

  std::vector<std::string> args() const {
    std::vector<std::string> argv = {DEZUVERIVA, "-a", accounts_,  "-l",
                                     records_,   "-d", dir_.path()};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    return argv;
  }

  // The service started by hand, once it answers; -1 when it did not.
  pid_t start(const std::function<void()>& in_child = {}) {
    // The pid is listed before the wait, so TearDown also ends a service that never answers. The
    // wait finishes early when the child exits, which saves the full 10 s on a failed start;
    // connects is then asked again to tell the two outcomes apart.
    pid_t pid = spawn(args(), err_, in_child);
    pids_.push_back(pid);
    if (!eventually([&] { return connects(socket_) || waitpid(pid, nullptr, WNOHANG) == pid; })) {
      return -1;
    }
    return connects(socket_) ? pid : -1;
  }

  // The 40 s exceed the 30 s for which a stalled caller may hold a connection. The pid is taken
  // off the list whatever the result, because exit_within has reaped it and the number may soon
  // belong to another process.
  int stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = exit_within(pid, 40);
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
    return status;
  }

  std::string call(const std::string& method, const std::string& request) {
    return raw_call(socket_, method + "\n" + request);
  }

  std::string errors() const { return read_file(err_); }

  // Must be declared before err_, whose initializer uses it: members are initialized in the order
  // of their declaration.
  TempDir dir_{"dezuveriva-test"};
  std::string socket_, records_, accounts_;
  std::string err_ = dir_ / "service.err";
  std::vector<pid_t> pids_;
  std::vector<std::string> extra_args_;  // after those of every start
};

TEST_F(ServiceTest, HashModeRefusesAMissingOrEmptyPassword) {
  struct Case {
    const char* input;
    int status;
    const char* message;
  };
  // Only the first line counts as the password: an empty one is refused even when a second line
  // follows, and a last line without a line end is accepted.
  const Case cases[] = {
      {"", 1, "dezuveriva: no password on standard input\n"},
      {"\n", 1, "dezuveriva: no password on standard input\n"},
      {"\nsecond line\n", 1, "dezuveriva: no password on standard input\n"},
      {"x\n", 0, ""},
      {"no line end", 0, ""},
  };
  for (const Case& c : cases) {
    write_file(dir_ / "in", c.input);
    unlink((dir_ / "err").c_str());
    pid_t pid = spawn({DEZUVERIVA, "-p"}, dir_ / "err", {}, dir_ / "in", dir_ / "out");
    EXPECT_EQ(exit_within(pid, 10), c.status) << c.input;
    EXPECT_EQ(read_file(dir_ / "err"), c.message) << c.input;
    std::string out = read_file(dir_ / "out");
    if (c.status == 0) {
      // The prefix that crypt gives to SHA-512 hashes.
      EXPECT_EQ(out.substr(0, 3), "$6$") << c.input;
    } else {
      EXPECT_EQ(out, "") << c.input;
    }
  }
}

// The threads of a process: its own and every one it started.
size_t thread_count(pid_t pid) {
  // The kernel keeps one entry per thread in this folder, named by its number, so skipping names
  // that begin with a dot leaves just the threads. A process that is gone counts as 0.
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return 0;
  size_t n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

// The threads a process has beside its own: none natively, the emulator's
// under qemu-user. Read from this test process while it has one thread.
size_t emulator_threads() { return thread_count(getpid()) - 1; }

// The first count CPUs of this process's affinity mask; empty when it has
// fewer.
cpu_set_t first_cpus(int count) {
  cpu_set_t own, some;
  CPU_ZERO(&some);
  if (sched_getaffinity(0, sizeof own, &own) != 0) return some;
  // The CPU numbers in a mask need not start at 0 or be adjacent. With CPUs 2, 3 and 6 allowed, a
  // count of 2 gives 2 and 3, while a count of 4 falls short and gives the empty set.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &own)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  }
  return CPU_COUNT(&some) == count ? some : cpu_set_t{};
}

TEST_F(ServiceTest, TheWorkersAreOneForEachCpuItMayRunOnUnlessWSaysHowMany) {
  cpu_set_t own;
  const size_t beside = emulator_threads();
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  const int all = CPU_COUNT(&own);
  struct Case {
    int cpus;  // of the test's own; 0 for all of them
    std::vector<std::string> args;
    int workers;
  };
  std::vector<Case> cases = {
      {1, {}, 1},
      {0, {}, all},
      {1, {"-w", "3"}, 3},
      {0, {"-w", "1"}, 1},
  };
  // On a single CPU first_cpus(2) would return an empty set and fail the ASSERT on the mask below,
  // so this case is added only where it can run.
  if (all >= 2) cases.push_back({2, {}, 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, " + ::testing::PrintToString(c.args));
    const cpu_set_t mask = c.cpus == 0 ? own : first_cpus(c.cpus);
    ASSERT_EQ(CPU_COUNT(&mask), c.cpus == 0 ? all : c.cpus);
    extra_args_ = c.args;
    // The mask is set in the child alone; the test process keeps its own, from which the following
    // cases take theirs.
    pid_t pid = start([&mask] { sched_setaffinity(0, sizeof mask, &mask); });
    ASSERT_GT(pid, 0) << errors();
    // Answered by a worker: every one of them was started before the loop.
    EXPECT_EQ(call("VerifyUserAcct", kRight), "{\"error\":0}");
    // One thread runs the loop and the rest are workers: with -w 3 and no emulator threads, 3 + 1
    // + 0 = 4.
    EXPECT_EQ(thread_count(pid), static_cast<size_t>(c.workers) + 1 + beside)
        << "the loop's and the workers'";
    EXPECT_EQ(stop(pid), 0);
  }
}

TEST_F(ServiceTest, AWorkerCountThatIsNoWholeNumberFromOneTo1024IsBadUsage) {
  const size_t beside = emulator_threads();
  const std::string usage =
      "usage: dezuveriva -a ACCOUNTS -l RECORDS [-d BUS_DIR] [-n SERVICE] [-w WORKERS] [-v]\n"
      "       dezuveriva -r CONF -l RECORDS [-d BUS_DIR] [-n SERVICE] [-w WORKERS] [-v]\n"
      "       dezuveriva -p\n";
  // Values just outside the range at both ends, an empty one, words, trailing text, and one too
  // large for a 64-bit integer. The leading space and plus sign are there because strtol and its
  // kin would accept them.
  for (const char* value :
       {"0", "-1", "1025", "", "two", "2x", " 2", "+2", "99999999999999999999"}) {
    SCOPED_TRACE(std::string("-w '") + value + "'");
    std::vector<std::string> argv = args();
    argv.insert(argv.end(), {"-w", value});
    nm_test::Outcome outcome = nm_test::run(argv, {});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, usage);
    EXPECT_FALSE(nm_test::exists(socket_));
  }
  // The upper bound itself is accepted: 1024 workers and the loop's thread make 1025.
  extra_args_ = {"-w", "1024"};
  pid_t pid = start();
  ASSERT_GT(pid, 0) << errors();
  EXPECT_EQ(call("VerifyUserAcct", kWrong), "{\"error\":2}");
  // A 32-bit process has room for the stacks of some 500 threads alone: the
  // service starts as many as it can and serves with them.
  if (sizeof(void*) >= 8) {
    EXPECT_EQ(thread_count(pid), 1025u + beside);
  } else {
    EXPECT_LE(thread_count(pid), 1025u + beside);
  }
  EXPECT_EQ(stop(pid), 0);
}

TEST_F(ServiceTest, SighupReopensTheRecordsFileAndTheServiceServesOn) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(call("InsertLog", "{\"n\":1}"), "{\"error\":0}");
  ASSERT_EQ(rename(records_.c_str(), (records_ + ".1").c_str()), 0);
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    const std::string said = "dezuveriva: reopened " + records_ + "\n";
    // Counts the message over everything logged so far. Since the file is appended to, round 2
    // must find exactly two: each SIGHUP gives one line, no more and no fewer.
    auto count = [&] {
      std::string text = errors();
      int n = 0;
      for (size_t at = text.find(said); at != std::string::npos; at = text.find(said, at + 1)) {
        ++n;
      }
      return n;
    };
    // kill returns before the service has acted on the signal, so the message is awaited before
    // the new file is looked for.
    ASSERT_TRUE(eventually([&] { return count() == round; })) << errors();
    EXPECT_TRUE(nm_test::exists(records_)) << "made again at the reload";
    EXPECT_EQ(call("VerifyUserAcct", kRight), "{\"error\":0}");
  }
  ASSERT_EQ(call("InsertLog", "{\"n\":2}"), "{\"error\":0}");
  EXPECT_EQ(read_file(records_ + ".1"), "{\"n\":1}\n");
  EXPECT_EQ(read_file(records_), "{\"n\":2}\n");
  EXPECT_EQ(stop(pid), 0);
}

TEST_F(ServiceTest, RecordsLandAtTheRecordsPathAfterItIsMovedOrRemoved) {
  struct Case {
    const char* name;
    const char* change;  // a shell command in the service's folder
    const char* old_file;
  };
  const Case cases[] = {
      {"moved, logrotate's way", "mv records records.1 && touch records", "records.1"},
      {"moved, nothing in its place", "mv records records.1", "records.1"},
      {"removed", "rm records", nullptr},
  };
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  int n = 0;
  for (const Case& c : cases) {
    // The counter goes up here only, so both records of a case carry the same number: the first
    // case writes 1 before the change and 1 after it.
    std::string before = "{\"before\":" + std::to_string(++n) + "}";
    std::string after = "{\"after\":" + std::to_string(n) + "}";
    ASSERT_EQ(call("InsertLog", before), "{\"error\":0}");
    std::string command = "cd '" + dir_.path() + "' && rm -f records.1 && " + c.change;
    ASSERT_EQ(system(command.c_str()), 0);
    // No SIGHUP is sent in this test. The service has to notice by itself, at the next record,
    // that the path no longer names the file it had been writing to.
    ASSERT_EQ(call("InsertLog", after), "{\"error\":0}") << c.name;
    EXPECT_EQ(read_file(records_), after + "\n") << c.name;
    if (c.old_file != nullptr) {
      EXPECT_NE(read_file(dir_ / c.old_file).find(before + "\n"), std::string::npos) << c.name;
    }
    ASSERT_EQ(unlink(records_.c_str()), 0);  // each case from an empty start
    // Makes the service create the file again after the unlink above; the unlink below succeeds
    // only if it did.
    ASSERT_EQ(call("InsertLog", "{}"), "{\"error\":0}");
    ASSERT_EQ(unlink(records_.c_str()), 0);
  }
  EXPECT_EQ(stop(pid), 0);
}

TEST_F(ServiceTest, ASecondServiceOnTheSamePathIsRefusedAndTheFirstKeepsItsSocket) {
  pid_t first = start();
  ASSERT_GT(first, 0);
  const ino_t inode = inode_of(socket_);
  pid_t second = spawn(args(), dir_ / "second.err");
  EXPECT_EQ(exit_within(second, 10), 3);
  EXPECT_EQ(read_file(dir_ / "second.err"),
            "dezuveriva: a service already answers on " + socket_ + "\n");
  // An unchanged inode shows that the second service did not remove the socket and bind its own in
  // its place.
  EXPECT_EQ(inode_of(socket_), inode);
  EXPECT_EQ(call("VerifyUserAcct", kRight), "{\"error\":0}");
  EXPECT_EQ(stop(first), 0);
  EXPECT_FALSE(nm_test::exists(socket_));
  // A socket nobody listens on any more is taken over.
  int stale = nm_test::bind_unix(socket_, -1);
  ASSERT_GE(stale, 0);
  // Closing the descriptor does not remove the socket file. The path still exists but refuses
  // connections, which is the state a killed service leaves behind.
  close(stale);
  pid_t third = start();
  ASSERT_GT(third, 0);
  EXPECT_EQ(call("VerifyUserAcct", kRight), "{\"error\":0}");
  EXPECT_EQ(stop(third), 0);
}

// Whether pid's socket showed up in the watched folder within 10 s.
bool socket_appears(int watch, const char* name) {
  // One read may return several events of different lengths, so the loop steps by the header plus
  // the event's own len. Names are compared because other files made in the folder raise events
  // too, and an event about the folder itself has len 0 and no name. The 10 s start again after
  // each batch without the wanted name.
  alignas(inotify_event) char events[4096];
  for (;;) {
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) {
      return false;
    }
    ssize_t n = read(watch, events, sizeof events);
    for (char* at = events; n > 0 && at < events + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if (event->len > 0 && strcmp(event->name, name) == 0) {
        return true;
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
}

// A stop sent the moment the socket appears (a service manager's stop
// right after its start) ends the service cleanly, socket removed.
TEST_F(ServiceTest, AStopTheMomentTheSocketAppearsEndsTheServiceCleanly) {
  for (int round = 0; round < 100; ++round) {
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is in place before the service is spawned, so the socket cannot appear unseen. The
    // two event kinds cover a socket bound directly at its path and one renamed into place.
    ASSERT_GE(inotify_add_watch(watch, dir_.path().c_str(), IN_MOVED_TO | IN_CREATE), 0);
    // spawn is used instead of start, whose polling with connects would delay the stop past the
    // moment under test. The many rounds are needed because that moment is short.
    pid_t pid = spawn(args(), err_, {});
    pids_.push_back(pid);
    bool appeared = socket_appears(watch, "DEZUVERIva.sock");
    close(watch);
    ASSERT_TRUE(appeared) << errors();
    ASSERT_EQ(stop(pid), 0) << "round " << round << ": " << errors();
    ASSERT_NE(access(socket_.c_str(), F_OK), 0) << "round " << round;
  }
}

TEST_F(ServiceTest, AtItsStopTheServiceLeavesASocketThatIsNotItsOwn) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  // Another listener put in its place, as a rename over it does.
  const std::string other = dir_ / "other.sock";
  int fd = nm_test::bind_unix(other, 8);
  ASSERT_GE(fd, 0);
  const ino_t inode = inode_of(other);
  // The service still holds its own socket, but the path now leads to the other one. Removing the
  // path at its stop without comparing the two would take away a stranger's socket.
  ASSERT_EQ(rename(other.c_str(), socket_.c_str()), 0);
  EXPECT_EQ(stop(pid), 0);
  EXPECT_EQ(inode_of(socket_), inode);
  // The backlog given above lets this connection succeed though nobody accepts it.
  EXPECT_TRUE(connects(socket_));
  close(fd);
}

TEST_F(ServiceTest, RequestsAreBoundedAtOneMebibyteAfterTheMethodLine) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  struct Case {
    std::string method;
    size_t request_bytes;
    const char* reply;
  };
  // The bound covers only the bytes after the method line, which has its own limit of 256 bytes.
  // An unknown method gives error 3, but the last case shows that an oversized request gives error
  // 1 even then.
  const Case cases[] = {
      {"InsertLog", kMiB, "{\"error\":0}"},
      {"InsertLog", kMiB + 1, "{\"error\":1}"},
      {"InsertLog", kMiB + 54, "{\"error\":1}"},
      {"InsertLog", kMiB + 300, "{\"error\":1}"},
      {std::string(256, 'M'), 10, "{\"error\":3}"},
      {std::string(257, 'M'), 10, "{\"error\":1}"},
      {std::string(256, 'M'), kMiB + 1, "{\"error\":1}"},
  };
  for (const Case& c : cases) {
    std::string request(c.request_bytes, 'r');
    EXPECT_EQ(call(c.method, request), c.reply)
        << c.method.size() << "-byte method, " << c.request_bytes << "-byte request";
  }
  // The accepted record of 1048576 bytes and its line end make 1048577.
  EXPECT_EQ(read_file(records_).size(), kMiB + 1) << "only the one record within the bound";
  EXPECT_EQ(stop(pid), 0);
}

TEST_F(ServiceTest, AnAccountsPathThatIsAFolderIsAStorageFailure) {
  ASSERT_EQ(unlink(accounts_.c_str()), 0);
  ASSERT_EQ(mkdir(accounts_.c_str(), 0700), 0);
  // The start has to succeed here: a bad accounts path shows only in the reply to a call, whereas
  // a bad records path ends the service at its start.
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(call("VerifyUserAcct", kRight), "{\"error\":4}");
  EXPECT_EQ(stop(pid), 0);
}

TEST_F(ServiceTest, ARecordsPathThatIsNoRegularFileIsRefusedAtStart) {
  struct Case {
    const char* name;
    std::function<int(const std::string&)> make;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }},
      {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ / c.name;
    ASSERT_EQ(c.make(path), 0);
    const std::string err = dir_ / (std::string(c.name) + ".err");
    pid_t pid = spawn({DEZUVERIVA, "-a", accounts_, "-l", path, "-d", dir_.path()}, err);
    // Opening a FIFO for writing alone blocks until a reader comes; a service that did so would
    // run into this time limit and give -2.
    EXPECT_EQ(exit_within(pid, 10), 1) << c.name;
    EXPECT_EQ(read_file(err), "dezuveriva: cannot open " + path + ": not a regular file\n")
        << c.name;
    EXPECT_FALSE(nm_test::exists(socket_)) << c.name;
  }
}

TEST_F(ServiceTest, TheManualsRecipeReplacesAPasswordAndTheDuplicateIsLoggedOnce) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(call("VerifyUserAcct", kRight), "{\"error\":0}");
  // The hash contains dollar signs, but the shell does not expand the result of a command
  // substitution again, so it reaches the file unchanged. The new line is appended while the
  // service runs and no signal is sent, so the next call has to pick it up.
  std::string recipe = "printf '%s\\n' \"alice:$(printf 'wrong\\n' | " + std::string(DEZUVERIVA) +
                       " -p)\" >> '" + accounts_ + "'";
  ASSERT_EQ(system(recipe.c_str()), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("VerifyUserAcct", kWrong), "{\"error\":0}") << "the new password";
    EXPECT_EQ(call("VerifyUserAcct", kRight), "{\"error\":2}") << "the old one";
  }
  // Six calls were made with the duplicate in the file, yet its message must be there once;
  // comparing the whole text also shows that nothing else was logged.
  EXPECT_EQ(errors(),
            "dezuveriva: " + accounts_ + " line 2: alice again (line 1): the last line counts\n");
  EXPECT_EQ(stop(pid), 0);
}

// The file size limit (SIGXFSZ ignored) cuts a write short as a full disk
// does.
TEST_F(ServiceTest, ARecordThatCouldNotBeWrittenWholeLeavesTheFileAsItWas) {
  write_file(records_, "{\"kept\":1}\n");
  pid_t pid = start([] {
    // Going over the limit raises SIGXFSZ, which ends a process by default. Ignored, it leaves the
    // write to come back short or fail with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  ASSERT_GT(pid, 0);
  // The kept line takes 11 of the 64 bytes allowed, and this record needs 92 with its line end, so
  // at most 53 of them fit and have to be taken out again. The short record's 12 bytes bring the
  // file to 23, within the limit.
  EXPECT_EQ(call("InsertLog", "{\"long\":\"" + std::string(80, 'x') + "\"}"), "{\"error\":4}");
  EXPECT_EQ(read_file(records_), "{\"kept\":1}\n");
  EXPECT_EQ(call("InsertLog", "{\"short\":2}"), "{\"error\":0}");
  EXPECT_EQ(read_file(records_), "{\"kept\":1}\n{\"short\":2}\n");
  EXPECT_EQ(stop(pid), 0);
}

// Holds the listening socket as systemd does and starts the service on it
// (LISTEN_PID, LISTEN_FDS, descriptor 3).
class ActivatedService {
 public:
  explicit ActivatedService(const std::string& path)
      : path_(path), fd_(nm_test::bind_unix(path, SOMAXCONN)) {}
  ~ActivatedService() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int fd() const { return fd_; }

  // Only async-signal-safe calls between fork and exec: the test runs
  // threads.
  pid_t start(const std::vector<std::string>& argv, const std::string& err_path, int passed_fd) {
    // The LISTEN_ variables of the test's own environment are dropped so that they cannot compete
    // with the ones added here. The child's pid is unknown before the fork, so LISTEN_PID gets 24
    // spaces to be overwritten in place.
    std::vector<char*> args = nm_test::c_strings(argv);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (strncmp(*e, "LISTEN_", 7) != 0) {
        env_text.push_back(*e);
      }
    }
    env_text.push_back("LISTEN_FDS=1");
    env_text.push_back("LISTEN_PID=" + std::string(24, ' '));
    std::vector<char*> env = nm_test::c_strings(env_text);
    // The array ends with a null pointer, so its last text is at size - 2. LISTEN_PID must
    // therefore stay the last variable added.
    char* pid_slot = env[env.size() - 2] + strlen("LISTEN_PID=");
    return nm_test::fork_child([&] {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      char digits[24];
      int n = 0;
      // The digits come out lowest first and are copied back in reverse: pid 507 is stored as 7,
      // 0, 5 and written as 507. This avoids std::to_string, which may allocate memory, and a lock
      // held by another thread at the fork would never be released in the child.
      for (long v = getpid(); v > 0; v /= 10) {
        digits[n++] = static_cast<char>('0' + v % 10);
      }
      for (int i = 0; i < n; ++i) {
        pid_slot[i] = digits[n - 1 - i];
      }
      pid_slot[n] = '\0';
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err < 0 || dup2(err, 2) < 0) {
        return 126;
      }
      // dup2 clears close-on-exec on the copy, but does nothing when both numbers are the same. A
      // descriptor that is already 3 needs the flag cleared by hand, or execve could close it.
      if (passed_fd == 3) {
        fcntl(3, F_SETFD, 0);
      } else if (dup2(passed_fd, 3) < 0) {
        return 126;
      }
      execve(args[0], args.data(), env.data());
      return 127;
    });
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::string bus_call(const char* method, const char* request) {
  cb_io_t* io = cb_io_create();
  cb_io_write(io, request, strlen(request));
  int status = cb_call("DEZUVERIva", method, io, 20, -1);
  size_t len = 0;
  const char* reply = cb_io_read(io, &len);
  // A failed call becomes a text such as "status 5", which cannot equal an expected reply, so
  // callers need only one comparison. The reply is copied before cb_io_free.
  std::string text =
      status != 0 ? "status " + std::to_string(status) : std::string(reply ? reply : "", len);
  cb_io_free(io);
  return text;
}

// Socket activation under callers that never pause: restarts on the held
// socket lose no call. By hand: systemd-socket-activate -l PATH dezuveriva ...
TEST_F(ServiceTest, TenRestartsOnAHeldSocketLoseNoCall) {
  // Points the client library at this test's folder. It is set before the caller threads exist,
  // since changing the environment while other threads read it is undefined.
  setenv("CORBEL_BUS_DIR", dir_.path().c_str(), 1);
  ActivatedService holder(socket_);
  ASSERT_GE(holder.fd(), 0);
  const ino_t inode = inode_of(socket_);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, wrong{0};
  std::string first_wrong;
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        bool right = (i + t) % 2 == 0;
        std::string reply = bus_call("VerifyUserAcct", right ? kRight : kWrong);
        if (reply != (right ? "{\"error\":0}" : "{\"error\":2}")) {
          // Only the thread that raises the count from 0 writes first_wrong, and it is read after
          // the joins, so the string needs no lock.
          if (wrong++ == 0) {
            first_wrong = reply;
          }
        }
        ++answered;
      }
    });
  }
  for (int restart = 0; restart < 10; ++restart) {
    pid_t pid = holder.start(args(), err_, holder.fd());
    int before = answered;
    // Waiting for six more answers shows that this start serves, and leaves the callers busy when
    // SIGTERM arrives. Between two services new calls wait in the backlog of the held socket.
    EXPECT_TRUE(eventually([&] { return answered >= before + 6; })) << "start " << restart;
    kill(pid, SIGTERM);
    EXPECT_EQ(exit_within(pid, 40), 0) << "start " << restart;
    EXPECT_EQ(inode_of(socket_), inode) << "the held socket stays in place";
  }
  // Callers may still be inside a call when done is set; this last service answers them so that
  // the joins can finish.
  pid_t last = holder.start(args(), err_, holder.fd());
  done = true;
  for (std::thread& t : callers) {
    t.join();
  }
  kill(last, SIGTERM);
  EXPECT_EQ(exit_within(last, 40), 0);
  EXPECT_EQ(wrong, 0) << first_wrong;
  EXPECT_GT(answered, 60);
  EXPECT_EQ(inode_of(socket_), inode);
}

TEST_F(ServiceTest, AHandedOverDescriptorThatIsNoListeningSocketIsRefused) {
  ActivatedService holder(dir_ / "held.sock");
  int not_listening = socket(AF_UNIX, SOCK_STREAM, 0);
  int datagram = socket(AF_UNIX, SOCK_DGRAM, 0);
  int file = open(accounts_.c_str(), O_RDONLY);
  // A stream socket that does not listen, a socket of the wrong type and a plain file. The
  // holder's own listening socket is not passed; only its start method is used.
  for (int fd : {not_listening, datagram, file}) {
    unlink(err_.c_str());
    pid_t pid = holder.start(args(), err_, fd);
    EXPECT_EQ(exit_within(pid, 10), 1);
    EXPECT_EQ(errors(),
              "dezuveriva: LISTEN_FDS: descriptor 3 is not a listening Unix stream socket\n");
    EXPECT_FALSE(nm_test::exists(socket_)) << "binds nothing of its own";
  }
  close(not_listening);
  close(datagram);
  close(file);
}

TEST_F(ServiceTest, ShippedLogrotateConfigurationRotatesAndTheServiceFollows) {
  const char* logrotate = "/usr/sbin/logrotate";
  if (access(logrotate, X_OK) != 0) {
    GTEST_SKIP() << "logrotate is not installed (scripts/install-deps installs it)";
  }
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  std::string config = read_file(std::string(SOURCE_DIR) + "/debian/netmgmt-dezuveriva.logrotate");
  // An ASSERT inside this lambda leaves only the lambda. A text not found in the configuration
  // marks the test as failed, but the lines after the call still run.
  auto replace = [&config](const std::string& from, const std::string& to) {
    size_t at = config.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    config.replace(at, from.size(), to);
  };
  replace("/var/lib/dezuveriva/records", records_);
  replace("su dezuveriva dezuveriva",
          "su " + std::to_string(getuid()) + " " + std::to_string(getgid()));
  replace("systemctl reload dezuveriva.service", "kill -HUP " + std::to_string(pid));
  write_file(dir_ / "logrotate.conf", config);
  // logrotate refuses a configuration that its group or others may write to, which a loose umask
  // would allow.
  chmod((dir_ / "logrotate.conf").c_str(), 0644);
  // The -f option rotates regardless of the file's age, and -s keeps the state file in the test's
  // folder instead of the system's.
  const std::string rotate = std::string(logrotate) + " -f -s '" + dir_.path() + "/state' '" +
                             dir_.path() + "/logrotate.conf' 2>>'" + dir_.path() + "/rotate.err'";
  for (int round = 1; round <= 3; ++round) {
    std::string record = "{\"round\":" + std::to_string(round) + "}";
    ASSERT_EQ(call("InsertLog", record), "{\"error\":0}");
    ASSERT_EQ(system(rotate.c_str()), 0) << read_file(dir_ / "rotate.err");
    EXPECT_EQ(read_file(records_ + ".1"), record + "\n");
    ASSERT_TRUE(eventually([&] { return nm_test::exists(records_); })) << "made at the reload";
  }
  // The older ones compressed.
  std::string unzip = "zcat '" + records_ + ".2.gz' '" + records_ + ".3.gz'";
  FILE* p = popen(unzip.c_str(), "r");
  std::string older;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    older.append(buf, n);
  }
  EXPECT_EQ(pclose(p), 0);
  // Three rotations leave round 3 in .1, round 2 in .2.gz and round 1 in .3.gz, and zcat prints
  // its files in the order given.
  EXPECT_EQ(older, "{\"round\":2}\n{\"round\":1}\n");
  ASSERT_EQ(call("InsertLog", "{\"after\":1}"), "{\"error\":0}");
  EXPECT_EQ(read_file(records_), "{\"after\":1}\n");
  EXPECT_EQ(stop(pid), 0);
}

}  // namespace
