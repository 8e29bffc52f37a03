// The bus library's calls and results, and the reference VPN database
// service behind verify_user_account and corbel_call.
#include <corbel.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "bus_peer.h"
#include "bus_request.h"
#include "nm_test_support.h"

using nm_test::read_file;
using nm_test::write_file;

namespace {

// Two kinds of peer answer the client library over Unix sockets in a temporary directory: a
// BusPeer whose replies and behaviour the test sets, and the reference service run as its own
// process. Both fixtures point CORBEL_BUS_DIR at their own directory before a test makes a call,
// because the library looks for NAME.sock there. The first group drives cb_io_write, cb_call and
// cb_io_read and checks statuses and exact bytes. The second goes through verify_user_account and
// corbel_call, and compares their results with the records file the service writes.
const size_t kMiB = 1024 * 1024;

// An empty reply and no reply both leave reply as "", so has_reply is what tells them apart.
struct CallResult {
  int status;
  std::string reply;
  bool has_reply;
};

// Runs one whole exchange on a buffer of its own. The reply is copied out before cb_io_free, so
// the result does not depend on the buffer's lifetime. The checks are EXPECT, since ASSERT cannot
// be used in a function that returns a value.
CallResult call(const char* service, const char* method, const std::string& request,
                int timeout = 10, int flags = -1) {
  cb_io_t* io = cb_io_create();
  EXPECT_NE(io, nullptr);
  EXPECT_EQ(cb_io_write(io, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  CallResult r{cb_call(service, method, io, timeout, flags), "", false};
  size_t len = 0;
  const char* reply = cb_io_read(io, &len);
  if (reply != nullptr) {
    r.has_reply = true;
    r.reply.assign(reply, len);
    // The reply is followed by a NUL that len does not count, so callers may read it as a C
    // string.
    EXPECT_EQ(reply[len], '\0');
  }
  cb_io_free(io);
  return r;
}

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The variable belongs to the process and outlives a test, so each SetUp overwrites it;
    // BusDirFromTheEnvironment, for one, leaves it empty.
    setenv("CORBEL_BUS_DIR", dir_.path().c_str(), 1);
  }

  // The mode sets how the peer treats a call: "answer" sends the reply given to set_reply, "hang"
  // lets the caller time out, and "drop" closes without reading.
  void start_fixture(const std::string& mode = "answer") { ASSERT_TRUE(fixture_.start(mode)); }

  // Must stay ahead of fixture_, whose initializer reads dir_.path(); destruction runs the other
  // way, so the peer goes before its directory.
  nm_test::TempDir dir_;
  nm_test::BusPeer fixture_{dir_.path(), "Echo"};
};

TEST_F(Bus, SendsMethodLineAndRequestAndReadsTheWholeReply) {
  start_fixture();
  std::string reply(300000, 'r');
  reply[12345] = '\0';  // a reply is bytes; its length counts
  fixture_.set_reply(reply);
  cb_io_t* io = cb_io_create();
  ASSERT_NE(io, nullptr);
  // An arbitrary mark: a read without a reply must leave the length as it was.
  size_t len = 77;
  EXPECT_EQ(cb_io_read(io, &len), nullptr) << "no reply before a call";
  EXPECT_EQ(len, 77u);
  EXPECT_EQ(cb_io_write(io, "first ", 6), 6);
  // Zero bytes from a valid pointer are a success that adds nothing, whereas a null pointer is
  // refused even with length 0 (see RequestsUpTo1MiB).
  EXPECT_EQ(cb_io_write(io, "", 0), 0);
  EXPECT_EQ(cb_io_write(io, "second", 6), 6);
  EXPECT_EQ(cb_call("Echo", "Do.It", io, 10, 0), 0);
  const char* text = cb_io_read(io, &len);
  ASSERT_NE(text, nullptr);
  // Compared by length: a C string comparison would stop at the NUL at offset 12345.
  EXPECT_EQ(std::string(text, len), reply);
  cb_io_free(io);
  // On the wire a call is the method, one line feed and the joined writes, with no terminator.
  EXPECT_EQ(fixture_.last_call(), "Do.It\nfirst second");
}

// Tries both ends of the range: 0 and 1048576 bytes arrive whole, while 1048577 fail the call and
// leave no reply at all, not a shortened one.
TEST_F(Bus, RepliesUpTo1MiB) {
  start_fixture();
  fixture_.set_reply("");
  CallResult empty = call("Echo", "M", "x");
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.has_reply);
  EXPECT_EQ(empty.reply, "");

  fixture_.set_reply(std::string(kMiB, 'a'));
  CallResult full = call("Echo", "M", "x");
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.reply.size(), kMiB);

  fixture_.set_reply(std::string(kMiB + 1, 'a'));
  CallResult over = call("Echo", "M", "x");
  EXPECT_EQ(over.status, CB_IO_ERROR);
  EXPECT_FALSE(over.has_reply);
}

TEST_F(Bus, RequestsUpTo1MiB) {
  start_fixture();
  fixture_.set_reply("ok");
  cb_io_t* io = cb_io_create();
  std::string half(kMiB / 2, 'q');
  EXPECT_EQ(cb_io_write(io, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  EXPECT_EQ(cb_io_write(io, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  // The two halves fill the buffer to exactly 1048576 bytes, so a single further byte is refused.
  // The refusal must not spoil what is already there, as the call below still succeeds.
  EXPECT_EQ(cb_io_write(io, "q", 1), -1) << "over 1 MiB";
  EXPECT_EQ(cb_io_write(io, nullptr, 0), -1);
  EXPECT_EQ(cb_io_write(nullptr, "q", 1), -1);
  EXPECT_EQ(cb_call("Echo", "M", io, 10, -1), 0);
  cb_io_free(io);
  cb_io_free(nullptr);
  // The 2 extra bytes are "M" and its line feed; had the refused byte been kept, there would be 3.
  EXPECT_EQ(fixture_.last_call().size(), kMiB + 2);
}

TEST_F(Bus, ResultsOfFailedCalls) {
  start_fixture();
  fixture_.set_reply("ok");
  cb_io_t* io = cb_io_create();
  const std::string too_long(200, 's');  // no room in a socket address
  struct Case {
    const char* service;
    const char* method;
    cb_io_t* io;
    int flags;
    int status;
  };
  // The service name becomes part of a socket path, so an empty name, "..", and one with a slash
  // are bad arguments rather than absent services. A line feed in the method would end the method
  // line early. Of the flags tried, -1 and 0 pass and 1 does not.
  const Case cases[] = {
      {"Echo", "M", io, -1, CB_OK},
      {"Echo", "M", io, 0, CB_OK},
      {"Echo", "M", nullptr, -1, CB_BAD_ARGS},
      {"Echo", "M", io, 1, CB_BAD_ARGS},
      {"", "M", io, -1, CB_BAD_ARGS},
      {nullptr, "M", io, -1, CB_BAD_ARGS},
      {"../Echo", "M", io, -1, CB_BAD_ARGS},
      {"..", "M", io, -1, CB_BAD_ARGS},
      {"Echo", "", io, -1, CB_BAD_ARGS},
      {"Echo", nullptr, io, -1, CB_BAD_ARGS},
      {"Echo", "M\nN", io, -1, CB_BAD_ARGS},
      {"Absent", "M", io, -1, CB_NO_SERVICE},
      {too_long.c_str(), "M", io, -1, CB_BAD_ARGS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cb_call(c.service, c.method, c.io, 10, c.flags), c.status)
        << (c.service ? c.service : "(null)") << " " << (c.method ? c.method : "(null)");
  }
  cb_io_free(io);
}

TEST_F(Bus, SocketWithoutListenerIsNoService) {
  // Closing a bound Unix socket leaves its file behind, so the path exists but connecting is
  // refused. Callers get the same status as for a missing file.
  int fd = nm_test::bind_unix(dir_.file("Stale.sock"), -1);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(call("Stale", "M", "x").status, CB_NO_SERVICE);
}

TEST_F(Bus, BusDirFromTheEnvironment) {
  start_fixture();
  fixture_.set_reply("ok");
  EXPECT_EQ(call("Echo", "M", "x").status, 0);
  nm_test::TempDir other;
  // Changed in mid-process after a call that succeeded, so the library has to look the variable up
  // again and not keep the first directory.
  setenv("CORBEL_BUS_DIR", other.path().c_str(), 1);
  EXPECT_EQ(call("Echo", "M", "x").status, CB_NO_SERVICE);
  // Empty: the default dir, where this test's service is not.
  setenv("CORBEL_BUS_DIR", "", 1);
  EXPECT_EQ(call("Echo-vpnauth-test-absent", "M", "x").status, CB_NO_SERVICE);
}

TEST_F(Bus, TimeoutCoversTheWholeCall) {
  start_fixture("hang");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("Echo", "M", "x", 2).status, CB_TIMEOUT);
  double took = nm_test::seconds_since(start);
  // Slightly under the 2 seconds asked for, to allow for clock rounding; the upper bound is wide
  // so that a busy machine does not fail the test.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 20.0);
  // A request larger than the socket buffers, never read: the sending itself
  // is bounded too.
  int fd = nm_test::bind_unix(dir_.file("Deaf.sock"), 4);
  ASSERT_GE(fd, 0);
  start = std::chrono::steady_clock::now();
  // Nobody accepts on this socket, yet connect completes against a listening one, so it is the
  // sending that gets stuck.
  EXPECT_EQ(call("Deaf", "M", std::string(kMiB, 'x'), 1).status, CB_TIMEOUT);
  took = nm_test::seconds_since(start);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 20.0);
  close(fd);
}

TEST_F(Bus, ServiceClosingUnreadIsAnIoFailure) {
  start_fixture("drop");
  // A request of 1 MiB keeps the sending under way when the peer closes. The service was reached,
  // so the status is not CB_NO_SERVICE.
  EXPECT_EQ(call("Echo", "M", std::string(kMiB, 'x')).status, CB_IO_ERROR);
}

// The SHA-512 crypt hash of the empty password, which the service's own
// hash mode refuses to make.
const char kEmptyPasswordHash[] =
    "$6$emptyemptyempty$IHpYTSsZ1tOAvdLDsdVAlx5/xWD8Jbyaoe2hD/"
    "RiHEUYKa3d4CPjO06hDAIYqcygUqHpscHMJa2u/"
    "iQ0vYB/i1";

// The reference service, with an accounts file made by its own hash mode.
class ReferenceService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    setenv("CORBEL_BUS_DIR", dir_.path().c_str(), 1);
    std::string long_password(192, 'L');
    // Includes a comment, a blank line and a name that itself holds colons, so the hash has to be
    // found after the last colon of a line.
    write_file(dir_.file("accounts"),
               "# test accounts\n\nalice:" + hash("open sesame") + "\nbob:with:colon:" + hash("b") +
                   "\nlong:" + hash(long_password) + "\nempty:" + kEmptyPasswordHash + "\n");
    // The service's -d directory must be the one in CORBEL_BUS_DIR, or client and service would
    // not meet.
    ASSERT_TRUE(service_.start({DEZUVERIVA_PATH, "-a", dir_.file("accounts"), "-l",
                                dir_.file("records"), "-d", dir_.path()},
                               dir_.file("DEZUVERIva.sock")));
  }

  std::string hash(const std::string& password) {
    std::string h = nm_test::reference_hash(DEZUVERIVA_PATH, password);
    // Catches a failed hash run here, before its output lands in the accounts file and shows up as
    // a puzzling refusal.
    EXPECT_EQ(h.substr(0, 3), "$6$");
    return h;
  }

  std::vector<std::string> records() { return nm_test::read_lines(dir_.file("records")); }

  // The capture lasts until the result has been computed, which keeps the call's messages out of
  // the test output.
  int quiet_verify(const std::string& user, const std::string& password) {
    nm_test::StderrCapture capture;
    return verify_user_account(user.c_str(), password.c_str());
  }

  int quiet_call(const char* method, const std::string& request) {
    nm_test::StderrCapture capture;
    return corbel_call("DEZUVERIva", method, request.c_str(), 60, -1);
  }

  // Declared before service_, so the service object is destroyed while its directory still exists.
  nm_test::TempDir dir_;
  nm_test::Process service_;
};

TEST_F(ReferenceService, VerifiesAccounts) {
  struct Case {
    std::string user;
    std::string password;
    int status;
  };
  // A wrong password, an unknown name and an empty password all give -2011, so a caller cannot
  // tell them apart. For "long", 196 bytes are cut to the 192 that match, while 191 do not match.
  const Case cases[] = {
      {"alice", "open sesame", 0},
      {"alice", "open sesamE", -2011},
      {"alice", "open sesame ", -2011},
      {"alice", "", -2011},
      {"Alice", "open sesame", -2011},
      {"mallory", "open sesame", -2011},
      {"bob:with:colon", "b", 0},
      {"bob", "b", -2011},
      // Whatever the file holds, an empty password opens no account.
      {"empty", "", -2011},
      {"empty", "x", -2011},
      {"long", std::string(192, 'L'), 0},
      // Only the first 192 bytes travel.
      {"long", std::string(192, 'L') + "tail", 0},
      {"long", std::string(191, 'L'), -2011},
      {"", "", -2011},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quiet_verify(c.user, c.password), c.status) << c.user << " / " << c.password;
  }
}

TEST_F(ReferenceService, ReadsTheAccountsFileForEachCall) {
  EXPECT_EQ(quiet_verify("carol", "pw"), -2011);
  write_file(dir_.file("accounts"), "carol:" + hash("pw") + "\n");
  EXPECT_EQ(quiet_verify("carol", "pw"), 0);
  EXPECT_EQ(quiet_verify("alice", "open sesame"), -2011);
  unlink(dir_.file("accounts").c_str());
  // A missing accounts file also reaches the caller as -2011, the same as a refusal.
  EXPECT_EQ(quiet_verify("carol", "pw"), -2011);
}

TEST_F(ReferenceService, RefusesBadRequests) {
  struct Case {
    const char* method;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"VerifyUserAcct", "", "{\"error\":1}"},
      {"VerifyUserAcct", "{\"user_name\":\"alice\"}", "{\"error\":1}"},
      {"VerifyUserAcct", "{\"user_name\":\"alice\",\"pw\":7}", "{\"error\":1}"},
      {"VerifyUserAcct", "{\"user_name\":\"alice\",\"pw\":\"b3Blbi!zZXNhbWU=\"}", "{\"error\":2}"},
      {"VerifyUserAcct", "{\"user_name\":\"alice\",\"pw\":\"b3Blbi\"}", "{\"error\":2}"},
      {"VerifyUserAcct", "{\"user_name\":\"alice\",\"pw\":\"b3Blbi\\u0000zZXNhbWU=\"}",
       "{\"error\":1}"},
      {"VerifyUserAcct", "{\"user_name\":\"alice\",\"pw\":\"b3BlbiBzZXNhbWU=\"}", "{\"error\":0}"},
      {"InsertLog", "", "{\"error\":1}"},
      {"NoSuchMethod", "{}", "{\"error\":3}"},
  };
  for (const Case& c : cases) {
    CallResult r = call("DEZUVERIva", c.method, c.request);
    // A refusal travels inside the reply; the call itself succeeded, so its status stays 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.reply, c.reply) << c.method << " " << c.request;
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(ReferenceService, EachRecordIsOnItsLineBeforeTheReply) {
  for (int i = 0; i < 20; ++i) {
    std::string record = "{\"log_type\":1,\"n\":" + std::to_string(i) + "}";
    ASSERT_EQ(quiet_call("InsertLog", record), 0);
    // Read at once, without waiting or retrying: a service that replied before writing would fail
    // here.
    std::vector<std::string> lines = records();
    ASSERT_EQ(lines.size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(lines.back(), record);
  }
  // A record stays one line; a record of any text is kept.
  ASSERT_EQ(quiet_call("InsertLog", "{\"a\":\n1,\r\n\"b\":2}"), 0);
  ASSERT_EQ(quiet_call("InsertLog", "{\"cut at 1023 bytes"), 0);
  std::vector<std::string> lines = records();
  ASSERT_EQ(lines.size(), 22u);
  // Carriage return and line feed are replaced one for one, which is why two spaces follow the
  // second comma.
  EXPECT_EQ(lines[20], "{\"a\": 1,  \"b\":2}");
  EXPECT_EQ(lines[21], "{\"cut at 1023 bytes");
}

TEST_F(ReferenceService, BurstOfRecordsFromManyProcessesLosesNone) {
  const int kSenders = 64;
  std::vector<pid_t> children;
  for (int i = 0; i < kSenders; ++i) {
    // Runs in a child process, where a failed EXPECT would not reach this test, so the outcome is
    // passed back as the exit status. Pads of 0 to 819 bytes give the lines different lengths, so
    // mixed writes would show.
    pid_t pid = nm_test::fork_child([i] {
      std::string record = "{\"log_type\":1,\"user_name\":\"u" + std::to_string(i) +
                           "\",\"pad\":\"" + std::string(static_cast<size_t>(i) * 13, 'p') + "\"}";
      return corbel_call("DEZUVERIva", "InsertLog", record.c_str(), 60, -1) == 0 ? 0 : 1;
    });
    ASSERT_GE(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) EXPECT_EQ(nm_test::wait_exit_status(pid), 0);
  std::vector<std::string> lines = records();
  // The set below hides duplicates, so this count is what rules them out; the set is used because
  // the order of arrival is not fixed.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kSenders));
  std::set<std::string> seen(lines.begin(), lines.end());
  for (int i = 0; i < kSenders; ++i) {
    std::string record = "{\"log_type\":1,\"user_name\":\"u" + std::to_string(i) + "\",\"pad\":\"" +
                         std::string(static_cast<size_t>(i) * 13, 'p') + "\"}";
    EXPECT_EQ(seen.count(record), 1u) << "record " << i;
  }
}

TEST_F(ReferenceService, ServesOthersWhileOneCallerStalls) {
  // A caller that connects and sends nothing holds one connection only.
  int fd = nm_test::connect_unix(dir_.file("DEZUVERIva.sock"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(quiet_verify("alice", "open sesame"), 0);
  EXPECT_EQ(quiet_call("InsertLog", "{}"), 0);
  // Closed only now, so the idle connection stays open through both calls; a service handling one
  // connection at a time would be stuck on it.
  close(fd);
}

TEST_F(ReferenceService, StopsOnTermAndRemovesItsSocket) {
  EXPECT_EQ(service_.stop(), 0);
  EXPECT_NE(access(dir_.file("DEZUVERIva.sock").c_str(), F_OK), 0);
  // With the socket gone, corbel_call reports the absent service as -13.
  EXPECT_EQ(quiet_call("InsertLog", "{}"), -13);
}

}  // namespace
