// The reference service's RADIUS backend against two real FreeRADIUS
// servers (Debian's, each with its own copy of /etc/freeradius/3.0 and the
// shipped virtual server and client entry), in a network namespace of the
// test's own when it may make one: answers, failover when the first server
// is killed or hangs, its return after Status-Server, both down, and a
// wrong secret.
#include <corbel.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "freeradius_server.h"
#include "nm_test_support.h"
#include "service_calls.h"

namespace {

using nm_test::FreeRadius;
using nm_test::read_file;
using nm_test::TempDir;
using nm_test::write_file;

// Both servers and the service are given this secret, except in the test that hands the service
// another one.
const char kSecret[] = "radius-test-secret";
const char kPassword[] = "open sesame";
// 128 bytes is the longest password that a User-Password attribute carries; one byte more must be
// refused without a request.
const std::string kLongest(128, 'L');

using service_calls::call;
using service_calls::count_of;
using service_calls::verify;

// How many Access-Requests a server has received, by its debug lines.
size_t requests_of(const FreeRadius& server) {
  // The count covers the whole log, so callers take it before and after a step and compare the
  // difference.
  return count_of(server.log(), "Received Access-Request");
}

// A loopback of the test's own: its servers' ports and traffic are no one
// else's. Without the right to make one, the machine's loopback serves.
void enter_own_network() {
  // Processes started later inherit the namespace, so this has to run before any server or service
  // is started. A refusal is not an error here.
  if (unshare(CLONE_NEWNET) != 0) return;
  // Any socket will do as the handle for the interface calls; nothing is sent through it.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The loopback of a new namespace starts out down, and nothing could reach 127.0.0.1. The flags
  // are read first so that IFF_UP is added to those already set.
  if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &request);
  }
  if (fd >= 0) close(fd);
}

// Every test gets two fresh servers and a directory of its own; the service is started by the test
// itself, with the settings it needs.
class FreeRadiusTest : public ::testing::Test {
 protected:
  // Runs once, ahead of the first SetUp, and so before the first server is started.
  static void SetUpTestSuite() { enter_own_network(); }

  void SetUp() override {
    std::string why;
    if (!nm_test::freeradius_usable(&why)) {
      // The skip returns from SetUp and the test body is not run, so a machine without a usable
      // FreeRADIUS reports a skip and not a failure.
      GTEST_SKIP() << why;
    }
    ASSERT_TRUE(dir_.ok());
    // The service is given the same directory with -d in start_service, so its socket appears
    // there and not in a place shared with the machine.
    setenv("CORBEL_BUS_DIR", dir_.path().c_str(), 1);
    const std::string hash = nm_test::reference_hash(DEZUVERIVA, kPassword);
    const std::string longest = nm_test::reference_hash(DEZUVERIVA, kLongest);
    ASSERT_NE(hash, "");
    ASSERT_NE(longest, "");
    // The servers hold only hashes of the two passwords, so they must recover the plain password
    // from the request to check it.
    users_ =
        "alice Crypt-Password := \"" + hash + "\"\nlongest Crypt-Password := \"" + longest + "\"\n";
    ASSERT_TRUE(first_.configure({users_, kSecret, true}, &why)) << why;
    ASSERT_TRUE(second_.configure({users_, kSecret, false}, &why)) << why;
    ASSERT_TRUE(first_.start()) << first_.log();
    ASSERT_TRUE(second_.start()) << second_.log();
  }

  void TearDown() override { unsetenv("CORBEL_BUS_DIR"); }

  // Writes the service's files anew and restarts it. The order of the servers is the order in
  // which they are tried, and the result tells whether the service's socket appeared.
  bool start_service(const std::vector<const FreeRadius*>& servers, const std::string& settings,
                     const std::string& secret = kSecret) {
    std::string list, secrets;
    for (const FreeRadius* server : servers) {
      // The same label goes into the server list and the secrets file, so each server finds its
      // secret by host and port.
      list += (list.empty() ? "" : ",") + server->label();
      secrets += server->label() + " " + secret + "\n";
    }
    write_file(dir_ / "servers", secrets);
    chmod((dir_ / "servers").c_str(), 0600);
    write_file(dir_ / "radius.conf", "authserver " + list + "\nservers " + (dir_ / "servers") +
                                         "\nnas-identifier test-nas\n" + settings);
    // The old service is stopped before its log is removed, so the new log holds lines of the new
    // run only. The tests search it from the start and would otherwise find old answers.
    service_.stop();
    unlink(log_.c_str());
    const std::string socket = dir_ / "DEZUVERIva.sock";
    return service_.start_logged(
        {DEZUVERIVA, "-r", dir_ / "radius.conf", "-l", dir_ / "records", "-d", dir_.path(), "-v"},
        log_, [&] { return nm_test::exists(socket); });
  }

  std::string log() const { return read_file(log_); }

  // Declared first because the log's path and both servers are built from it. Members are
  // destroyed in reverse order, so the service goes first and the directory last.
  TempDir dir_{"radius-freeradius-test"};
  std::string users_;
  std::string log_ = dir_ / "service.log";
  FreeRadius first_{dir_ / "first"};    // require_message_authenticator = yes
  FreeRadius second_{dir_ / "second"};  // the client's default
  nm_test::Process service_;
};

// The service knows only one server at a time here, so an answer cannot come from the other one.
TEST_F(FreeRadiusTest, EachServerAnswersAsItsUsersFileSays) {
  struct Case {
    std::string user, password;
    // 0 is an accepted password and 2 a refused one. The tests below also meet 4, for a call that
    // got no valid answer from any server.
    int error;
  };
  const Case cases[] = {
      {"alice", kPassword, 0},
      {"alice", "open sesame!", 2},
      {"nobody", kPassword, 2},
      {"alice", "", 2},
      {"longest", kLongest, 0},
      {"longest", kLongest + "L", 2},
      {"longest", std::string(192, 'L'), 2},
  };
  for (const FreeRadius* server : {&first_, &second_}) {
    ASSERT_TRUE(start_service({server}, "radius_timeout 500ms\nradius_retries 1\n")) << log();
    const size_t before = requests_of(*server);
    for (const Case& c : cases) {
      EXPECT_EQ(verify(c.user, c.password), c.error)
          << server->label() << ": " << c.user << "/" << c.password.size() << "\n"
          << log();
    }
    // Of the seven cases four are sent: alice with the right and the wrong password, nobody, and
    // the 128-byte password. The empty one and those of 129 and 192 bytes are refused by the
    // service itself.
    EXPECT_EQ(requests_of(*server) - before, 4u)
        << server->label() << ": an empty password and those over 128 bytes are never sent";
  }
}

// The two ways to fail look different to the service: a killed server's port is refused at once,
// while a hanging one keeps its port and stays silent through all 3 tries, 3 x 200 ms = 600 ms.
TEST_F(FreeRadiusTest, AFailedFirstServerIsSkippedUntilItAnswersStatusServer) {
  struct Case {
    const char* how;
    const char* reason;
  };
  const Case cases[] = {
      {"killed", "port unreachable: skipped for 2 s"},
      {"hanging", "no answer in 3 tries: skipped for 2 s"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(
        start_service({&first_, &second_}, "radius_timeout 200ms\nradius_retries 2\ndead_time 2\n"))
        << log();
    const std::string a = "RADIUS " + first_.label() + ": ";
    const std::string b = "RADIUS " + second_.label() + ": ";
    EXPECT_EQ(verify("alice", kPassword), 0) << log();
    EXPECT_NE(log().find(a + "Access-Accept for alice"), std::string::npos) << log();
    if (std::string(c.how) == "killed") {
      first_.kill_now();
    } else {
      first_.pause();
    }
    EXPECT_EQ(verify("alice", kPassword), 0) << c.how << "\n" << log();
    // A copy is kept because the service goes on writing; the checks on this one call must all see
    // the same text.
    const std::string after_failure = log();
    EXPECT_NE(after_failure.find(a + c.reason), std::string::npos) << c.how << "\n" << log();
    EXPECT_NE(after_failure.find(b + "Access-Accept for alice"), std::string::npos) << c.how;
    if (std::string(c.how) == "killed") {
      EXPECT_EQ(after_failure.find(a + "Access-Request for alice, try 2"), std::string::npos)
          << "its refused port moved the call on at its first try\n"
          << log();
    }
    // Probes are logged as Status-Server and do not match this text, so the count stays put while
    // the first server is skipped even if it is probed.
    const size_t sent_to_first = count_of(after_failure, a + "Access-Request");
    const size_t second_before = requests_of(second_);
    // Calls 0, 2 and 4 are right and 1 and 3 wrong, so the second server must both accept and
    // refuse. A refusal is an answer and must not send the call on to another server.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(verify("alice", i % 2 == 0 ? kPassword : "wrong"), i % 2 == 0 ? 0 : 2) << c.how;
    }
    EXPECT_EQ(count_of(log(), a + "Access-Request"), sent_to_first)
        << c.how << ": nothing more goes to the dead server\n"
        << log();
    EXPECT_EQ(requests_of(second_) - second_before, 5u) << c.how;
    // Back: the probe's answer brings it into use again.
    if (std::string(c.how) == "killed") {
      ASSERT_TRUE(first_.start()) << first_.log();
    } else {
      first_.resume();
    }
    // No call is made while waiting, so the return can come only from the service's own probe.
    ASSERT_TRUE(nm_test::wait_until([&] {
      return log().find(a + "answers again") != std::string::npos;
    })) << c.how
        << "\n"
        << log();
    EXPECT_NE(log().find(a + "Access-Accept to Status-Server"), std::string::npos) << log();
    EXPECT_NE(first_.log().find("Received Status-Server"), std::string::npos) << c.how;
    const size_t first_before = requests_of(first_);
    EXPECT_EQ(verify("alice", kPassword), 0) << c.how;
    // One request shows that the first server is again preferred and that it answered at the first
    // try.
    EXPECT_EQ(requests_of(first_) - first_before, 1u) << c.how << ": the first server again";
  }
}

TEST_F(FreeRadiusTest, WithBothServersDownACallGetsFourInTimeAndOtherCallsAreServed) {
  ASSERT_TRUE(
      start_service({&first_, &second_}, "radius_timeout 200ms\nradius_retries 2\ndead_time 2\n"))
      << log();
  // This call also leaves an Access-Accept in the log, which marks the place where the search
  // below begins.
  ASSERT_EQ(verify("alice", kPassword), 0) << log();
  first_.pause();
  second_.pause();
  // Read here while the other thread may be writing it, so it is atomic. error and seconds are
  // plain variables and are read only after the join.
  std::atomic<bool> ended{false};
  int error = -2;
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  std::thread caller([&] {
    error = verify("alice", kPassword);
    seconds = nm_test::seconds_since(start);
    ended = true;
  });
  // Waiting for the first try makes sure that the record is sent while the check is under way. The
  // check then lasts about 2 servers x 3 tries x 200 ms = 1200 ms, which leaves time for it.
  ASSERT_TRUE(nm_test::wait_until([&] {
    return log().find("RADIUS " + first_.label() + ": Access-Request for alice, try 1 of 3",
                      log().find("Access-Accept for alice")) != std::string::npos;
  })) << log();
  EXPECT_EQ(call("InsertLog", "{\"meanwhile\":1}"), 0);
  EXPECT_FALSE(ended) << "the record was stored while the check waited";
  caller.join();
  EXPECT_EQ(error, 4) << log();
  EXPECT_LT(seconds, 5.0) << "within the plug-in's deadline";
  // Killed, they refuse at once.
  first_.kill_now();
  second_.kill_now();
  EXPECT_EQ(verify("alice", kPassword), 4) << log();
  // Only the inserted record is in the file; the password checks left nothing there.
  EXPECT_EQ(read_file(dir_ / "records"), "{\"meanwhile\":1}\n");
}

TEST_F(FreeRadiusTest, AWrongSecretNeverGivesAnAcceptance) {
  for (const FreeRadius* server : {&first_, &second_}) {
    // Only the service's file gets the other secret. The servers keep theirs, so neither side can
    // verify the other.
    ASSERT_TRUE(
        start_service({server}, "radius_timeout 200ms\nradius_retries 1\n", "not-the-secret"))
        << log();
    // The password is right, yet the result is 4 and not 2: a server that drops the request gives
    // no answer, which is not the same as a refusal.
    EXPECT_EQ(verify("alice", kPassword), 4) << server->label() << "\n" << log();
    EXPECT_NE(server->log().find("invalid Message-Authenticator"), std::string::npos)
        << server->label() << ": the server dropped the request it could not check";
  }
}

}  // namespace
