// The reference service with its RADIUS backend, as a program on the bus,
// against the fixture server: each bad reply refused, failover, a dead
// server probed back, the loop and the workers free while servers are
// silent, and more checks at once than one socket has identifiers.
#include <corbel.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nm_test_support.h"
#include "service_calls.h"

namespace {

using nm_test::read_file;
using nm_test::TempDir;

// The password a fixture accepts unless start() is given another, so a row that sends it is the
// "right" case and one that sends anything else the "wrong" one.
const char kPassword[] = "open sesame";

using service_calls::call;
using service_calls::count_of;
using service_calls::verify;

// One radius_fixture, its port and its log of requests.
class FixtureServer {
 public:
  // Only the file names are set here. They stay the same over a stop and a new start, and the
  // request counts below rely on the log going on across that restart.
  FixtureServer(const TempDir& dir, const std::string& name)
      : port_file_(dir / (name + ".port")), log_(dir / (name + ".log")) {}

  // True once the fixture runs and its port is known. A port or hold of 0 leaves the option out; a
  // fixed port is for a restart that must be found at the address already in CONF.
  bool start(const std::string& mode, const std::string& password = kPassword, int port = 0,
             int hold = 0) {
    // A port file left by an earlier start would pass for this one's, and the old port would be
    // read from it.
    unlink(port_file_.c_str());
    std::vector<std::string> argv = {RADIUS_FIXTURE, port_file_, "fixture-secret", mode,
                                     "--password",   password,   "--log",          log_};
    if (port != 0) argv.insert(argv.end(), {"--port", std::to_string(port)});
    if (hold != 0) argv.insert(argv.end(), {"--hold", std::to_string(hold)});
    if (!process_.start(argv, port_file_)) return false;
    // atoi gives 0 for an empty or unreadable text, which the next line turns into a failed start.
    port_ = atoi(read_file(port_file_).c_str());
    return port_ > 0;
  }
  void stop() { process_.stop(); }
  int port() const { return port_; }
  // The same text names the server in CONF, in the secrets file and in the service's log, so the
  // tests can search for it. It is right only after start() has set the port.
  std::string label() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return read_file(log_); }
  // Counts each try, repeats included. Status-Server probes are logged under another name and
  // don't count.
  size_t requests() const { return count_of(log(), "Access-Request "); }

 private:
  nm_test::Process process_;
  std::string port_file_, log_;
  int port_ = 0;
};

// The order in each test matters: start the fixture servers, whose ports go into CONF, then
// write_conf(), then start_service(). The calls themselves are made from the test's own process.
class RadiusServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // cb_call in this process has to look for the service in the same folder that start_service()
    // passes with -d.
    setenv("CORBEL_BUS_DIR", dir_.path().c_str(), 1);
  }

  void TearDown() override { unsetenv("CORBEL_BUS_DIR"); }

  // CONF for these servers with their secret, and settings appended.
  void write_conf(const std::vector<const FixtureServer*>& servers, const std::string& settings) {
    std::string list, secrets;
    for (const FixtureServer* server : servers) {
      list += (list.empty() ? "" : ",") + server->label();
      secrets += server->label() + " fixture-secret\n";
    }
    nm_test::write_file(servers_file_, secrets);
    // The service refuses to start when group or others may read this file.
    chmod(servers_file_.c_str(), 0600);
    nm_test::write_file(conf_, "authserver " + list + "\nservers " + servers_file_ +
                                   "\nnas-identifier test-nas\n" + settings);
  }

  // The service counts as started once its bus socket exists; a call made before that would have
  // nobody to reach.
  bool start_service() {
    const std::string socket = dir_ / "DEZUVERIva.sock";
    return service_.start_logged(
        {DEZUVERIVA, "-r", conf_, "-l", dir_ / "records", "-d", dir_.path(), "-v"}, log_,
        [&] { return nm_test::exists(socket); });
  }

  std::string log() const { return read_file(log_); }

  // Declared before the paths because their initialisers use it. Members are destroyed in reverse
  // order, so the service's process object goes before the folder it works in.
  TempDir dir_{"radius-service-test"};
  std::string conf_ = dir_ / "radius.conf";
  std::string servers_file_ = dir_ / "servers";
  std::string log_ = dir_ / "service.log";
  nm_test::Process service_;
};

TEST_F(RadiusServiceTest, ABadReplyIsNeverTakenForAnAnswer) {
  struct Case {
    const char* mode;
    const char* password;
    // 0 is accepted, 2 refused, 4 no valid answer from any server. A bad reply must end in 4, not
    // in 2, since it says nothing about the password.
    int error;
    const char* dropped;  // what the log gives as the reason, "" for none
  };
  // The forged-then-good rows expect a dropped reply and a verdict together: the service has to go
  // on listening after the drop, within the same check, and take the genuine reply whether it
  // accepts or refuses.
  const Case cases[] = {
      {"good", kPassword, 0, ""},
      {"good", "wrong", 2, ""},
      {"challenge", kPassword, 2, ""},
      {"random-authenticator", kPassword, 4, "wrong Response Authenticator"},
      {"other-secret", kPassword, 4, "wrong Response Authenticator"},
      {"no-message-authenticator", kPassword, 4, "no Message-Authenticator"},
      {"wrong-message-authenticator", kPassword, 4, "wrong Message-Authenticator"},
      {"wrong-identifier", kPassword, 4, "of no request"},
      {"unknown-code", kPassword, 4, "unknown code"},
      {"short", kPassword, 4, "shorter than a header"},
      {"bad-length", kPassword, 4, "bad Length"},
      {"overlong-attribute", kPassword, 4, "malformed attribute"},
      {"forged-then-good", "wrong", 2, "wrong Message-Authenticator"},
      {"forged-then-good", kPassword, 0, "wrong Message-Authenticator"},
      {"silent", kPassword, 4, ""},
  };
  // Gives each row its own fixture files, so a request logged in one row can't satisfy the checks
  // of the next.
  int number = 0;
  for (const Case& c : cases) {
    const std::string row = std::string(c.mode) + ", password " + c.password;
    // The reasons searched for below must come from this row's service alone.
    unlink(log_.c_str());
    FixtureServer server(dir_, "row" + std::to_string(++number));
    ASSERT_TRUE(server.start(c.mode)) << row;
    // One retry makes two tries, so a row without a valid answer ends after about 2 x 100 ms.
    write_conf({&server}, "radius_timeout 100ms\nradius_retries 1\n");
    ASSERT_TRUE(start_service()) << row << ": " << log();
    EXPECT_EQ(verify("alice", c.password), c.error) << row << "\n" << log();
    EXPECT_EQ(service_.stop(), 0) << row;
    server.stop();
    const std::string right = strcmp(c.password, kPassword) == 0 ? "right" : "wrong";
    EXPECT_NE(server.log().find("Access-Request id="), std::string::npos) << row;
    EXPECT_NE(server.log().find(" user=alice nas=test-nas password=" + right), std::string::npos)
        << row << ": the request's Message-Authenticator and password were taken\n"
        << server.log();
    // Had the fixture dropped the request itself, an error 4 would come from the request and not
    // from the reply under test.
    EXPECT_EQ(server.log().find("dropped"), std::string::npos) << row << "\n" << server.log();
    if (c.dropped[0] != '\0') {
      EXPECT_NE(log().find(server.label() + ": reply dropped: "), std::string::npos) << row;
      EXPECT_NE(log().find(c.dropped), std::string::npos) << row << "\n" << log();
    } else {
      // The silent row lands here with error 4: silence must not be reported as a bad reply.
      EXPECT_EQ(log().find("reply dropped"), std::string::npos) << row << "\n" << log();
    }
  }
}

// The dead time of 60 s outlasts the test, so the bad server stays skipped through all later
// calls.
TEST_F(RadiusServiceTest, AServerWithBadRepliesIsFailedOverAndSkippedWhileDead) {
  FixtureServer bad(dir_, "bad"), good(dir_, "good");
  ASSERT_TRUE(bad.start("no-message-authenticator"));
  ASSERT_TRUE(good.start("good"));
  write_conf({&bad, &good}, "radius_timeout 100ms\nradius_retries 1\ndead_time 60\n");
  ASSERT_TRUE(start_service()) << log();
  EXPECT_EQ(verify("alice", kPassword), 0) << log();
  EXPECT_NE(log().find("RADIUS " + bad.label() +
                       ": no answer in 2 tries (2 bad replies dropped): skipped for 60 s\n"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("RADIUS " + good.label() + ": Access-Accept for alice\n"), std::string::npos)
      << log();
  // Wrong, right, wrong: errors 2, 0, 2. A refusal is an answer too, so it neither repeats the
  // request nor moves on to another server.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(verify("alice", i % 2 == 0 ? "wrong" : kPassword), i % 2 == 0 ? 2 : 0) << log();
  }
  EXPECT_EQ(bad.requests(), 2u) << "the two tries of the first call alone\n" << bad.log();
  // One request from the failover and one for each of the three calls in the loop.
  EXPECT_EQ(good.requests(), 4u) << good.log();
  EXPECT_EQ(count_of(log(), "RADIUS " + bad.label() + ": Access-Request"), 2u) << log();
}

// A dead time of 1 s lets the probes start while the test waits. The request counts show which
// server took each check.
TEST_F(RadiusServiceTest, ASilentServerIsProbedAndUsedAgainOnceItAnswersStatusServer) {
  FixtureServer first(dir_, "first"), second(dir_, "second");
  ASSERT_TRUE(first.start("silent"));
  ASSERT_TRUE(second.start("good"));
  write_conf({&first, &second}, "radius_timeout 100ms\nradius_retries 1\ndead_time 1\n");
  ASSERT_TRUE(start_service()) << log();
  EXPECT_EQ(verify("alice", kPassword), 0) << log();
  EXPECT_NE(log().find("RADIUS " + first.label() + ": no answer in 2 tries: skipped for 1 s\n"),
            std::string::npos)
      << log();
  // Probed while it stays silent, and still skipped.
  ASSERT_TRUE(nm_test::wait_until([&] {
    return first.log().find("Status-Server") != std::string::npos;
  })) << first.log();
  // An unanswered probe doesn't revive the server: the first stays at its 2 tries, and the second
  // goes from 1 request to 2.
  EXPECT_EQ(verify("alice", kPassword), 0) << log();
  EXPECT_EQ(first.requests(), 2u) << first.log();
  EXPECT_EQ(second.requests(), 2u) << second.log();
  // It answers again on the same port.
  const int port = first.port();
  first.stop();
  // CONF still names the old port, so the service can find the server again only there.
  ASSERT_TRUE(first.start("good", kPassword, port));
  const std::string back = "RADIUS " + first.label() + ": answers again\n";
  ASSERT_TRUE(nm_test::wait_until([&] { return log().find(back) != std::string::npos; })) << log();
  EXPECT_NE(first.log().find("Status-Server"), std::string::npos) << first.log();
  EXPECT_EQ(verify("alice", kPassword), 0) << log();
  // The two tries while silent and this one. The second server's count stays at 2, so the first in
  // the list is preferred again once it is back.
  EXPECT_EQ(first.requests(), 3u) << first.log();
  EXPECT_EQ(second.requests(), 2u) << second.log();
  EXPECT_NE(log().find("RADIUS " + first.label() + ": Access-Accept for alice\n"),
            std::string::npos)
      << log();
}

TEST_F(RadiusServiceTest, ChecksWaitingOnASilentServerHoldNoWorker) {
  FixtureServer silent(dir_, "silent");
  ASSERT_TRUE(silent.start("silent"));
  // 2 tries x 2000 ms keep each check open for about 4 s, which leaves time for the calls below
  // and stays under the 4500 ms limit of a call.
  write_conf({&silent}, "radius_timeout 2000ms\nradius_retries 1\n");
  ASSERT_TRUE(start_service()) << log();
  const int kChecks = 8;  // twice the workers
  // Atomic because it is read while the callers still run. The errors need no lock: each thread
  // writes its own element, and they are read after the joins.
  std::atomic<int> ended{0};
  std::vector<int> errors(kChecks, -2);
  std::vector<std::thread> callers;
  for (int i = 0; i < kChecks; ++i) {
    callers.emplace_back([&, i] {
      errors[i] = verify("user" + std::to_string(i), kPassword);
      ++ended;
    });
  }
  ASSERT_TRUE(nm_test::wait_until([&] { return silent.requests() >= kChecks; })) << silent.log();
  EXPECT_EQ(call("InsertLog", "{\"while\":\"waiting\"}"), 0);
  // One byte over the longest password taken, so it is refused without a request and needs no
  // server.
  EXPECT_EQ(verify("alice", std::string(129, 'p')), 2);
  EXPECT_EQ(ended, 0) << "the record and the refusal came while every check still waited";
  for (std::thread& t : callers) t.join();
  for (int i = 0; i < kChecks; ++i) EXPECT_EQ(errors[i], 4) << i;
  EXPECT_EQ(read_file(dir_ / "records"), "{\"while\":\"waiting\"}\n");
}

// A RADIUS identifier is one octet, so one socket can tell apart 256 open requests. With 300 open
// at once the service needs a second socket, seen by the fixture as a second source port.
TEST_F(RadiusServiceTest, MoreChecksAtOnceThanOneSocketHasIdentifiersAreAllAnswered) {
  const int kChecks = 300;
  FixtureServer server(dir_, "holding");
  ASSERT_TRUE(server.start("good", kPassword, 0, kChecks));
  // 4 tries x 1000 ms = 4000 ms, again within the limit of a call.
  write_conf({&server}, "radius_timeout 1000ms\nradius_retries 3\n");
  ASSERT_TRUE(start_service()) << log();
  std::vector<int> errors(kChecks, -2);
  std::vector<std::thread> callers;
  for (int i = 0; i < kChecks; ++i) {
    callers.emplace_back([&, i] { errors[i] = verify("user" + std::to_string(i), kPassword); });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), 0), kChecks) << log();
  std::set<std::string> ports;
  for (const std::string& line : nm_test::read_lines(dir_ / "holding.log")) {
    size_t at = line.find(" from=");
    // Takes the text between " from=", six characters long, and the next space. With the mark at
    // 10 and the space at 31, that is 15 characters from 16 on. Without a later space the length
    // is huge and substr stops at the line's end.
    if (at != std::string::npos) ports.insert(line.substr(at + 6, line.find(' ', at + 6) - at - 6));
  }
  EXPECT_GE(ports.size(), 2u) << "held at once: more than 256 identifiers";
}

// A RADIUS attribute holds at most 253 octets of value, and a password at most 128. The rows stand
// on both sides of each limit.
TEST_F(RadiusServiceTest, NamesAndPasswordsThatRadiusCannotCarryAreRefusedUnasked) {
  const std::string longest(128, 'p');
  FixtureServer server(dir_, "server");
  // The longest password is the right one here, so the rows that send it with an empty or overlong
  // name are refused for the name alone.
  ASSERT_TRUE(server.start("good", longest));
  write_conf({&server}, "radius_timeout 500ms\n");
  ASSERT_TRUE(start_service()) << log();
  struct Case {
    std::string user, password;
    int error;
    // A running total over the rows, as one server serves them all: it stays 0 through the refused
    // rows, then becomes 1 and 2.
    size_t requests;  // at the server, after it
  };
  const Case cases[] = {
      {"alice", "", 2, 0},
      {"alice", std::string(129, 'p'), 2, 0},
      {"alice", std::string(192, 'p'), 2, 0},
      {"", longest, 2, 0},
      {std::string(254, 'u'), longest, 2, 0},
      {"alice", longest, 0, 1},
      {std::string(253, 'u'), longest, 0, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify(c.user, c.password), c.error) << c.user.size() << "/" << c.password.size();
    EXPECT_EQ(server.requests(), c.requests) << c.user.size() << "/" << c.password.size();
  }
}

// The caller must get the service's own error 4 after both tries, about 600 ms, and not the -1 of
// a broken bus call.
TEST_F(RadiusServiceTest, AStopLetsTheChecksInProgressEnd) {
  FixtureServer silent(dir_, "silent");
  ASSERT_TRUE(silent.start("silent"));
  write_conf({&silent}, "radius_timeout 300ms\nradius_retries 1\n");
  ASSERT_TRUE(start_service()) << log();
  int error = -2;
  std::thread caller([&] { error = verify("alice", kPassword); });
  // The signal has to arrive while the check is open, so it waits until the request has reached
  // the server.
  ASSERT_TRUE(nm_test::wait_until([&] { return silent.requests() >= 1; }));
  // kill() with 0 or a negative number would signal a whole group of processes, the test's own
  // among them.
  ASSERT_GT(service_.pid(), 0);
  ASSERT_EQ(kill(service_.pid(), SIGTERM), 0);
  caller.join();
  EXPECT_EQ(error, 4);
  EXPECT_EQ(service_.stop(), 0);
}

TEST_F(RadiusServiceTest, ABadConfigurationStopsTheStartWithOneLine) {
  FixtureServer server(dir_, "server");
  ASSERT_TRUE(server.start("good"));
  struct Case {
    const char* name;
    std::string settings;
    mode_t servers_mode;
    std::vector<std::string> extra_args;
    // 1 for a configuration that is refused, 2 for wrong usage.
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"a servers file its group may read",
       "",
       0640,
       {},
       1,
       "dezuveriva: " + servers_file_ +
           ": readable or writable by group or others (mode 0640): it holds the secrets, make it "
           "0600\n"},
      {"an unknown setting",
       "radius_deadtime 3\n",
       0600,
       {},
       1,
       "dezuveriva: " + conf_ + " line 4: unknown setting radius_deadtime\n"},
      {"over the bus's deadline",
       "radius_timeout 3\nradius_retries 1\n",
       0600,
       {},
       1,
       "dezuveriva: " + conf_ +
           ": 1 server x 2 tries x 3000 ms = 6000 ms, over the 4500 ms that a call may wait\n"},
      {"both backends",
       "",
       0600,
       {"-a", dir_ / "accounts"},
       2,
       "usage: dezuveriva -a ACCOUNTS -l RECORDS [-d BUS_DIR] [-n SERVICE] [-w WORKERS] [-v]\n"
       "       dezuveriva -r CONF -l RECORDS [-d BUS_DIR] [-n SERVICE] [-w WORKERS] [-v]\n"
       "       dezuveriva -p\n"},
  };
  for (const Case& c : cases) {
    write_conf({&server}, c.settings);
    // Has to follow write_conf(), which sets the mode to 0600 each time.
    chmod(servers_file_.c_str(), c.servers_mode);
    std::vector<std::string> argv = {DEZUVERIVA,       "-r", conf_,      "-l",
                                     dir_ / "records", "-d", dir_.path()};
    argv.insert(argv.end(), c.extra_args.begin(), c.extra_args.end());
    nm_test::Outcome outcome = nm_test::run(argv, {});
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.err, c.err) << c.name;
    // A refused start must not leave a socket, which callers would take for a running service.
    EXPECT_FALSE(nm_test::exists(dir_ / "DEZUVERIva.sock")) << c.name;
  }
  EXPECT_EQ(server.requests(), 0u);
}

}  // namespace
