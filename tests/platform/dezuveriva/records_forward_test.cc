// The records on a central log host: the reference service appends them
// (InsertLog through the bus), an rsyslog with the shipped VPN server's
// snippet reads the file and sends it in TLS to a second rsyslog with the
// shipped central host's snippet, which writes it to its file. Both run in
// a network namespace of the test's own, where the examples' central
// address is the loopback's; their configuration is the shipped files with
// only the paths put in, each with its own work folder and pid file.
#include <corbel.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nm_test_support.h"

namespace {

using nm_test::read_file;
using nm_test::read_lines;
using nm_test::TempDir;
using nm_test::write_file;

const char kRsyslogd[] = "/usr/sbin/rsyslogd";
const char kOpenssl[] = "/usr/bin/openssl";
const char kLogrotate[] = "/usr/sbin/logrotate";
const std::string kExamples = std::string(SOURCE_DIR) + "/examples/rsyslog/";
const std::string kCentralName = "loghost.example.net";
const std::string kServerName = "vpn-gateway-1.example.net";
const int kRecords = 400;

// The first of the paths that exists, "" when none does.
std::string first_existing(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    glob_t found;
    const bool any = glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    const std::string path = any ? found.gl_pathv[0] : "";
    globfree(&found);
    if (any) return path;
  }
  return "";
}

// A program that must succeed; its standard error when it did not.
std::string run_or_why(const std::vector<std::string>& argv) {
  nm_test::Outcome outcome = nm_test::run(argv, {});
  return outcome.status == 0 ? "" : argv[0] + ": " + outcome.err + outcome.out;
}

bool replace_all(std::string* text, const std::string& from, const std::string& to) {
  bool any = false;
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at)) {
    text->replace(at, from.size(), to);
    at += to.size();
    any = true;
  }
  return any;
}

// The value of NAME="VALUE" in a configuration; "" when it has none.
std::string setting(const std::string& text, const std::string& name) {
  const std::string mark = name + "=\"";
  size_t at = text.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return text.substr(at, text.find('"', at) - at);
}

// Whether a socket listens on TCP port in this network namespace (LISTEN
// is state 0A in /proc/net/tcp and tcp6).
bool tcp_listening(int port) {
  char mark[16];
  snprintf(mark, sizeof mark, ":%04X ", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const std::string& line : read_lines(table)) {
      const size_t local = line.find(mark);
      if (local != std::string::npos && local < line.find(' ', line.find(':') + 2) &&
          line.find(" 0A ", local) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// A CA and, signed by it, a certificate for each name (its CN and its
// subjectAltName, for both ends of TLS) with its key: DIR/NAME.pem and
// DIR/NAME.key, the CA in DIR/ca.pem.
std::string make_certificates(const std::string& dir, const std::vector<std::string>& names) {
  std::string why = run_or_why({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2",
                                "-subj", "/CN=records test CA"});
  for (const std::string& name : names) {
    if (!why.empty()) return why;
    const std::string base = dir + "/" + name;
    write_file(base + ".ext", "subjectAltName=DNS:" + name +
                                  "\nextendedKeyUsage=serverAuth,clientAuth\n"
                                  "keyUsage=digitalSignature,keyEncipherment\n");
    why = run_or_why({kOpenssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key",
                      "-out", base + ".csr", "-subj", "/CN=" + name});
    if (why.empty()) {
      why = run_or_why({kOpenssl, "x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem",
                        "-CAkey", dir + "/ca.key", "-CAcreateserial", "-days", "2", "-out",
                        base + ".pem", "-extfile", base + ".ext"});
    }
    chmod((base + ".key").c_str(), 0600);
  }
  return why;
}

// The loopback of a network namespace of the test's own, holding the
// central host's address of the examples; false when the test may not make
// one.
bool enter_own_network(const std::string& address) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  const std::string ip = first_existing({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  return !ip.empty() && run_or_why({ip, "link", "set", "lo", "up"}).empty() &&
         run_or_why({ip, "addr", "add", address + "/32", "dev", "lo"}).empty();
}

// One failed-login record as the plug-in sends it, told apart by n.
std::string record(int n) {
  return "{\"log_type\":1,\"user_name\":\"user-" + std::to_string(n) +
         "\",\"protocol\":1,\"timestamp\":" + std::to_string(1700000000 + n) +
         ",\"src_ip\":\"198.51.100." + std::to_string(n % 250 + 1) + "\",\"action\":-1}";
}

int insert_log(const std::string& text) {
  cb_io_t* io = cb_io_create();
  cb_io_write(io, text.data(), text.size());
  int status = cb_call("DEZUVERIva", "InsertLog", io, 20, -1);
  size_t length = 0;
  const char* reply = cb_io_read(io, &length);
  int error = -1;
  if (status != 0 || reply == nullptr || sscanf(reply, "{\"error\":%d}", &error) != 1) error = -1;
  cb_io_free(io);
  return error;
}

class RecordsForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* needed : {kRsyslogd, kOpenssl, kLogrotate}) {
      if (access(needed, X_OK) != 0) {
        GTEST_SKIP() << needed << " is missing (scripts/install-deps installs it)";
      }
    }
    if (first_existing({"/usr/lib/*/rsyslog/lmnsd_gtls.so"}).empty()) {
      GTEST_SKIP() << "rsyslog's TLS driver is missing (rsyslog-gnutls; scripts/install-deps)";
    }
    ASSERT_TRUE(dir_.ok());
    sender_ = read_file(kExamples + "dezuveriva-records.conf");
    central_ = read_file(kExamples + "central-vpn-records.conf");
    address_ = setting(sender_, "Target");
    port_ = atoi(setting(sender_, "Port").c_str());
    ASSERT_NE(address_, "");
    ASSERT_EQ(setting(central_, "Port"), std::to_string(port_)) << "the pair meets on one port";
    if (!enter_own_network(address_)) {
      GTEST_SKIP() << "no network namespace of its own for " << address_ << ": run as root";
    }
    for (const char* folder : {"tls", "sender", "central", "out", "lib"}) {
      ASSERT_EQ(mkdir((dir_ / folder).c_str(), 0700), 0) << folder;
    }
    const std::string why = make_certificates(dir_ / "tls", {kCentralName, kServerName});
    ASSERT_EQ(why, "");
    setenv("CORBEL_BUS_DIR", dir_.path().c_str(), 1);
    records_ = dir_ / "lib/records";
  }

  void TearDown() override { unsetenv("CORBEL_BUS_DIR"); }

  // The shipped snippet with the test's folders in the place of the
  // system's, below a main file that gives the instance its work folder.
  void write_config(const std::string& name, std::string snippet,
                    const std::vector<std::pair<std::string, std::string>>& paths) {
    for (const auto& path : paths) {
      ASSERT_TRUE(replace_all(&snippet, path.first, path.second)) << name << ": " << path.first;
    }
    mkdir((dir_ / (name + "/work")).c_str(), 0700);
    write_file(dir_ / (name + "/snippet.conf"), snippet);
    write_file(dir_ / (name + "/rsyslog.conf"),
               "global(workDirectory=\"" + (dir_ / (name + "/work")) + "\")\ninclude(file=\"" +
                   (dir_ / (name + "/snippet.conf")) + "\")\n");
  }

  void write_configs() {
    const std::string tls = dir_ / "tls/";
    write_config("central", central_,
                 {{"/etc/rsyslog.d/tls/", tls}, {"/var/log/vpn-records/", dir_ / "out/"}});
    write_config("sender", sender_,
                 {{"/etc/rsyslog.d/tls/", tls}, {"/var/lib/dezuveriva/records", records_}});
  }

  bool start_rsyslog(nm_test::Process* process, const std::string& name,
                     const std::function<bool()>& ready) {
    return process->start_logged({kRsyslogd, "-n", "-f", dir_ / (name + "/rsyslog.conf"), "-i",
                                  dir_ / (name + "/rsyslog.pid")},
                                 dir_ / (name + "/rsyslog.log"), ready);
  }
  bool start_central() {
    return start_rsyslog(&central_rsyslog_, "central", [this] { return tcp_listening(port_); });
  }
  // Ready at once: what the service appended before imfile looked is read
  // from the file's start all the same.
  bool start_sender() {
    return start_rsyslog(&sender_rsyslog_, "sender", [] { return true; });
  }

  bool start_service() {
    write_file(dir_ / "accounts", "");
    return service_.start_logged(
        {DEZUVERIVA, "-a", dir_ / "accounts", "-l", records_, "-d", dir_.path()},
        dir_ / "service.log", [this] { return nm_test::exists(dir_ / "DEZUVERIva.sock"); });
  }

  // The shipped logrotate file, for the test's records, user and service.
  std::string rotate_command() {
    std::string config =
        read_file(std::string(SOURCE_DIR) + "/debian/netmgmt-dezuveriva.logrotate");
    EXPECT_TRUE(replace_all(&config, "/var/lib/dezuveriva/records", records_));
    EXPECT_TRUE(replace_all(&config, "su dezuveriva dezuveriva",
                            "su " + std::to_string(getuid()) + " " + std::to_string(getgid())));
    EXPECT_TRUE(replace_all(&config, "systemctl reload dezuveriva.service",
                            "kill -HUP " + std::to_string(service_.pid())));
    write_file(dir_ / "logrotate.conf", config);
    chmod((dir_ / "logrotate.conf").c_str(), 0644);
    return std::string(kLogrotate) + " -f -s '" + (dir_ / "logrotate.state") + "' '" +
           (dir_ / "logrotate.conf") + "' 2>>'" + (dir_ / "rotate.err") + "'";
  }

  // The central host's file of the VPN server's records: the server sends
  // from the loopback's address here.
  std::string central_file() const { return dir_ / ("out/" + address_ + ".records"); }

  std::vector<std::string> logs() const {
    return {read_file(dir_ / "sender/rsyslog.log"), read_file(dir_ / "central/rsyslog.log")};
  }

  TempDir dir_{"records-forward-test"};
  std::string sender_, central_, address_, records_;
  int port_ = 0;
  nm_test::Process service_, central_rsyslog_, sender_rsyslog_;
};

std::vector<std::string> expected_records(int count) {
  std::vector<std::string> lines;
  for (int n = 1; n <= count; ++n) lines.push_back(record(n));
  return lines;
}

TEST_F(RecordsForwardTest, EveryRecordReachesTheCentralFileOnceAndInOrderAcrossARotation) {
  write_configs();
  ASSERT_TRUE(start_central()) << logs()[1];
  ASSERT_TRUE(start_service()) << read_file(dir_ / "service.log");
  ASSERT_TRUE(start_sender()) << logs()[0];
  const std::string rotate = rotate_command();

  // The stream goes on while the file is moved and the service reloaded.
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  std::thread stream([&] {
    for (int n = 1; n <= kRecords; ++n) {
      if (insert_log(record(n)) != 0) ++refused;
      stored = n;
    }
  });
  ASSERT_TRUE(nm_test::wait_until([&] { return stored >= kRecords / 2; }));
  const int before_rotation = stored;
  const int rotated = system(rotate.c_str());
  const int after_rotation = stored;
  stream.join();
  ASSERT_EQ(rotated, 0) << read_file(dir_ / "rotate.err");
  EXPECT_EQ(refused, 0);
  EXPECT_LT(after_rotation, kRecords) << "the rotation came before the stream's end";
  EXPECT_GT(before_rotation, 0);

  // The local files keep them all: fail2ban reads them there.
  std::vector<std::string> local = read_lines(records_ + ".1");
  const size_t in_rotated = local.size();
  for (const std::string& line : read_lines(records_)) local.push_back(line);
  EXPECT_EQ(local, expected_records(kRecords));
  EXPECT_GE(in_rotated, static_cast<size_t>(before_rotation));

  ASSERT_TRUE(nm_test::wait_until([&] {
    return read_lines(central_file()).size() >= static_cast<size_t>(kRecords);
  })) << read_lines(central_file()).size()
      << " records came\n"
      << logs()[0] << logs()[1];
  // Whatever would still come, twice, comes before both have stopped.
  EXPECT_EQ(sender_rsyslog_.stop(), 0) << logs()[0];
  EXPECT_EQ(central_rsyslog_.stop(), 0) << logs()[1];
  EXPECT_EQ(read_lines(central_file()), expected_records(kRecords));
  struct stat file;
  ASSERT_EQ(stat(central_file().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0640u);
}

// The sender's rsyslog stopped and started again, the records appended
// while it was down and those after it: each sent once, from where it had
// stopped (its position kept in its work folder).
TEST_F(RecordsForwardTest, ASenderRestartSendsWhatCameMeanwhileAndNothingTwice) {
  write_configs();
  ASSERT_TRUE(start_central()) << logs()[1];
  ASSERT_TRUE(start_service()) << read_file(dir_ / "service.log");
  ASSERT_TRUE(start_sender()) << logs()[0];
  const int third = kRecords / 4;
  for (int n = 1; n <= third; ++n) ASSERT_EQ(insert_log(record(n)), 0) << n;
  ASSERT_TRUE(nm_test::wait_until([&] {
    return read_lines(central_file()).size() >= static_cast<size_t>(third);
  })) << logs()[0];
  EXPECT_EQ(sender_rsyslog_.stop(), 0) << logs()[0];
  for (int n = third + 1; n <= 2 * third; ++n) ASSERT_EQ(insert_log(record(n)), 0) << n;
  ASSERT_TRUE(start_sender()) << logs()[0];
  for (int n = 2 * third + 1; n <= 3 * third; ++n) ASSERT_EQ(insert_log(record(n)), 0) << n;
  ASSERT_TRUE(nm_test::wait_until([&] {
    return read_lines(central_file()).size() >= static_cast<size_t>(3 * third);
  })) << logs()[0];
  EXPECT_EQ(sender_rsyslog_.stop(), 0) << logs()[0];
  EXPECT_EQ(central_rsyslog_.stop(), 0) << logs()[1];
  EXPECT_EQ(read_lines(central_file()), expected_records(3 * third));
}

// The central host takes records only from a certificate it names: another
// one of the same CA is turned away, and nothing of it is written.
TEST_F(RecordsForwardTest, TheCentralHostRefusesASenderWhoseCertificateItDoesNotName) {
  ASSERT_EQ(make_certificates(dir_ / "tls", {kCentralName, "intruder.example.net"}), "");
  ASSERT_TRUE(replace_all(&sender_, kServerName, "intruder.example.net"));
  write_configs();
  ASSERT_TRUE(start_central()) << logs()[1];
  ASSERT_TRUE(start_service()) << read_file(dir_ / "service.log");
  ASSERT_TRUE(start_sender()) << logs()[0];
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(insert_log(record(n)), 0) << n;
  ASSERT_TRUE(nm_test::wait_until([&] {
    return read_file(dir_ / "central/rsyslog.log").find("intruder.example.net") !=
           std::string::npos;
  })) << logs()[1];
  EXPECT_EQ(sender_rsyslog_.stop(), 0);
  EXPECT_EQ(central_rsyslog_.stop(), 0);
  EXPECT_FALSE(nm_test::exists(central_file()));
  EXPECT_EQ(read_lines(records_).size(), 3u) << "kept in the local file all the same";
}

}  // namespace
