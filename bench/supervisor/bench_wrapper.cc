// Restarts per second of a daemon that ends at once, under wrapper, under a
// bare fork, exec and waitpid loop of the same program, and under a loop that
// adds only the cycle's two records (record_loop.cc), in alternating rounds;
// then the resident memory and the CPU time while idle of wrapper, runit's
// runsv and s6-supervise, each supervising /bin/sleep.
//
// What separates wrapper and the record loop from the bare loop is what any
// loop pays that forks a process mapping the utility library and writes the
// cycle's two records: the fork's copy-on-write and code page faults (some
// 60 a cycle, about 3 us each) and record 1 in a fresh child (about 64 us).
// Hence wrapper's -z now and its child keeping the handlers until its exec.
// Tried without a gain beyond the rounds' 2 % spread: -z noseparate-code, no
// size check of the log, the libraries' code populated or MADV_DONTFORK'd,
// glibc's per-thread cache off, handlers installed once for all cycles.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nm_test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Short rounds, alternating, so that both sides see the same machine load.
const double kRoundSeconds = 1;
// Odd, so that the median is the value of one real round, index 5 of the sorted 11.
const int kRounds = 11;
const int kIdleSeconds = 5;

// A missing file counts as 0, as before the daemon's first start.
std::uintmax_t size_of(const fs::path& path) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

pid_t spawn(const std::string& exe, const std::vector<std::string>& argv,
            const std::vector<std::string>& env) {
  std::vector<char*> args = nm_test::c_strings(argv);
  return nm_test::fork_child([&] {
    for (const std::string& var : env) {
      putenv(const_cast<char*>(var.c_str()));
    }
    execv(exe.c_str(), args.data());
    return 127;
  });
}

// Starts counted by the daemon over one round, per second.
double rate_over_round(const fs::path& count) {
  // Leaves the loop time to get going before the first size is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::uintmax_t before = size_of(count);
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kRoundSeconds));
  std::uintmax_t after = size_of(count);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The growth in bytes is taken as the number of starts, so the daemon must add exactly one byte
  // per start. The division uses the measured time, since a sleep can overrun: 4000 bytes in 1.25
  // s are 3200 a second.
  return (after - before) / seconds;
}

// exe started as benchquick, its log in dir; stopped with stop_signal.
double supervising_rate(const fs::path& dir, const char* exe, int stop_signal) {
  fs::path count = dir / "supervised.count";
  fs::remove(count);
  fs::path link = dir / "benchquick";
  // create_symlink fails on an existing name, and the wrapper and the record loop use the same
  // link in turn.
  fs::remove(link);
  fs::create_symlink(exe, link);
  pid_t pid = spawn(link, {link}, {"BENCH_COUNT=" + count.string(), "NM_LOG_DIR=" + dir.string()});
  double rate = rate_over_round(count);
  kill(pid, stop_signal);
  // Reaped before returning, so that this loop is gone when the next side is measured.
  waitpid(pid, nullptr, 0);
  return rate;
}

double wrapper_rate(const fs::path& dir) { return supervising_rate(dir, WRAPPER_PATH, SIGTERM); }

// Without handlers the loop ends on SIGKILL; its last daemon ends by itself.
double record_loop_rate(const fs::path& dir) {
  return supervising_rate(dir, RECORD_LOOP_PATH, SIGKILL);
}

double bare_loop_rate(const fs::path& dir) {
  // This file is not removed between rounds and keeps growing, which does no harm because only the
  // difference within a round counts.
  fs::path count = dir / "bare.count";
  pid_t loop =
      spawn(BARE_LOOP_PATH, {"bare_loop", QUICK_DAEMON_PATH}, {"BENCH_COUNT=" + count.string()});
  double rate = rate_over_round(count);
  kill(loop, SIGKILL);
  waitpid(loop, nullptr, 0);
  return rate;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Usage {
  long rss_kb = -1;
  long cpu_ticks = -1;
};

// Reads /proc, so pid must still exist. rss_kb stays -1 when the status has no VmRSS line.
Usage usage_of(pid_t pid) {
  Usage usage;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // stol skips the blanks before the number and stops at the unit after it.
      usage.rss_kb = std::stol(line.substr(6));
    }
  }
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and brackets, so the split starts after the last bracket. The
  // first field read is then number 3, the state, which is why i starts at 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  usage.cpu_ticks = utime + stime;
  return usage;
}

void report_idle(const char* name, pid_t pid) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Usage before = usage_of(pid);
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
  Usage after = usage_of(pid);
  std::vector<nm_test::Child> children = nm_test::children_of(pid);
  std::printf("  %-13s %9ld %14.0f %9zu\n", name, after.rss_kb,
              (after.cpu_ticks - before.cpu_ticks) * 1000.0 / sysconf(_SC_CLK_TCK),
              children.size());
  for (const nm_test::Child& child : children) {
    kill(child.pid, SIGKILL);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

fs::path service_dir(const fs::path& dir, const char* name) {
  fs::path service = dir / name;
  fs::create_directories(service);
  // exec puts sleep in the shell's place, so the supervisor's child is sleep itself. The unnamed
  // stream closes at the end of the statement, so the script is complete before it is made
  // executable.
  std::ofstream(service / "run") << "#!/bin/sh\nexec /bin/sleep 1000000\n";
  fs::permissions(service / "run", fs::perms::owner_all);
  return service;
}

}  // namespace

// The ratios are only printed; the exit status does not depend on them.
int main() {
  char pattern[] = "/tmp/bench-wrapper-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path dir = pattern;
  std::vector<double> wrapped, bare, recorded;
  for (int round = 0; round < kRounds; ++round) {
    wrapped.push_back(wrapper_rate(dir));
    bare.push_back(bare_loop_rate(dir));
    recorded.push_back(record_loop_rate(dir));
  }
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    // Dividing within a round cancels load that both sides shared: 900 to 1000 and 450 to 500 both
    // give 0.90, though the machine was half as fast in the second.
    ratios.push_back(wrapped[round] / recorded[round]);
  }
  std::printf("restarts per second, median of %d alternating rounds of %.0f s:\n", kRounds,
              kRoundSeconds);
  std::printf(
      "  wrapper %.0f, record loop %.0f, ratio %.2f (median of the rounds' ratios %.2f; "
      "target at least 0.95)\n",
      median(wrapped), median(recorded), median(wrapped) / median(recorded), median(ratios));
  std::printf(
      "  bare loop %.0f, wrapper to the bare loop %.2f; record loop to the bare loop %.2f\n",
      median(bare), median(wrapped) / median(bare), median(recorded) / median(bare));

  std::printf("supervising /bin/sleep, idle for %d s:\n", kIdleSeconds);
  std::printf("  %-13s %9s %14s %9s\n", "supervisor", "VmRSS kB", "CPU ms idle", "children");
  fs::path link = dir / "benchsleep";
  fs::create_symlink(WRAPPER_PATH, link);
  report_idle("wrapper", spawn(link, {link, "1000000"}, {"NM_LOG_DIR=" + dir.string()}));
  report_idle("runsv", spawn("/usr/bin/runsv", {"runsv", service_dir(dir, "runsv")}, {}));
  report_idle("s6-supervise",
              spawn("/usr/bin/s6-supervise", {"s6-supervise", service_dir(dir, "s6")}, {}));
  // Takes the counts, the logs and the service folders with it, after the last supervisor has been
  // reaped.
  fs::remove_all(dir);
  return 0;
}
