// The harness that every test folder stands on: a fault here would weaken
// the tests above it without failing them.
#include "nm_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// Runs the shared test helpers against real processes, files, pipes and sockets and compares what
// they give with exact expected results. Several tests walk a table whose rows pair an input with
// its outcome. The tests on child processes count on the test process having no other child when
// they start, so each reaps what it forked before it ends. Files and sockets live in a temporary
// folder that goes with the test.
TEST(TestSupport, RunKeepsEachStreamTheStatusTheEnvironmentAndTheFolder) {
  nm_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The environment is replaced, not extended: env prints the one variable given. With /dev/null
  // as input, cat ends at once and leaves only the folder's name. Death by a signal gives -1, and
  // a program that cannot be executed gives 127 with both streams empty.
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
    // WNOWAIT waits for the end but leaves the child a zombie, so it still counts as a child and
    // wait_exit_status can still collect its status.
    ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(nm_test::has_no_child()) << "an ended child not yet reaped";
    EXPECT_EQ(nm_test::wait_exit_status(pid), status);
    EXPECT_TRUE(nm_test::has_no_child());
  }
}

TEST(TestSupport, WaitUntilGivesUpAfterItsPatienceOnly) {
  using Clock = std::chrono::steady_clock;
  // Counts the calls: the condition holds on the third, and a count of exactly 3 shows that it is
  // not tried again.
  int tries = 0;
  EXPECT_TRUE(nm_test::wait_until([&] { return ++tries == 3; }));
  EXPECT_EQ(tries, 3);
  const auto start = Clock::now();
  EXPECT_FALSE(nm_test::wait_until([] { return false; }, std::chrono::milliseconds(50)));
  // Only the lower bound is checked, as a busy machine can stretch the wait.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST(TestSupport, ReadLinesTakesEveryLineAndALastOneWithoutItsLineFeed) {
  nm_test::TempDir dir;
  // A final line feed ends the last line and starts no empty one, while an empty line in the
  // middle is kept.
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
  // The length 5 is needed because the text holds a zero byte. Only the line feed is taken off, so
  // the line read back has 4 bytes, carriage return included.
  nm_test::write_file(dir / "bytes", std::string("a\0b\r\n", 5));
  EXPECT_EQ(nm_test::read_lines(dir / "bytes"),
            std::vector<std::string>({std::string("a\0b\r", 4)}));
  EXPECT_EQ(nm_test::read_file(dir / "bytes"), std::string("a\0b\r\n", 5));
}

TEST(TestSupport, KeptRequestsComeInTheirOrderUpToTheFirstMissing) {
  nm_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(nm_test::kept_requests(dir.path()).empty());
  // Going up to 11 tells order by number from order by name, in which request.10 would come before
  // request.2.
  for (int n = 1; n <= 11; ++n) {
    nm_test::write_file(dir / ("request." + std::to_string(n)), "r" + std::to_string(n));
  }
  // An empty request still counts as one and does not end the list.
  nm_test::write_file(dir / "request.2", "");
  // A name with a suffix is not request.12, so the list ends at 11 and request.13, after the gap,
  // is left out.
  nm_test::write_file(dir / "request.12.tmp", "half");
  nm_test::write_file(dir / "request.13", "after a gap");
  const std::vector<std::string> kept = nm_test::kept_requests(dir.path());
  ASSERT_EQ(kept.size(), 11u);
  EXPECT_EQ(kept[0], "r1");
  EXPECT_EQ(kept[1], "");
  EXPECT_EQ(kept[9], "r10");
  EXPECT_EQ(kept[10], "r11");
}

TEST(TestSupport, ChildrenExceptOneAreAllTheOthers) {
  // The pipe keeps both children alive while they are listed: their reads block as long as a write
  // end is open somewhere.
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  auto wait_for_end = [&] {
    char byte;
    // Each child must close its inherited write end, or its own copy would keep its read from ever
    // seeing the end of the pipe.
    close(hold[1]);
    return static_cast<int>(read(hold[0], &byte, 1));
  };
  pid_t first = nm_test::fork_child(wait_for_end);
  pid_t second = nm_test::fork_child(wait_for_end);
  close(hold[0]);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(nm_test::children_except(first), std::vector<pid_t>{second});
  EXPECT_EQ(nm_test::children_except(second), std::vector<pid_t>{first});
  std::vector<pid_t> both = nm_test::children_except(-1);
  // Sorted because the test does not count on the order of the list.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<pid_t>{std::min(first, second), std::max(first, second)}));
  // This closes the last write end: both reads return 0, which becomes each child's exit status.
  close(hold[1]);
  EXPECT_EQ(nm_test::wait_exit_status(first), 0);
  EXPECT_EQ(nm_test::wait_exit_status(second), 0);
  EXPECT_TRUE(nm_test::children_except(-1).empty());
}

TEST(TestSupport, StderrCaptureTakesWhatWasWrittenAndGivesDescriptorTwoBack) {
  struct stat before, after;
  ASSERT_EQ(fstat(2, &before), 0);
  std::string taken;
  {
    nm_test::StderrCapture capture;
    fputs("buffered ", stderr);
    ASSERT_EQ(write(2, "raw\n", 4), 4);
    taken = capture.take();
    EXPECT_EQ(capture.take(), taken) << "a second take reads the same file";
  }
  EXPECT_EQ(taken, "buffered raw\n");
  ASSERT_EQ(fstat(2, &after), 0);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  {
    nm_test::StderrCapture unread;
    fputs("dropped\n", stderr);
  }
  ASSERT_EQ(fstat(2, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "given back without a take";
  {
    nm_test::StderrCapture quiet(nm_test::StderrCapture::Keep::kNothing);
    struct stat during, null_device;
    ASSERT_EQ(fstat(2, &during), 0);
    ASSERT_EQ(stat("/dev/null", &null_device), 0);
    EXPECT_TRUE(S_ISCHR(during.st_mode) && during.st_rdev == null_device.st_rdev)
        << "dropped into /dev/null, not kept in a file";
    fputs("dropped\n", stderr);
    EXPECT_EQ(quiet.take(), "");
  }
  ASSERT_EQ(fstat(2, &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "given back after dropping";
}

TEST(TestSupport, UnixSocketsBoundListeningOrNotAndConnected) {
  nm_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(nm_test::connect_unix(dir / "absent.sock"), -1);
  int stale = nm_test::bind_unix(dir / "stale.sock", -1);
  ASSERT_GE(stale, 0);
  EXPECT_EQ(nm_test::connect_unix(dir / "stale.sock"), -1) << "nobody listens";
  EXPECT_EQ(nm_test::bind_unix(dir / "stale.sock", 4), -1) << "the path is taken";
  close(stale);
  int listener = nm_test::bind_unix(dir / "listening.sock", 4);
  ASSERT_GE(listener, 0);
  int caller = nm_test::connect_unix(dir / "listening.sock");
  ASSERT_GE(caller, 0);
  EXPECT_EQ(fcntl(caller, F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(fcntl(listener, F_GETFD), FD_CLOEXEC);
  // The connection was queued by the listening socket, so one thread can connect first and accept
  // afterwards.
  int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ASSERT_EQ(write(caller, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(served, &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  close(served);
  close(caller);
  close(listener);
  // 120 characters exceed the 108 bytes that a Unix socket address has for its path on Linux,
  // however short the folder's name.
  const std::string too_long = dir / std::string(120, 'l');
  EXPECT_EQ(nm_test::bind_unix(too_long, 4), -1);
  EXPECT_EQ(nm_test::connect_unix(too_long), -1);
}

TEST(TestSupport, ReferenceHashIsTheLineThatTheHashModePrints) {
  nm_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // In the place of the service: -p reads one line and prints it marked.
  const std::string service = dir / "service";
  nm_test::write_file(service,
                      "#!/bin/sh\n[ \"$1\" = -p ] || exit 2\nread -r line\n"
                      "[ -n \"$line\" ] || exit 1\necho \"H:$line\"\n");
  ASSERT_EQ(chmod(service.c_str(), 0755), 0);
  EXPECT_EQ(nm_test::reference_hash(service, "open sesame"), "H:open sesame");
  // The password reaches the program on its standard input, so one that looks like an option is
  // hashed like the others.
  EXPECT_EQ(nm_test::reference_hash(service, "-n"), "H:-n");
  EXPECT_EQ(nm_test::reference_hash(service, ""), "") << "a failed hash mode";
  EXPECT_EQ(nm_test::reference_hash(dir / "absent", "x"), "");
}

}  // namespace
