// kestrad_cli's log on a file system that is full, and with a FIFO at the
// log's path: the records are dropped, the history stays as it was, and the
// program neither blocks nor changes its output or status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nm_test_support.h"

namespace fs = std::filesystem;

namespace {

const char kVersion[] = "CLI VERSION v1.0.0, 2022/10/24\n";

struct ClientRun {
  bool ended = false;  // false: still running at the patience, then killed
  int status = -1;
  std::string out, err;
};

// kestrad_cli with args and exactly env, its output kept in dir.
ClientRun run_client(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& dir) {
  std::vector<std::string> argv = {KESTRAD_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> vars;
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> arg_ptrs = nm_test::c_strings(argv);
  std::vector<char*> env_ptrs = nm_test::c_strings(vars);
  const std::string out = dir + "/out", err = dir + "/err";
  ClientRun run;
  pid_t pid = nm_test::fork_child([&] {
    int in_fd = open("/dev/null", O_RDONLY);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0) {
      return 126;
    }
    execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    return 127;
  });
  if (pid < 0) return run;
  int status = 0;
  if (!nm_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) != 0; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return run;
  }
  run.ended = true;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = nm_test::read_file(out);
  run.err = nm_test::read_file(err);
  return run;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A small tmpfs of its own, filled to the last byte but for what is left in
// the last pages of the files already on it.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    ASSERT_EQ(mkdir(disk().c_str(), 0755), 0);
    if (mount("tmpfs", disk().c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(disk().c_str(), MNT_DETACH);
  }

  std::string disk() const { return tmp_ / "disk"; }
  std::string log() const { return disk() + "/KESTRAD.log"; }
  std::string filler() const { return disk() + "/filler"; }

  // Whole pages first, then byte by byte up to the last page.
  bool fill_up() {
    int fd = open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string page(4096, 'f');
    while (write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
    }
    while (write(fd, "f", 1) == 1) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
  }

  ClientRun version() {
    return run_client({"version"}, {{"NM_LOG_DIR", disk()}, {"KESTRAD_SOCKET", tmp_ / "none"}},
                      tmp_.path());
  }

  nm_test::TempDir tmp_{"log-faults"};
  bool mounted_ = false;
};

// Each record is longer than the room left in the log's last page, so each
// write is cut short by the full disk; none of it may stay, and nothing may
// be moved or emptied.
TEST_F(FullDisk, RecordsAreDroppedAndTheHistoryKept) {
  const std::string history(4096 - 48, 'h'), older = std::string(2000, 'o');
  nm_test::write_file(log(), history);
  nm_test::write_file(log() + ".1", older);
  ASSERT_TRUE(fill_up());
  for (int run = 0; run < 2; ++run) {
    ClientRun r = version();
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(nm_test::read_file(log()) == history) << "the log changed";
  EXPECT_TRUE(nm_test::read_file(log() + ".1") == older) << "the old log changed";
  EXPECT_EQ(names_in(disk()), (std::set<std::string>{"KESTRAD.log", "KESTRAD.log.1", "filler"}));

  // Room again: the records follow the history.
  ASSERT_EQ(unlink(filler().c_str()), 0);
  ClientRun r = version();
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(r.status, 0);
  const std::string text = nm_test::read_file(log());
  ASSERT_GT(text.size(), history.size());
  EXPECT_TRUE(text.compare(0, history.size(), history) == 0) << "the history changed";
  const std::string records = text.substr(history.size());
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 3) << records;
  EXPECT_NE(records.find("] Enter\n"), std::string::npos) << records;
  EXPECT_TRUE(nm_test::read_file(log() + ".1") == older) << "the old log changed";
}

// A FIFO at the log's path, with or without a reader: the records are
// dropped, nothing goes into the FIFO, and the client answers as always.
class FifoLog : public ::testing::TestWithParam<bool> {
 protected:
  nm_test::TempDir tmp_{"log-faults"};
};

TEST_P(FifoLog, ClientNeitherBlocksNorWritesIntoIt) {
  const bool with_reader = GetParam();
  const std::string log = tmp_ / "KESTRAD.log";
  ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
  int reader = -1;
  if (with_reader) {
    reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  }
  ClientRun r = run_client({"version"}, {{"NM_LOG_DIR", tmp_.path()}}, tmp_.path());
  ASSERT_TRUE(r.ended) << "blocked on the FIFO";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersion);
  EXPECT_EQ(r.err, "");
  if (reader >= 0) {
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), 0) << "a record went into the FIFO";
    close(reader);
  }
  struct stat st;
  ASSERT_EQ(lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(nm_test::exists(log + ".1"));
}

INSTANTIATE_TEST_SUITE_P(Log, FifoLog, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithReader" : "WithoutReader");
                         });

}  // namespace
