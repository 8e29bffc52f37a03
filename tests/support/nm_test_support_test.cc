// The harness that every test folder stands on: a fault here would weaken
// the tests above it without failing them.
#include "nm_test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace {

TEST(TestSupport, RunKeepsEachStreamTheStatusTheEnvironmentAndTheFolder) {
  nm_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const struct {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string cwd, out, err;
    int status;
  } cases[] = {
      {{"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, {}, "", "out", "err", 3},
      {{"/usr/bin/env"}, {{"ONLY", "this"}}, "", "ONLY=this\n", "", 0},
      {{"/bin/sh", "-c", "pwd; cat"}, {}, dir.path(), dir.path() + "\n", "", 0},
      {{"/bin/sh", "-c", "kill -TERM $$"}, {}, "", "", "", -1},
      {{dir / "missing"}, {}, "", "", "", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    nm_test::Outcome o = nm_test::run(c.argv, c.env, c.cwd);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
  }
}

TEST(TestSupport, ForkedChildEndsWithWhatItsBodyReturnsAndIsAChildUntilReaped) {
  for (int status : {0, 1, 126}) {
    pid_t pid = nm_test::fork_child([status] { return status; });
    ASSERT_GT(pid, 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(nm_test::has_no_child()) << "an ended child not yet reaped";
    EXPECT_EQ(nm_test::wait_exit_status(pid), status);
    EXPECT_TRUE(nm_test::has_no_child());
  }
}

TEST(TestSupport, WaitUntilGivesUpAfterItsPatienceOnly) {
  using Clock = std::chrono::steady_clock;
  int tries = 0;
  EXPECT_TRUE(nm_test::wait_until([&] { return ++tries == 3; }));
  EXPECT_EQ(tries, 3);
  const auto start = Clock::now();
  EXPECT_FALSE(nm_test::wait_until([] { return false; }, std::chrono::milliseconds(50)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST(TestSupport, ReadLinesTakesEveryLineAndALastOneWithoutItsLineFeed) {
  nm_test::TempDir dir;
  const struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    nm_test::write_file(dir / "file", c.text);
    EXPECT_EQ(nm_test::read_lines(dir / "file"), c.lines) << c.text;
  }
  EXPECT_TRUE(nm_test::read_lines(dir / "missing").empty());
  nm_test::write_file(dir / "bytes", std::string("a\0b\r\n", 5));
  EXPECT_EQ(nm_test::read_lines(dir / "bytes"),
            std::vector<std::string>({std::string("a\0b\r", 4)}));
  EXPECT_EQ(nm_test::read_file(dir / "bytes"), std::string("a\0b\r\n", 5));
}

}  // namespace
