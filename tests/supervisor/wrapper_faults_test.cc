// wrapper supervising a daemon that crashes at once, 10,000 times in a row:
// its descriptors and its resident memory do not grow with the restarts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "nm_test_support.h"

namespace fs = std::filesystem;

namespace {

// The sanitizer's allocator settles only after some thousands of cycles.
const std::uintmax_t kWarmUp = 5000;
const std::uintmax_t kRestarts = 10000;

struct Usage {
  std::set<std::string> fds;  // "N -> target"
  long rss_kib = -1;
};

Usage usage_of(pid_t pid) {
  Usage usage;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(proc / "fd", error)) {
    std::error_code unreadable;
    fs::path target = fs::read_symlink(entry.path(), unreadable);
    usage.fds.insert(entry.path().filename().string() + " -> " + target.string());
  }
  std::ifstream status(proc / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return usage;
}

std::uintmax_t starts_counted(const fs::path& counter) {
  std::error_code error;
  std::uintmax_t size = fs::file_size(counter, error);
  return error ? 0 : size;
}

// False when the wrapper ended first.
bool wait_for_starts(const fs::path& counter, std::uintmax_t count, pid_t wrapper) {
  bool ended = false;
  return nm_test::wait_until(
             [&] {
               ended = waitpid(wrapper, nullptr, WNOHANG) == wrapper;
               return ended || starts_counted(counter) >= count;
             },
             std::chrono::minutes(8)) &&
         !ended;
}

class WrapperCrashLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // wrapper through a link named faultcrash, so that it runs nm-faultcrash;
  // its records go to a log file in the test's folder, which rolls over.
  void start() {
    const fs::path link = dir_ / "faultcrash";
    fs::create_symlink(WRAPPER_PATH, link);
    const std::string count = "CRASH_COUNT=" + counter().string();
    const std::string log_dir = "NM_LOG_DIR=" + dir_.string();
    // Without a quarantine, freed memory is reused as in the plain build.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string asan_options =
        std::string("ASAN_OPTIONS=quarantine_size_mb=0") + (asan ? std::string(":") + asan : "");
    pid_ = nm_test::fork_child([&] {
      setsid();
      // Not left restarting its daemon when the test itself is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      unsetenv("NALOG");
      putenv(const_cast<char*>(count.c_str()));
      putenv(const_cast<char*>(log_dir.c_str()));
      putenv(const_cast<char*>(asan_options.c_str()));
      execl(link.c_str(), link.c_str(), static_cast<char*>(nullptr));
      return 126;
    });
    ASSERT_GE(pid_, 0);
  }

  fs::path counter() const { return dir_ / "starts"; }

  nm_test::TempDir tmp_{"wrapper-faults"};
  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(WrapperCrashLoop, TenThousandRestartsLeaveDescriptorsAndMemoryAsTheyWere) {
  start();
  ASSERT_TRUE(wait_for_starts(counter(), kWarmUp, pid_));
  const Usage first = usage_of(pid_);
  ASSERT_TRUE(wait_for_starts(counter(), kWarmUp + kRestarts, pid_));
  const Usage last = usage_of(pid_);

  std::printf("after %ju starts: %zu descriptors, %ld KiB; after %ju: %zu, %ld KiB\n", kWarmUp,
              first.fds.size(), first.rss_kib, kWarmUp + kRestarts, last.fds.size(), last.rss_kib);
  ASSERT_GT(first.rss_kib, 0);
  EXPECT_EQ(last.fds, first.fds);
  // A leak of 100 bytes a restart would show as 1 MB.
  EXPECT_LT(last.rss_kib - first.rss_kib, 512) << first.rss_kib << " KiB, then " << last.rss_kib;
  // The log rolled over on the way and kept at most one old file.
  EXPECT_TRUE(fs::exists(dir_ / "faultcrash-wrapper.log.1"));
  EXPECT_LE(fs::file_size(dir_ / "faultcrash-wrapper.log"), 1024u * 1024u + 4096u);

  kill(pid_, SIGTERM);
  int status = -1;
  EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
