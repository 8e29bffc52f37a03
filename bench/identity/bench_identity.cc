// Times tavio_get_device_name, with the tool at a path of the benchmark's
// own, against the least any caller must do for the same answer:
// posix_spawn of the same tool with the same arguments, its output read
// from a pipe, and a wait. The two alternate within one run.
//
// usage: bench_identity [ROUNDS]   (default 2000)
// Prints both medians and their ratio; exits 1 when the ratio is above 1.10.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nm_posix.h"
#include "tavio_tool.h"

extern char** environ;

namespace {

const char kUuid[] = "6f1c2a9e4b7d4e0a9c3b5d7f1e2a4c6b%T?";
// one_query expects the sixth field of this record, phone-7, as its answer.
const char kRecord[] = "a1b2,alice,10.8.0.6,l2tp,1700000000,phone-7,10.0.0.2,ppp3\n";
constexpr double kTargetRatio = 1.10;

double now_us() { return static_cast<double>(nm_posix::monotonic_nanos()) / 1e3; }

bool bare_spawn() {
  const char* argv[] = {TOOL_PATH, "mobile", "-l", "-t", "device_info", "-u", kUuid, nullptr};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid;
  int error = posix_spawn(&pid, TOOL_PATH, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  char buffer[2049];
  size_t got = 0;
  ssize_t n;
  while (error == 0 && got < 2048 && (n = read(fds[0], buffer + got, 2048 - got)) > 0) got += n;
  close(fds[0]);
  if (error == 0) waitpid(pid, nullptr, 0);
  return error == 0 && got > 0;
}

bool one_query() {
  char name[64];
  return tavio::device_name(TOOL_PATH, kUuid, name, sizeof name) == 0 &&
         std::string(name) == "phone-7";
}

// Takes the upper middle of an even count: index 1000 of 2000 values. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and ends in the usage line.
  int rounds = argc > 1 ? atoi(argv[1]) : 2000;
  if (rounds <= 0) {
    fprintf(stderr, "usage: bench_identity [ROUNDS]\n");
    return 2;
  }
  char dir[] = "/tmp/bench-identity-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 2;
  std::string record = std::string(dir) + "/record";
  FILE* out = fopen(record.c_str(), "w");
  if (out == nullptr) return 2;
  fputs(kRecord, out);
  fclose(out);
  // Must come before the first round, since bare_spawn passes environ on to the tool.
  setenv("TAVIOC_OUTPUT_FILE", record.c_str(), 1);

  std::vector<double> query_us, bare_us;
  bool ok = true;
  for (int i = -50; i < rounds && ok; ++i) {  // the first 50 warm up
    double query_time = 0, bare_time = 0;
    for (int turn = 0; turn < 2; ++turn) {
      // True when this turn runs the query, whichever turn it is. Round 0 runs the query and then
      // the bare spawn, round 1 the reverse, so neither side always goes first.
      bool query_first = (i % 2 == 0) == (turn == 0);
      double start = now_us();
      // After one failure ok stays false, so nothing more is started and the loop ends.
      ok = ok && (query_first ? one_query() : bare_spawn());
      (query_first ? query_time : bare_time) = now_us() - start;
    }
    if (i >= 0) {
      query_us.push_back(query_time);
      bare_us.push_back(bare_time);
    }
  }
  // Removed before ok is looked at, so that a failed run leaves no folder behind either.
  unlink(record.c_str());
  rmdir(dir);
  if (!ok) {
    fprintf(stderr, "bench_identity: a query or a bare start failed\n");
    return 2;
  }
  double query = median(query_us), bare = median(bare_us);
  printf(
      "rounds %d: query median %.1f us, bare spawn median %.1f us, ratio %.3f (target <= %.2f)\n",
      rounds, query, bare, query / bare, kTargetRatio);
  return query / bare <= kTargetRatio ? 0 : 1;
}
