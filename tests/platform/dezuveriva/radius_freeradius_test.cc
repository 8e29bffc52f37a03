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

#include "nm_test_support.h"
#include "service_calls.h"

namespace {

using nm_test::read_file;
using nm_test::TempDir;
using nm_test::write_file;

const char kFreeRadius[] = "/usr/sbin/freeradius";
const char kDebianConfig[] = "/etc/freeradius/3.0";
const char kSecret[] = "radius-test-secret";
const char kPassword[] = "open sesame";
const std::string kLongest(128, 'L');

using service_calls::call;
using service_calls::count_of;
using service_calls::verify;

// The first line whose first word is key becomes line; false without one.
bool set_line(std::string* text, const std::string& key, const std::string& line) {
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const size_t word = text->find_first_not_of(" \t", at);
    if (word < end && text->compare(word, key.size(), key) == 0 &&
        text->find_first_not_of(" \t", word + key.size()) < end &&
        (*text)[text->find_first_not_of(" \t", word + key.size())] == '=') {
      text->replace(at, end - at, line);
      return true;
    }
    at = end + 1;
  }
  return false;
}

bool replace_once(std::string* text, const std::string& from, const std::string& to) {
  size_t at = text->find(from);
  if (at == std::string::npos) return false;
  text->replace(at, from.size(), to);
  return true;
}

// Every entry of folder but those kept.
void empty_folder(const std::string& folder, const std::vector<std::string>& kept) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::find(kept.begin(), kept.end(), name) != kept.end()) {
      continue;
    }
    unlink((folder + "/" + name).c_str());
  }
  closedir(dir);
}

// A free UDP port on the loopback.
int free_port() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// One FreeRADIUS on 127.0.0.1, run in the foreground (-X) from a copy of
// Debian's configuration with the shipped virtual server and client entry.
class FreeRadius {
 public:
  FreeRadius(const TempDir& dir, const std::string& name)
      : raddb_(dir / name), log_(dir / (name + ".log")) {}
  ~FreeRadius() { stop(); }

  bool configure(const std::string& users, bool require_message_authenticator, std::string* why) {
    port_ = free_port();
    if (nm_test::run({"/bin/cp", "-a", kDebianConfig, raddb_}, {}).status != 0) {
      *why = "cannot copy " + std::string(kDebianConfig);
      return false;
    }
    mkdir((raddb_ + "/log").c_str(), 0700);
    mkdir((raddb_ + "/run").c_str(), 0700);
    std::string main = read_file(raddb_ + "/radiusd.conf");
    // Runs as the test's user, from its own folder; rejects at once.
    const std::pair<const char*, std::string> edits[] = {
        {"raddbdir", "raddbdir = " + raddb_},
        {"logdir", "logdir = " + raddb_ + "/log"},
        {"run_dir", "run_dir = " + raddb_ + "/run"},
        {"user", ""},
        {"group", ""},
        {"reject_delay", "reject_delay = 0"},
        {"proxy_requests", "proxy_requests = no"},
    };
    for (const auto& edit : edits) {
      if (!set_line(&main, edit.first, edit.second)) {
        *why = std::string("radiusd.conf has no line ") + edit.first;
        return false;
      }
    }
    write_file(raddb_ + "/radiusd.conf", main);
    empty_folder(raddb_ + "/sites-enabled", {});
    empty_folder(raddb_ + "/mods-enabled", {"always", "files", "pap"});
    std::string site = read_file(std::string(SOURCE_DIR) + "/examples/radius/freeradius-site");
    std::string client = read_file(std::string(SOURCE_DIR) + "/examples/radius/clients.conf");
    if (!replace_once(&site, "ipaddr = *", "ipaddr = 127.0.0.1") ||
        !replace_once(&site, "port = 1812", "port = " + std::to_string(port_)) ||
        !replace_once(&client, "ipaddr = 192.0.2.1", "ipaddr = 127.0.0.1") ||
        !replace_once(&client, "\"put a secret here\"", kSecret) ||
        !replace_once(&client, "require_message_authenticator = yes",
                      std::string("require_message_authenticator = ") +
                          (require_message_authenticator ? "yes" : "no"))) {
      *why = "the shipped examples are not as this test knows them";
      return false;
    }
    write_file(raddb_ + "/sites-enabled/dezuveriva", site);
    write_file(raddb_ + "/clients.conf", client);
    write_file(raddb_ + "/mods-config/files/authorize", users);
    return true;
  }

  bool start() {
    const size_t from = read_file(log_).size();
    return process_.start_logged({kFreeRadius, "-X", "-d", raddb_}, log_, [&] {
      return read_file(log_).find("Ready to process requests", from) != std::string::npos;
    });
  }
  void kill_now() {
    send(SIGKILL);
    process_.stop();
  }
  void pause() { send(SIGSTOP); }
  void resume() { send(SIGCONT); }
  void stop() {
    send(SIGCONT);
    process_.stop();
  }
  std::string label() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return read_file(log_); }
  size_t requests() const { return count_of(log(), "Received Access-Request"); }

 private:
  // Only to the server itself: a pid of -1 would signal every process.
  void send(int signal) {
    if (process_.pid() > 0) kill(process_.pid(), signal);
  }

  std::string raddb_, log_;
  int port_ = 0;
  nm_test::Process process_;
};

// A loopback of the test's own: its servers' ports and traffic are no one
// else's. Without the right to make one, the machine's loopback serves.
void enter_own_network() {
  if (unshare(CLONE_NEWNET) != 0) return;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &request);
  }
  if (fd >= 0) close(fd);
}

class FreeRadiusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { enter_own_network(); }

  void SetUp() override {
    if (access(kFreeRadius, X_OK) != 0) {
      GTEST_SKIP() << "FreeRADIUS is not installed (scripts/install-deps installs it)";
    }
    if (access((std::string(kDebianConfig) + "/radiusd.conf").c_str(), R_OK) != 0) {
      GTEST_SKIP() << "FreeRADIUS's configuration is its own user's: run as root";
    }
    ASSERT_TRUE(dir_.ok());
    setenv("CORBEL_BUS_DIR", dir_.path().c_str(), 1);
    const std::string hash = nm_test::reference_hash(DEZUVERIVA, kPassword);
    const std::string longest = nm_test::reference_hash(DEZUVERIVA, kLongest);
    ASSERT_NE(hash, "");
    ASSERT_NE(longest, "");
    users_ =
        "alice Crypt-Password := \"" + hash + "\"\nlongest Crypt-Password := \"" + longest + "\"\n";
    std::string why;
    ASSERT_TRUE(first_.configure(users_, true, &why)) << why;
    ASSERT_TRUE(second_.configure(users_, false, &why)) << why;
    ASSERT_TRUE(first_.start()) << first_.log();
    ASSERT_TRUE(second_.start()) << second_.log();
  }

  void TearDown() override { unsetenv("CORBEL_BUS_DIR"); }

  bool start_service(const std::vector<const FreeRadius*>& servers, const std::string& settings,
                     const std::string& secret = kSecret) {
    std::string list, secrets;
    for (const FreeRadius* server : servers) {
      list += (list.empty() ? "" : ",") + server->label();
      secrets += server->label() + " " + secret + "\n";
    }
    write_file(dir_ / "servers", secrets);
    chmod((dir_ / "servers").c_str(), 0600);
    write_file(dir_ / "radius.conf", "authserver " + list + "\nservers " + (dir_ / "servers") +
                                         "\nnas-identifier test-nas\n" + settings);
    service_.stop();
    unlink(log_.c_str());
    const std::string socket = dir_ / "DEZUVERIva.sock";
    return service_.start_logged(
        {DEZUVERIVA, "-r", dir_ / "radius.conf", "-l", dir_ / "records", "-d", dir_.path(), "-v"},
        log_, [&] { return nm_test::exists(socket); });
  }

  std::string log() const { return read_file(log_); }

  TempDir dir_{"radius-freeradius-test"};
  std::string users_;
  std::string log_ = dir_ / "service.log";
  FreeRadius first_{dir_, "first"};    // require_message_authenticator = yes
  FreeRadius second_{dir_, "second"};  // the client's default
  nm_test::Process service_;
};

TEST_F(FreeRadiusTest, EachServerAnswersAsItsUsersFileSays) {
  struct Case {
    std::string user, password;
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
    const size_t before = server->requests();
    for (const Case& c : cases) {
      EXPECT_EQ(verify(c.user, c.password), c.error)
          << server->label() << ": " << c.user << "/" << c.password.size() << "\n"
          << log();
    }
    EXPECT_EQ(server->requests() - before, 4u)
        << server->label() << ": an empty password and those over 128 bytes are never sent";
  }
}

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
    const std::string after_failure = log();
    EXPECT_NE(after_failure.find(a + c.reason), std::string::npos) << c.how << "\n" << log();
    EXPECT_NE(after_failure.find(b + "Access-Accept for alice"), std::string::npos) << c.how;
    if (std::string(c.how) == "killed") {
      EXPECT_EQ(after_failure.find(a + "Access-Request for alice, try 2"), std::string::npos)
          << "its refused port moved the call on at its first try\n"
          << log();
    }
    const size_t sent_to_first = count_of(after_failure, a + "Access-Request");
    const size_t second_before = second_.requests();
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(verify("alice", i % 2 == 0 ? kPassword : "wrong"), i % 2 == 0 ? 0 : 2) << c.how;
    }
    EXPECT_EQ(count_of(log(), a + "Access-Request"), sent_to_first)
        << c.how << ": nothing more goes to the dead server\n"
        << log();
    EXPECT_EQ(second_.requests() - second_before, 5u) << c.how;
    // Back: the probe's answer brings it into use again.
    if (std::string(c.how) == "killed") {
      ASSERT_TRUE(first_.start()) << first_.log();
    } else {
      first_.resume();
    }
    ASSERT_TRUE(nm_test::wait_until([&] {
      return log().find(a + "answers again") != std::string::npos;
    })) << c.how
        << "\n"
        << log();
    EXPECT_NE(log().find(a + "Access-Accept to Status-Server"), std::string::npos) << log();
    EXPECT_NE(first_.log().find("Received Status-Server"), std::string::npos) << c.how;
    const size_t first_before = first_.requests();
    EXPECT_EQ(verify("alice", kPassword), 0) << c.how;
    EXPECT_EQ(first_.requests() - first_before, 1u) << c.how << ": the first server again";
  }
}

TEST_F(FreeRadiusTest, WithBothServersDownACallGetsFourInTimeAndOtherCallsAreServed) {
  ASSERT_TRUE(
      start_service({&first_, &second_}, "radius_timeout 200ms\nradius_retries 2\ndead_time 2\n"))
      << log();
  ASSERT_EQ(verify("alice", kPassword), 0) << log();
  first_.pause();
  second_.pause();
  std::atomic<bool> ended{false};
  int error = -2;
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  std::thread caller([&] {
    error = verify("alice", kPassword);
    seconds = nm_test::seconds_since(start);
    ended = true;
  });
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
  EXPECT_EQ(read_file(dir_ / "records"), "{\"meanwhile\":1}\n");
}

TEST_F(FreeRadiusTest, AWrongSecretNeverGivesAnAcceptance) {
  for (const FreeRadius* server : {&first_, &second_}) {
    ASSERT_TRUE(
        start_service({server}, "radius_timeout 200ms\nradius_retries 1\n", "not-the-secret"))
        << log();
    EXPECT_EQ(verify("alice", kPassword), 4) << server->label() << "\n" << log();
    EXPECT_NE(server->log().find("invalid Message-Authenticator"), std::string::npos)
        << server->label() << ": the server dropped the request it could not check";
  }
}

}  // namespace
