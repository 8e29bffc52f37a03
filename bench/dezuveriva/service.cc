/*
 * Starts the service under test in a temporary folder and measures what it costs in threads and
 * CPU time. start and start_radius differ only in the file they write and the option that names
 * it; both end in launch, which adds the shared options and waits for the socket. The free
 * functions below supply the clock and the statistics for the measurements.
 */
#include "service.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "nm_posix.h"

namespace bench {

namespace {

const char kSocketName[] = "DEZUVERIva.sock";

}  // namespace

bool Service::write_file(const std::string& name, const std::string& text) {
  if (!dir_.ok()) {
    perror("bench: temporary folder");
    return false;
  }
  const std::string path = path_of(name);
  nm_test::write_file(path, text);
  // The comparison catches a write that failed or came out short, of which write_file gives no
  // result here.
  if (chmod(path.c_str(), 0600) != 0 || nm_test::read_file(path) != text) {
    fprintf(stderr, "bench: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

bool Service::start(const std::vector<Account>& accounts, const std::vector<std::string>& extra) {
  std::string lines;
  for (const Account& a : accounts) lines += a.name + ":" + a.hash + "\n";
  if (!write_file("accounts", lines)) return false;
  std::vector<std::string> argv = {DEZUVERIVA_PATH, "-a", path_of("accounts")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return launch(argv);
}

bool Service::start_radius(const std::string& conf_text, const std::vector<std::string>& extra) {
  if (!write_file("radius.conf", conf_text)) return false;
  std::vector<std::string> argv = {DEZUVERIVA_PATH, "-r", path_of("radius.conf")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return launch(argv);
}

bool Service::launch(std::vector<std::string> argv) {
  argv.insert(argv.end(), {"-l", dir_ / "records", "-d", dir_.path()});
  // The environment belongs to the whole benchmark process, so a later launch of another Service
  // points the variable at that one's folder.
  setenv("CORBEL_BUS_DIR", dir_.path().c_str(), 1);
  if (!process_.start(argv, socket_path())) {
    fprintf(stderr, "bench: %s ended or gave no socket %s\n", DEZUVERIVA_PATH,
            socket_path().c_str());
    return false;
  }
  return true;
}

int Service::threads() const {
  DIR* dir = opendir(("/proc/" + std::to_string(pid()) + "/task").c_str());
  if (dir == nullptr) return 0;
  // One entry per thread; the test on the dot leaves out "." and "..".
  int n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

std::string Service::socket_path() const { return dir_ / kSocketName; }

double cpu_seconds_of(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char line[1024];
  bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  // The fields after the command name, which may hold spaces; utime and
  // stime are the 14th and 15th of the line.
  const char* rest = got ? strrchr(line, ')') : nullptr;
  unsigned long long utime, stime;
  // The skipped conversions cover fields 3 to 13: one character, five signed and five unsigned
  // numbers. They do not count in sscanf's result, hence the 2.
  if (rest == nullptr || sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                &utime, &stime) != 2) {
    return -1;
  }
  // Both times are in clock ticks: 150 and 50 at 100 ticks a second give 2.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Service::cpu_seconds() const { return cpu_seconds_of(pid()); }

double now_us() { return static_cast<double>(nm_posix::monotonic_nanos()) / 1e3; }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest index without interpolating: for 4 values and p 0.5, 1.5 + 0.5 gives
  // index 2, the upper of the middle two; p 1 gives the greatest.
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace bench
