#include "service.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "nm_posix.h"

namespace bench {

namespace {

const char kSocketName[] = "DEZUVERIva.sock";

}  // namespace

bool Service::start(const std::vector<Account>& accounts) {
  if (!dir_.ok()) {
    perror("bench: temporary folder");
    return false;
  }
  const std::string accounts_path = dir_ / "accounts";
  FILE* f = fopen(accounts_path.c_str(), "w");
  if (f == nullptr) {
    perror("bench: accounts file");
    return false;
  }
  for (const Account& a : accounts) fprintf(f, "%s:%s\n", a.name.c_str(), a.hash.c_str());
  if (fclose(f) != 0) {
    perror("bench: accounts file");
    return false;
  }
  setenv("CORBEL_BUS_DIR", dir_.path().c_str(), 1);
  // The socket appears once the service accepts.
  if (!process_.start(
          {DEZUVERIVA_PATH, "-a", accounts_path, "-l", dir_ / "records", "-d", dir_.path()},
          socket_path())) {
    fprintf(stderr, "bench: %s ended or gave no socket %s\n", DEZUVERIVA_PATH,
            socket_path().c_str());
    return false;
  }
  return true;
}

std::string Service::socket_path() const { return dir_ / kSocketName; }

double Service::cpu_seconds() const {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid()));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char line[1024];
  bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  // The fields after the command name, which may hold spaces; utime and
  // stime are the 14th and 15th of the line.
  const char* rest = got ? strrchr(line, ')') : nullptr;
  unsigned long long utime, stime;
  if (rest == nullptr || sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                &utime, &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double now_us() { return static_cast<double>(nm_posix::monotonic_nanos()) / 1e3; }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace bench
