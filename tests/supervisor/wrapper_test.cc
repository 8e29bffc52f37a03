// wrapper with real processes and real signals. Each test starts the built
// supervisor under a daemon name in a folder of its own, with the fixture
// daemon nm-probe (or a missing or unrunnable daemon) at WRAPPER_DAEMON_DIR,
// and reads what the daemon reports, the records and /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log_records.h"
#include "nm_test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDaemonDir = WRAPPER_DAEMON_DIR;
const char kKillFunction[] = "reg_log_kill_sig_handler()::<lambda(int, siginfo_t*, void*)>";
const char kChildFunction[] = "reg_child_sig_handler()::<lambda(int, siginfo_t*, void*)>";
const char kMainFunction[] = "int main(int, char**)";
const char kRegFunction[] = "int reg_handler(int, SigHandler)";

using nm_test::children_of;
using nm_test::kPatience;
using nm_test::read_file;
using nm_test::read_lines;
using nm_test::wait_until;

// The lines of a log that is still being written: a last line without its
// newline is a record cut short, not yet whole.
std::vector<std::string> written_lines(const fs::path& path) {
  std::string text = read_file(path);
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  for (std::string::size_type end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

using Record = nm_test::LogRecord;

std::vector<Record> parse_records(const std::vector<std::string>& lines) {
  std::vector<Record> records;
  for (const std::string& line : lines) {
    Record record;
    if (nm_test::parse_log_record(line, record)) {
      records.push_back(record);
    } else {
      ADD_FAILURE() << "not a record: " << line;
    }
  }
  return records;
}

// What nm-probe reported, by pid in order of their start.
struct Probe {
  int pid = 0;
  int ppid = 0;
  int siblings = 0;
  std::vector<std::string> argv;
  std::set<std::string> env;
  std::string cwd;
  int group = 0, session = 0;
  std::map<int, std::string> fds;
  bool ready = false;
  std::vector<std::pair<int, int>> signals;  // signal, sender
  int ended_by = 0;
};

// A probe that never reported has pid 0, and kill(0, ...) would signal the
// test's own process group.
void signal_probe(const Probe& probe, int sig) {
  if (probe.pid <= 0) {
    ADD_FAILURE() << "no daemon to signal";
    return;
  }
  kill(probe.pid, sig);
}

std::vector<Probe> parse_report(const fs::path& path) {
  std::vector<Probe> probes;
  std::map<int, std::size_t> index;
  for (const std::string& line : read_lines(path)) {
    std::istringstream in(line);
    int pid;
    std::string kind;
    in >> pid >> kind;
    if (kind == "start") {
      index[pid] = probes.size();
      probes.emplace_back();
      probes.back().pid = pid;
      std::sscanf(line.c_str(), "%*d start ppid=%d siblings=%d", &probes.back().ppid,
                  &probes.back().siblings);
      continue;
    }
    if (index.count(pid) == 0) {
      continue;
    }
    Probe& probe = probes[index[pid]];
    if (kind == "argv") {
      std::size_t i;
      in >> i;
      std::string::size_type at = line.find(" argv " + std::to_string(i) + " ");
      probe.argv.push_back(line.substr(at + 7 + std::to_string(i).size()));
    } else if (kind == "env") {
      probe.env.insert(line.substr(line.find(" env ") + 5));
    } else if (kind == "cwd") {
      probe.cwd = line.substr(line.find(" cwd ") + 5);
    } else if (kind == "group") {
      std::string session;
      in >> probe.group >> session >> probe.session;
    } else if (kind == "fd") {
      int fd;
      std::string target;
      in >> fd >> target;
      probe.fds[fd] = target;
    } else if (kind == "ready") {
      probe.ready = true;
    } else if (kind == "signal") {
      int sig, sender;
      std::string from;
      in >> sig >> from >> sender;
      probe.signals.emplace_back(sig, sender);
    } else if (kind == "end") {
      in >> probe.ended_by;
    }
  }
  return probes;
}

char state_of(int pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::string::size_type end = stat.rfind(')');
  return end != std::string::npos && stat.size() > end + 2 ? stat[end + 2] : '?';
}

bool is_running(int pid) {
  char state = state_of(pid);
  return state != '?' && state != 'Z';
}

struct Options {
  std::string name = "probe";
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=VALUE, added to the test's own
  bool nalog = false;
  bool shim = false;
  fs::path keep_open;  // opened as kKeptOpen, inherited by the wrapper
  fs::path cwd;        // the wrapper's working directory
};

const int kKeptOpen = 7;

// One supervisor run, its folder (log dir, report, stderr) and its end.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Daemons left behind by a killed supervisor come to the test.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }

  void TearDown() override {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Only daemons that came to the test: a pid in the report may be reused.
    for (const nm_test::Child& child : children_of(getpid())) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, nullptr, 0);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  fs::path report() const { return dir_ / "report"; }
  fs::path log_file(const std::string& name = "probe") const {
    return dir_ / (name + "-wrapper.log");
  }
  std::vector<Record> records(const std::string& name = "probe") const {
    return parse_records(written_lines(log_file(name)));
  }
  std::vector<Probe> probes() const { return parse_report(report()); }

  // Starts the supervisor from exe with argv as given (argv[0] first).
  void start(const std::string& exe, const std::vector<std::string>& argv, const Options& options) {
    std::vector<std::string> env;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      std::string text = *variable;
      if (text.rfind("NALOG=", 0) != 0 && text.rfind("NM_LOG_DIR=", 0) != 0 &&
          text.rfind("PROBE_", 0) != 0 && text.rfind("SHIM_", 0) != 0 &&
          text.rfind("LD_PRELOAD=", 0) != 0) {
        env.push_back(text);
      }
    }
    env.push_back("NM_LOG_DIR=" + dir_.string());
    env.push_back("PROBE_REPORT=" + report().string());
    if (options.nalog) {
      env.push_back("NALOG=");
    }
    if (options.shim) {
      env.push_back(std::string("LD_PRELOAD=") + FAILURE_SHIM_PATH);
      // The sanitizer runtime would refuse a library preloaded ahead of it.
      const char* asan = getenv("ASAN_OPTIONS");
      env.push_back(std::string("ASAN_OPTIONS=verify_asan_link_order=0") +
                    (asan != nullptr ? std::string(":") + asan : ""));
    }
    env.insert(env.end(), options.env.begin(), options.env.end());
    const std::string err = (dir_ / "stderr").string();
    std::vector<char*> args = nm_test::c_strings(argv);
    std::vector<char*> vars = nm_test::c_strings(env);
    pid_ = nm_test::fork_child([&] {
      // Out of the test's process group: signals meant for it stay away.
      setsid();
      // The wrapper starts with the standard descriptors and kKeptOpen only.
      if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (long fd = 3; fd < sysconf(_SC_OPEN_MAX); ++fd) {
          fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
      }
      if (!options.keep_open.empty()) {
        int fd = open(options.keep_open.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || dup2(fd, kKeptOpen) < 0) {
          return 126;
        }
      }
      if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
        return 126;
      }
      FILE* errors = std::freopen(err.c_str(), "w", stderr);
      if (errors == nullptr) {
        return 126;
      }
      execve(exe.c_str(), args.data(), vars.data());
      return 126;
    });
    ASSERT_GE(pid_, 0);
    started_ = Clock::now();
    reaped_ = false;
  }

  // Through a link named after the daemon, in the test's folder.
  void start_linked(const Options& options) {
    fs::path link = dir_ / options.name;
    fs::create_symlink(WRAPPER_PATH, link);
    std::vector<std::string> argv = {link.string()};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    start(link.string(), argv, options);
  }

  // Waits for the supervisor's end; its wait status, or -1 past the patience.
  int wait_end(std::chrono::steady_clock::duration patience = kPatience) {
    int status = -1;
    bool ended = wait_until(
        [&] {
          int s;
          if (waitpid(pid_, &s, WNOHANG) == pid_) {
            status = s;
            return true;
          }
          return false;
        },
        patience);
    reaped_ = ended;
    return ended ? status : -1;
  }

  // The first daemon, once its handlers are in place.
  Probe ready_probe() {
    Probe found;
    EXPECT_TRUE(wait_until([&] {
      std::vector<Probe> all = probes();
      if (!all.empty() && all[0].ready) {
        found = all[0];
        return true;
      }
      return false;
    })) << "the daemon did not start";
    return found;
  }

  bool probe_got(int pid, int sig, std::size_t times = 1) {
    return wait_until([&] {
      for (const Probe& probe : probes()) {
        if (probe.pid == pid) {
          std::size_t count = 0;
          for (const auto& got : probe.signals) {
            count += got.first == sig;
          }
          return count >= times;
        }
      }
      return false;
    });
  }

  nm_test::TempDir tmp_{"wrapper-test"};
  fs::path dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  Clock::time_point started_;
};

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// --- Names from argv[0] -------------------------------------------------------

struct NameCase {
  const char* how;
  bool link;          // through a link in the test's folder
  const char* argv0;  // otherwise the wrapper itself with this argv[0]
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.how; }

class WrapperNames : public WrapperTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(WrapperNames, DaemonPathArgumentsLogFileAndEnvironment) {
  const NameCase& c = GetParam();
  Options options;
  options.args = {"a", "b c", "", "-x", "--flag=1"};
  options.env = {"PROBE_TOKEN=seen by the daemon"};
  if (c.link) {
    start_linked(options);
  } else {
    std::vector<std::string> argv = {c.argv0};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    start(WRAPPER_PATH, argv, options);
  }
  Probe probe = ready_probe();
  const std::string path = kDaemonDir + "nm-probe";
  std::vector<std::string> expected = {path};
  expected.insert(expected.end(), options.args.begin(), options.args.end());
  EXPECT_EQ(probe.argv, expected);
  EXPECT_EQ(probe.ppid, pid_);
  EXPECT_EQ(probe.env.count("PROBE_TOKEN=seen by the daemon"), 1u);
  EXPECT_EQ(probe.env.count("NM_LOG_DIR=" + dir_.string()), 1u);
  for (const std::string& var : probe.env) {
    EXPECT_NE(var.rfind("NALOG=", 0), 0u) << var;
  }
  ASSERT_TRUE(wait_until([&] { return !records().empty(); }));
  Record first = records()[0];
  EXPECT_EQ(first.level, "DEBUG");
  EXPECT_EQ(first.file, "wrapper");
  EXPECT_EQ(first.function, kMainFunction);
  EXPECT_EQ(first.message, "gonna to run: " + path);
  EXPECT_EQ(read_file(dir_ / "stderr"), "");
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
}

INSTANTIATE_TEST_SUITE_P(Started, WrapperNames,
                         ::testing::Values(NameCase{"Link", true, nullptr},
                                           NameCase{"AbsolutePath", false, "/some/dir/probe"},
                                           NameCase{"RelativePath", false, "./bin/probe"},
                                           NameCase{"BareName", false, "probe"}),
                         [](const auto& info) { return std::string(info.param.how); });

// The daemon gets the wrapper's working directory, open files and process
// group: the wrapper changes none of them.
TEST_F(WrapperTest, DaemonInheritsWorkingDirectoryFilesAndProcessGroup) {
  const fs::path shared = dir_ / "inherited";
  std::ofstream(shared) << "open in the wrapper's parent\n";
  Options options;
  options.keep_open = shared;
  options.cwd = dir_;
  start_linked(options);
  Probe probe = ready_probe();
  EXPECT_EQ(probe.cwd, dir_.string());
  EXPECT_EQ(probe.group, getpgid(pid_));
  EXPECT_EQ(probe.session, getsid(pid_));
  EXPECT_EQ(probe.fds[kKeptOpen], shared.string());
  EXPECT_EQ(probe.fds[2], (dir_ / "stderr").string());
  EXPECT_EQ(probe.fds.count(0), 1u);
  EXPECT_EQ(probe.fds.count(1), 1u);
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
}

std::string link_target(const fs::path& link) {
  std::error_code error;
  return fs::read_symlink(link, error).string();
}

// The wrapper's own descriptors (its log) are close-on-exec: every daemon,
// the first and those started after the wrapper has written to its log, gets
// exactly the descriptors that the wrapper was started with.
TEST_F(WrapperTest, DaemonGetsExactlyTheDescriptorsTheWrapperWasStartedWith) {
  const fs::path shared = dir_ / "inherited";
  std::ofstream(shared) << "open in the wrapper's parent\n";
  std::map<int, std::string> started_with = {{2, (dir_ / "stderr").string()},
                                             {kKeptOpen, shared.string()}};
  for (int fd : {0, 1}) {
    const std::string target = link_target("/proc/self/fd/" + std::to_string(fd));
    if (!target.empty()) {
      started_with[fd] = target;
    }
  }
  Options options;
  options.keep_open = shared;
  start_linked(options);
  const Probe first = ready_probe();
  ASSERT_GT(first.pid, 0);
  EXPECT_EQ(first.fds, started_with);
  signal_probe(first, SIGTERM);
  ASSERT_TRUE(wait_until([&] {
    std::vector<Probe> all = probes();
    return all.size() >= 2 && all[1].ready;
  }));
  ASSERT_GE(records().size(), 2u) << "the wrapper has not written to its log";
  EXPECT_EQ(probes()[1].fds, started_with);
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
}

// A FIFO at the log's path is a file that cannot be written: its records are
// dropped, and the wrapper neither blocks on it nor writes into it.
TEST_F(WrapperTest, FifoAtTheLogPathBlocksNothing) {
  ASSERT_EQ(mkfifo(log_file().c_str(), 0644), 0);
  // No reader at first: a blocking open would wait for one.
  start_linked(Options());
  const Probe first = ready_probe();
  ASSERT_GT(first.pid, 0);
  // Then the end and start records with a reader there.
  const int late_reader = open(log_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(late_reader, 0);
  signal_probe(first, SIGTERM);
  ASSERT_TRUE(wait_until([&] {
    std::vector<Probe> all = probes();
    return all.size() >= 2 && all[1].ready;
  }));
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
  char byte;
  EXPECT_EQ(read(late_reader, &byte, 1), 0) << "a record went into the FIFO";
  close(late_reader);
  EXPECT_EQ(read_file(dir_ / "stderr"), "");
}

// Lines of text that are not records, of about the given size in all.
std::string history_of(std::size_t size) {
  const std::string line = "history " + std::string(91, 'h') + "\n";
  std::string text;
  while (text.size() + line.size() <= size) {
    text += line;
  }
  return text;
}

// The child (its start record) and the wrapper (the end record) write one log. Whichever
// finds it full moves it to .1 and the other follows the path: .1 holds the
// whole history and no record is lost.
TEST_F(WrapperTest, ChildAndWrapperShareTheLogAcrossItsRollOver) {
  const fs::path link = dir_ / "probe";
  fs::create_symlink(WRAPPER_PATH, link);
  const fs::path old_log = log_file().string() + ".1";
  const std::string history = history_of(1024 * 1024 - 1500);
  Options options;
  options.env = {"PROBE_MODE=exit:0"};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(old_log);
    fs::remove(report());
    nm_test::write_file(log_file(), history);
    start(link.string(), {link.string()}, options);
    ASSERT_TRUE(wait_until([&] {
      std::error_code error;
      return fs::exists(old_log) && fs::file_size(log_file(), error) >= 4096;
    }));
    kill(pid_, SIGTERM);
    ASSERT_TRUE(exited_with(wait_end(), 0));

    const std::string old_text = read_file(old_log);
    ASSERT_GE(old_text.size(), 1024u * 1024u);
    ASSERT_TRUE(old_text.compare(0, history.size(), history) == 0)
        << "the history is not whole in .1, of " << old_text.size() << " bytes";
    EXPECT_FALSE(fs::exists(log_file().string() + ".2"));
    std::vector<std::string> lines;
    std::istringstream old_records(old_text.substr(history.size()));
    for (std::string line; std::getline(old_records, line);) {
      lines.push_back(line);
    }
    for (const std::string& line : written_lines(log_file())) {
      lines.push_back(line);
    }
    std::size_t starts = 0, ends = 0;
    for (const Record& record : parse_records(lines)) {
      starts += record.message.rfind("gonna to run: ", 0) == 0;
      ends += record.function == kChildFunction;
    }
    // Every child writes its start record and the wrapper its end record; a child that a
    // forwarded SIGTERM ends before its exec does not report its start.
    EXPECT_EQ(starts, ends);
    EXPECT_GE(starts, probes().size());
    EXPECT_LE(starts, probes().size() + 1);
  }
}

// NALOG present, even empty: records on standard error, none in the file, and
// the daemon sees NALOG too.
TEST_F(WrapperTest, NalogSendsRecordsToStandardErrorAndReachesTheDaemon) {
  Options options;
  options.nalog = true;
  start_linked(options);
  Probe probe = ready_probe();
  EXPECT_EQ(probe.env.count("NALOG="), 1u);
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
  EXPECT_TRUE(read_lines(log_file()).empty());
  std::vector<Record> written = parse_records(read_lines(dir_ / "stderr"));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].message, "gonna to run: " + kDaemonDir + "nm-probe");
  EXPECT_EQ(written[1].message, "sender_pid: " + std::to_string(getpid()) + " sig:15");
  EXPECT_EQ(written[2].message, std::to_string(probe.pid) + " is terminated");
}

// No daemon name in argv[0]: one line on standard error, an Error record,
// status 2, nothing started.
class WrapperWithoutName : public WrapperTest,
                           public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(WrapperWithoutName, RefusesToStart) {
  start(WRAPPER_PATH, GetParam(), Options());
  EXPECT_TRUE(exited_with(wait_end(), 2));
  std::vector<std::string> errors = read_lines(dir_ / "stderr");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("daemon name"), std::string::npos) << errors[0];
  std::vector<Record> written = parse_records(read_lines(dir_ / "wrapper.log"));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].level, "ERROR");
  EXPECT_EQ(written[0].function, kMainFunction);
  EXPECT_FALSE(fs::exists(report()));
}

INSTANTIATE_TEST_SUITE_P(ProgramName, WrapperWithoutName,
                         ::testing::Values(std::vector<std::string>{""},
                                           std::vector<std::string>{"dir/", "a"},
                                           std::vector<std::string>{"/"},
                                           std::vector<std::string>{}));

// Started under its own name, with any arguments: a usage line on standard
// error, status 2, no daemon started, no log file.
class WrapperUnderItsOwnName : public WrapperTest,
                               public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(WrapperUnderItsOwnName, PrintsUsageAndStartsNothing) {
  start(WRAPPER_PATH, GetParam(), Options());
  EXPECT_TRUE(exited_with(wait_end(std::chrono::seconds(5)), 2));
  std::vector<std::string> errors = read_lines(dir_ / "stderr");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("usage: NAME [ARGUMENT]... where NAME is a link to wrapper", 0), 0u)
      << errors[0];
  EXPECT_FALSE(fs::exists(dir_ / "wrapper-wrapper.log"));
  EXPECT_FALSE(fs::exists(dir_ / "wrapper.log"));
  EXPECT_FALSE(fs::exists(report()));
}

INSTANTIATE_TEST_SUITE_P(Arguments, WrapperUnderItsOwnName,
                         ::testing::Values(std::vector<std::string>{"wrapper"},
                                           std::vector<std::string>{"/usr/sbin/wrapper"},
                                           std::vector<std::string>{"./wrapper", "--help"},
                                           std::vector<std::string>{"wrapper", "--version"},
                                           std::vector<std::string>{"wrapper", "-f", "x.conf"}));

// --- Restarts -----------------------------------------------------------------

class WrapperRestarts : public WrapperTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WrapperRestarts, DaemonThatEndsIsStartedAgainAtOnceAsTheOnlyChild) {
  Options options;
  options.env = {std::string("PROBE_MODE=") + GetParam()};
  start_linked(options);
  const std::size_t kStarts = 8;
  ASSERT_TRUE(wait_until([&] { return probes().size() >= kStarts; }));
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
  std::vector<Probe> all = probes();
  std::set<int> pids;
  for (const Probe& probe : all) {
    pids.insert(probe.pid);
    EXPECT_EQ(probe.ppid, pid_);
    // Counted by each daemon at its start: the previous one is gone.
    EXPECT_EQ(probe.siblings, 1) << "daemon " << probe.pid;
  }
  EXPECT_EQ(pids.size(), all.size());
  // Each end: the end record naming that daemon, then the next one's start record.
  std::vector<Record> written = records();
  std::vector<std::string> ends;
  for (std::size_t i = 0; i + 1 < written.size(); ++i) {
    if (written[i].function == kChildFunction) {
      ends.push_back(written[i].message);
      EXPECT_EQ(written[i].level, "ERROR");
      if (ends.size() < kStarts) {
        EXPECT_EQ(written[i + 1].message, "gonna to run: " + kDaemonDir + "nm-probe");
      }
    }
  }
  ASSERT_GE(ends.size(), kStarts - 1);
  for (std::size_t i = 0; i + 1 < kStarts; ++i) {
    EXPECT_EQ(ends[i], std::to_string(all[i].pid) + " is terminated");
  }
}

INSTANTIATE_TEST_SUITE_P(EndStatus, WrapperRestarts,
                         ::testing::Values("exit:0", "exit:1", "exit:42", "exit:255", "signal:9",
                                           "signal:15"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.replace(name.find(':'), 1, "");
                         });

// A daemon that is stopped (SIGSTOP) and continued, or a SIGCHLD that
// another process sends the wrapper, is no end: no end record, the same
// child still. The daemon's real end afterwards, running or stopped, gives
// one end record naming it and a new daemon.
struct PauseCase {
  const char* name;
  int pauses;
  int foreign_sigchlds;
  bool end_while_stopped;
  bool without_nocldstop;  // SIGCHLD for stops and continues too
};

void PrintTo(const PauseCase& c, std::ostream* out) { *out << c.name; }

class WrapperPauses : public WrapperTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(WrapperPauses, DaemonThatHasNotEndedGivesNoEndRecord) {
  const PauseCase& c = GetParam();
  Options options;
  if (c.without_nocldstop) {
    options.shim = true;
    options.env = {"SHIM_NO_NOCLDSTOP=1"};
  }
  start_linked(options);
  Probe probe = ready_probe();
  for (int i = 0; i < c.pauses; ++i) {
    signal_probe(probe, SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return state_of(probe.pid) == 'T'; })) << "pause " << i;
    signal_probe(probe, SIGCONT);
    ASSERT_TRUE(wait_until([&] { return state_of(probe.pid) != 'T'; })) << "pause " << i;
  }
  for (int i = 0; i < c.foreign_sigchlds; ++i) {
    kill(pid_, SIGCHLD);
  }
  // Still waiting for the same child, and still forwarding to it.
  kill(pid_, SIGHUP);
  ASSERT_TRUE(probe_got(probe.pid, SIGHUP));
  std::vector<nm_test::Child> children = children_of(pid_);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].pid, probe.pid);
  if (c.end_while_stopped) {
    signal_probe(probe, SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return state_of(probe.pid) == 'T'; }));
  }
  signal_probe(probe, SIGKILL);
  // The next daemon's start record follows every record of the first one.
  ASSERT_TRUE(wait_until([&] {
    std::vector<Probe> all = probes();
    return all.size() == 2 && all[1].ready;
  }));
  std::vector<std::string> ends;
  for (const Record& record : records()) {
    if (record.function == kChildFunction) ends.push_back(record.message);
  }
  EXPECT_EQ(ends, std::vector<std::string>{std::to_string(probe.pid) + " is terminated"});
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
}

INSTANTIATE_TEST_SUITE_P(Pause, WrapperPauses,
                         ::testing::Values(PauseCase{"once", 1, 0, false, false},
                                           PauseCase{"fifty_times", 50, 0, false, false},
                                           PauseCase{"killed_while_stopped", 3, 0, true, false},
                                           PauseCase{"foreign_sigchld", 0, 3, false, false},
                                           PauseCase{"sigchld_for_stops", 5, 0, false, true},
                                           PauseCase{"sigchld_for_stops_killed_while_stopped", 3, 0,
                                                     true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Forwarded signals ----------------------------------------------------------

class WrapperForwards : public WrapperTest, public ::testing::WithParamInterface<int> {};

TEST_P(WrapperForwards, SignalReachesTheSameDaemonWithoutRecord) {
  const int sig = GetParam();
  start_linked(Options());
  Probe probe = ready_probe();
  ASSERT_TRUE(wait_until([&] { return records().size() == 1; }));
  for (std::size_t times = 1; times <= 3; ++times) {
    kill(pid_, sig);
    ASSERT_TRUE(probe_got(probe.pid, sig, times));
  }
  const std::vector<Probe> all = probes();
  ASSERT_EQ(all.size(), 1u);
  for (const auto& got : all[0].signals) {
    EXPECT_EQ(got.second, pid_);
  }
  std::vector<nm_test::Child> children = children_of(pid_);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].pid, probe.pid);
  EXPECT_EQ(records().size(), 1u);
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
}

INSTANTIATE_TEST_SUITE_P(Signal, WrapperForwards, ::testing::Values(SIGHUP, SIGUSR1, SIGUSR2),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(WrapperTest, BurstOfThousandSighupsLeavesOneChildAndNoZombie) {
  start_linked(Options());
  Probe probe = ready_probe();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(kill(pid_, SIGHUP), 0);
  }
  // A later signal still comes through: nothing is stuck behind the burst.
  kill(pid_, SIGUSR1);
  ASSERT_TRUE(probe_got(probe.pid, SIGUSR1));
  ASSERT_TRUE(probe_got(probe.pid, SIGHUP));
  std::vector<nm_test::Child> children = children_of(pid_);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].pid, probe.pid);
  EXPECT_NE(children[0].state, 'Z');
  std::vector<Probe> all = probes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_LE(all[0].signals.size(), 1001u);
  for (const auto& got : all[0].signals) {
    EXPECT_EQ(got.second, pid_);
  }
  EXPECT_EQ(records().size(), 1u);
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
}

// --- Termination ------------------------------------------------------------------

class WrapperStops : public WrapperTest, public ::testing::WithParamInterface<int> {};

TEST_P(WrapperStops, ForwardsRecordsWaitsAndExitsWithZero) {
  const int sig = GetParam();
  start_linked(Options());
  Probe probe = ready_probe();
  kill(pid_, sig);
  EXPECT_TRUE(exited_with(wait_end(), 0));
  std::vector<Probe> all = probes();
  ASSERT_EQ(all.size(), 1u) << "started again";
  ASSERT_EQ(all[0].signals.size(), 1u);
  EXPECT_EQ(all[0].signals[0], std::make_pair(sig, static_cast<int>(pid_)));
  EXPECT_EQ(all[0].ended_by, sig);
  std::vector<Record> written = records();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1].level, "DEBUG");
  EXPECT_EQ(written[1].file, "wrapper");
  EXPECT_EQ(written[1].function, kKillFunction);
  EXPECT_EQ(written[1].message,
            "sender_pid: " + std::to_string(getpid()) + " sig:" + std::to_string(sig));
  EXPECT_EQ(written[2].level, "ERROR");
  EXPECT_EQ(written[2].function, kChildFunction);
  EXPECT_EQ(written[2].message, std::to_string(probe.pid) + " is terminated");
  EXPECT_TRUE(children_of(pid_).empty());
}

INSTANTIATE_TEST_SUITE_P(Signal, WrapperStops, ::testing::Values(SIGTERM, SIGINT, SIGQUIT, SIGABRT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(WrapperTest, DaemonIgnoringSigtermKeepsTheWrapperWaiting) {
  Options options;
  options.env = {"PROBE_MODE=ignore-term"};
  start_linked(options);
  Probe probe = ready_probe();
  kill(pid_, SIGTERM);
  ASSERT_TRUE(probe_got(probe.pid, SIGTERM));
  // Every termination signal is recorded and forwarded, the later ones too.
  kill(pid_, SIGTERM);
  ASSERT_TRUE(probe_got(probe.pid, SIGTERM, 2));
  EXPECT_EQ(wait_end(std::chrono::milliseconds(300)), -1) << "did not wait for its daemon";
  EXPECT_TRUE(is_running(probe.pid));
  signal_probe(probe, SIGKILL);
  EXPECT_TRUE(exited_with(wait_end(), 0));
  EXPECT_EQ(probes().size(), 1u) << "started again";
  std::vector<Record> written = records();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[1].function, kKillFunction);
  EXPECT_EQ(written[2].function, kKillFunction);
  EXPECT_EQ(written[3].message, std::to_string(probe.pid) + " is terminated");
}

TEST_F(WrapperTest, SigkillLeavesTheDaemonRunning) {
  start_linked(Options());
  Probe probe = ready_probe();
  kill(pid_, SIGKILL);
  int status = wait_end();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(is_running(probe.pid));
  EXPECT_TRUE(probes()[0].signals.empty());
  // Orphaned, it comes to the test, its nearest subreaper.
  ASSERT_TRUE(wait_until([&] {
    for (const nm_test::Child& child : children_of(getpid())) {
      if (child.pid == probe.pid) {
        return true;
      }
    }
    return false;
  }));
  signal_probe(probe, SIGTERM);
  EXPECT_EQ(waitpid(probe.pid, &status, 0), probe.pid);
  EXPECT_TRUE(exited_with(status, 0));
}

// --- A child before its exec ---------------------------------------------------

// Until its exec a new child holds the supervisor's handlers. A signal that
// reaches it then, forwarded or sent by anyone, must have its default effect,
// as on the daemon, and not be swallowed by a handler meant for the supervisor.
class WrapperEarlySignal : public WrapperTest, public ::testing::WithParamInterface<int> {
 protected:
  fs::path at_exec() const { return dir_ / "at-exec"; }

  // The pid of the child that waits at its exec, once it is not `other`.
  int paused_child(int other = 0) {
    int pid = 0;
    EXPECT_TRUE(wait_until([&] {
      std::string text = read_file(at_exec());
      pid = text.empty() ? 0 : std::stoi(text);
      return pid != 0 && pid != other;
    })) << "no child came to its exec";
    return pid;
  }

  bool recorded_end_of(int pid) {
    return wait_until([&] {
      for (const Record& record : records()) {
        if (record.message == std::to_string(pid) + " is terminated") {
          return true;
        }
      }
      return false;
    });
  }
};

TEST_P(WrapperEarlySignal, EndsTheChildBeforeItsExec) {
  const int sig = GetParam();
  const bool stops = sig == SIGTERM || sig == SIGINT;
  Options options;
  options.shim = true;
  options.env = {"SHIM_EXEC_PAUSE=" + at_exec().string(), "PROBE_MODE=exit:0"};
  start_linked(options);
  // The first child is forked before any handler is in place; the second
  // holds them all.
  const int first = paused_child();
  ASSERT_GT(first, 0);
  fs::remove(at_exec());
  const int second = paused_child(first);
  kill(pid_, sig);
  ASSERT_TRUE(recorded_end_of(second)) << "the signal was swallowed by the child";
  for (const Probe& probe : probes()) {
    EXPECT_NE(probe.pid, second) << "the child went on to its exec";
  }
  if (stops) {
    EXPECT_TRUE(exited_with(wait_end(), 0));
    std::vector<Record> written = records();
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[written.size() - 2].function, kKillFunction);
    EXPECT_EQ(written.back().message, std::to_string(second) + " is terminated");
    return;
  }
  // The supervisor goes on with the next child, which the signal never reached.
  const int third = paused_child(second);
  EXPECT_TRUE(is_running(third));
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
}

INSTANTIATE_TEST_SUITE_P(Signal, WrapperEarlySignal,
                         ::testing::Values(SIGHUP, SIGUSR1, SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// --- Failures -------------------------------------------------------------------------

struct MissingCase {
  const char* name;
  int error;
};

void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

class WrapperMissingDaemon : public WrapperTest,
                             public ::testing::WithParamInterface<MissingCase> {};

TEST_P(WrapperMissingDaemon, FailedChildrenEndAndCyclesRepeatUntilSigterm) {
  const MissingCase& c = GetParam();
  Options options;
  options.name = c.name;
  start_linked(options);
  auto ends = [&] {
    std::size_t count = 0;
    for (const Record& record : records(c.name)) {
      count += record.function == kChildFunction;
    }
    return count;
  };
  ASSERT_TRUE(wait_until([&] {
    // Failed children are reaped: never more than one child, no zombie left.
    std::vector<nm_test::Child> children = children_of(pid_);
    EXPECT_LE(children.size(), 1u);
    return ends() >= 20;
  }));
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
  EXPECT_TRUE(children_of(pid_).empty());
  // Cycles of start, exec-failure and end records up to the stop. Only the
  // termination record may come between a child's start and exec-failure
  // records: the child writes those two.
  std::vector<Record> written = records(c.name);
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i].function == kKillFunction) {
      written.resize(i);
      break;
    }
  }
  const std::string path = kDaemonDir + "nm-" + c.name;
  std::size_t cycles = 0;
  for (std::size_t i = 0; i + 2 < written.size() && written[i].function == kMainFunction &&
                          written[i + 2].function == kChildFunction;
       i += 3, ++cycles) {
    EXPECT_EQ(written[i].message, "gonna to run: " + path);
    EXPECT_EQ(written[i + 1].level, "ERROR");
    EXPECT_EQ(written[i + 1].function, kMainFunction);
    EXPECT_EQ(written[i + 1].message, "what happend:" + std::to_string(c.error) + " ret: -1");
    EXPECT_EQ(written[i + 2].message.find(" is terminated") + 14, written[i + 2].message.size());
  }
  EXPECT_GE(cycles, 15u);
}

INSTANTIATE_TEST_SUITE_P(Daemon, WrapperMissingDaemon,
                         ::testing::Values(MissingCase{"absent", ENOENT},
                                           MissingCase{"noexec", EACCES}),
                         [](const auto& info) { return std::string(info.param.name); });

// sigaction failing for one signal: the handler's and the group's failure
// records, the group's remaining
// signals and the later groups are left for the next cycle, the child is
// still waited for.
class WrapperSigactionFails : public WrapperTest, public ::testing::WithParamInterface<int> {};

TEST_P(WrapperSigactionFails, RecordsAndTriesAgainInTheNextCycle) {
  const int failing = GetParam();
  Options options;
  options.shim = true;
  options.env = {"PROBE_MODE=exit:0", "SHIM_FAIL_SIGNAL=" + std::to_string(failing),
                 "SHIM_LOG=" + (dir_ / "sigaction").string()};
  start_linked(options);
  ASSERT_TRUE(wait_until([&] { return probes().size() >= 4; }));
  // With the termination group missing, SIGTERM would not stop it orderly.
  kill(pid_, SIGKILL);
  wait_end();
  const std::vector<int> order = {SIGINT,  SIGQUIT, SIGTERM, SIGABRT,
                                  SIGCHLD, SIGUSR1, SIGUSR2, SIGHUP};
  std::vector<int> cycle;
  for (int sig : order) {
    cycle.push_back(sig);
    if (sig == failing) {
      break;
    }
  }
  std::vector<int> attempts;
  for (const std::string& line : read_lines(dir_ / "sigaction")) {
    int pid, sig;
    char flags[32], mask[32], old[32];
    ASSERT_EQ(
        std::sscanf(line.c_str(), "%d sigaction %d %31s %31s %31s", &pid, &sig, flags, mask, old),
        5);
    if (pid != pid_) {
      continue;  // the daemon's own
    }
    attempts.push_back(sig);
    // SIGCHLD tells of ends alone.
    const int expected_flags = SA_SIGINFO | (sig == SIGCHLD ? SA_NOCLDSTOP : 0);
    EXPECT_EQ(std::string(flags), "flags=" + std::to_string(expected_flags)) << "signal " << sig;
    EXPECT_EQ(std::string(mask), "mask=empty");
    EXPECT_EQ(std::string(old), "old=none");
  }
  const std::size_t started = probes().size();
  ASSERT_GE(attempts.size(), cycle.size() * (started - 1));
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i], cycle[i % cycle.size()]) << "attempt " << i;
  }
  // The supervisor's own records; the children write theirs meanwhile.
  std::vector<Record> written;
  for (const Record& record : records()) {
    if (record.message.rfind("gonna to run: ", 0) != 0) {
      written.push_back(record);
    }
  }
  std::size_t failures = 0;
  bool child_records = false;
  for (std::size_t i = 0; i < written.size(); ++i) {
    child_records |= written[i].function == kChildFunction;
    if (written[i].function != kRegFunction) {
      continue;
    }
    ++failures;
    EXPECT_EQ(written[i].message,
              "errno:22 error sigaction(): sig[" + std::to_string(failing) + "]");
    ASSERT_LT(i + 1, written.size());
    EXPECT_EQ(written[i + 1].function, kMainFunction);
    EXPECT_EQ(written[i + 1].message, "sigaction: register handler error errno: [22]");
  }
  EXPECT_GE(failures, started - 1);
  EXPECT_EQ(child_records, failing == SIGHUP);
  // The last one may have counted while the supervisor was being killed.
  std::vector<Probe> all = probes();
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i].siblings, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Signal, WrapperSigactionFails, ::testing::Values(SIGINT, SIGCHLD, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(WrapperTest, FailedForkIsRecordedAndTriedAgainAfterOneSecond) {
  Options options;
  options.shim = true;
  options.env = {"SHIM_FAIL_FORKS=2"};
  start_linked(options);
  Probe probe = ready_probe();
  EXPECT_GE(Clock::now() - started_, std::chrono::milliseconds(1900));
  std::vector<Record> written = records();
  ASSERT_GE(written.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(written[i].level, "ERROR");
    EXPECT_EQ(written[i].function, kMainFunction);
    EXPECT_EQ(written[i].message.rfind("fork: error errno: [11]", 0), 0u) << written[i].message;
  }
  EXPECT_EQ(written[2].message, "gonna to run: " + kDaemonDir + "nm-probe");
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
}

TEST_F(WrapperTest, SigtermStopsTheWrapperWhileForksFail) {
  Options options;
  options.shim = true;
  options.env = {"SHIM_FAIL_FORKS=all"};
  start_linked(options);
  ASSERT_TRUE(wait_until([&] { return !records().empty(); }));
  kill(pid_, SIGTERM);
  EXPECT_TRUE(exited_with(wait_end(), 0));
  std::vector<Record> written = records();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back().function, kKillFunction);
  EXPECT_FALSE(fs::exists(report()));
}

}  // namespace
