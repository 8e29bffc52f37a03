// What the VPN servers and their real clients left inside user-mode Linux
// (cases.sh): what each client was told, what the server's pppd was started
// with, the calls at the reference service, the records, and what outlived
// the sessions.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nm_test_support.h"
#include "record_text.h"
#include "xfrm_stat.h"

namespace {

using nm_test::read_file;
using nm_test::read_lines;
using plugin_test::expected_record;
using plugin_test::timestamp_of;

const std::string kResults = UML_RESULTS;
const std::string kExamples = EXAMPLES_DIR;
const std::string kServer = "192.0.2.1";

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

enum class Server { l2tp, pptp };

struct Login {
  int n;             // client n of its case
  std::string user;  // unique within its case
  Server server;
  std::string auth;  // "PAP" or "CHAP" as pppd names them in its log
  bool accepted;
};

int protocol_of(Server s) { return s == Server::l2tp ? 1 : 2; }
std::string tavio_type_of(Server s) { return s == Server::l2tp ? "L2TP_SERVER" : "PPTP_SERVER"; }

// The files that ip-up of the server's pppd wrote for user, one per
// session: <user>.<pppd's pid>.
std::vector<std::string> session_files_of(const std::string& user) {
  std::vector<std::string> found;
  DIR* dir = opendir((kResults + "/sessions").c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind(user + ".", 0) == 0) found.push_back(name);
  }
  closedir(dir);
  return found;
}

// What ip-up of the server's pppd saw for user: one text per session.
std::vector<std::string> sessions_of(const std::string& user) {
  std::vector<std::string> found;
  for (const std::string& name : session_files_of(user)) {
    found.push_back(read_file(kResults + "/sessions/" + name));
  }
  return found;
}

class DeployCase {
 public:
  explicit DeployCase(const std::string& name) : dir_(kResults + "/" + name) {}
  std::string client_log(int n) const {
    return read_file(dir_ + "/" + std::to_string(n) + "/client.log");
  }
  // The address that client n logged in from.
  std::string address(int n) const {
    std::vector<std::string> lines = read_lines(dir_ + "/" + std::to_string(n) + "/address");
    return lines.empty() ? "(none)" : lines[0];
  }
  std::vector<std::string> records() const { return read_lines(dir_ + "/records"); }
  std::string service_log() const { return read_file(dir_ + "/service.log"); }
  std::string file(const std::string& name) const { return read_file(dir_ + "/" + name); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

std::string syslog_text() { return read_file(kResults + "/syslog"); }

// The client's answer, the server's view of the session and the call at the
// service for one login.
void expect_login(const DeployCase& c, const Login& login, const std::string& syslog) {
  SCOPED_TRACE("client " + std::to_string(login.n) + " (" + login.user + ")");
  const std::string log = c.client_log(login.n);
  const std::string answer = login.auth + " authentication ";
  EXPECT_TRUE(holds(log, answer + (login.accepted ? "succeeded" : "failed"))) << log;
  EXPECT_FALSE(holds(log, answer + (login.accepted ? "failed" : "succeeded"))) << log;
  // IPCP came up and stayed up: the server allowed the client its address.
  EXPECT_EQ(holds(log, "local  IP address "), login.accepted) << log;
  EXPECT_FALSE(holds(log, "IPCP terminated by peer")) << log;

  // The server's pppd logs no line for an accepted CHAP peer; its ip-up
  // (below) shows it.
  const std::string server_line =
      login.auth == "PAP"
          ? "PAP peer authentication " + std::string(login.accepted ? "succeeded" : "failed") +
                " for " + login.user + "\n"
          : (login.accepted ? "" : "Peer " + login.user + " failed CHAP authentication\n");
  EXPECT_TRUE(holds(syslog, server_line)) << server_line;

  std::vector<std::string> sessions = sessions_of(login.user);
  if (login.accepted) {
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(holds(sessions[0], "\nipparam " + c.address(login.n) + "\n")) << sessions[0];
    EXPECT_TRUE(holds(sessions[0], " ipparam " + c.address(login.n) + " ")) << sessions[0];
    EXPECT_TRUE(holds(sessions[0], "\nenv TAVIO_TYPE=" + tavio_type_of(login.server) + "\n"))
        << sessions[0];
  } else {
    EXPECT_TRUE(sessions.empty());
  }

  // PAP asks the service once; CHAP is checked against pppd's secrets.
  const std::string service = c.service_log();
  const std::string call = "dezuveriva: VerifyUserAcct " + login.user + ": error ";
  size_t at = service.find(call);
  if (login.auth == "PAP") {
    ASSERT_NE(at, std::string::npos) << service;
    EXPECT_EQ(service.find(call, at + 1), std::string::npos) << service;
    EXPECT_EQ(service.compare(at + call.size(), 2, "0\n") == 0, login.accepted) << service;
  } else {
    EXPECT_EQ(at, std::string::npos) << service;
  }
}

// One record per refusal, each with its user, protocol and the client's
// address, and nothing else.
void expect_records(const DeployCase& c, const std::vector<Login>& logins) {
  std::map<std::string, const Login*> refused;
  for (const Login& login : logins) {
    if (!login.accepted) refused[login.user] = &login;
  }
  std::vector<std::string> records = c.records();
  EXPECT_EQ(records.size(), refused.size());
  std::map<std::string, int> seen;
  for (const std::string& record : records) {
    const std::string timestamp = timestamp_of(record);
    ASSERT_FALSE(timestamp.empty()) << record;
    bool known = false;
    for (const auto& [user, login] : refused) {
      if (record == expected_record("\"" + user + "\"", protocol_of(login->server), timestamp,
                                    "\"" + c.address(login->n) + "\"")) {
        ++seen[user];
        known = true;
      }
    }
    EXPECT_TRUE(known) << record;
  }
  for (const auto& entry : refused) EXPECT_EQ(seen[entry.first], 1) << entry.first;
  size_t inserts = 0;
  for (const std::string& line : read_lines(c.dir() + "/service.log")) {
    inserts += line.rfind("dezuveriva: InsertLog", 0) == 0;
  }
  EXPECT_EQ(inserts, refused.size()) << c.service_log();
}

void expect_nothing_outlived(const DeployCase& c) {
  EXPECT_EQ(c.file("leftovers"), "");
  EXPECT_EQ(c.file("zombies"), "");
}

void expect_case(const std::string& name, const std::vector<Login>& logins) {
  DeployCase c(name);
  const std::string syslog = syslog_text();
  for (const Login& login : logins) expect_login(c, login, syslog);
  expect_records(c, logins);
  expect_nothing_outlived(c);
}

TEST(Deploy, ServersStartFromTheShippedConfigurationWithThePlugin) {
  const std::string syslog = syslog_text();
  EXPECT_TRUE(holds(syslog, "Plugin vpnauth.so loaded.\n")) << syslog;
  EXPECT_TRUE(holds(syslog, "Plugin initialized.\n"));
  EXPECT_TRUE(holds(syslog, "MGR: Manager process started"));
  // PAP was offered although no pap-secrets file exists.
  EXPECT_FALSE(holds(syslog, "couldn't find any suitable secret"));
}

// Each server names the package's option file for its pppd, from its own
// configuration file (xl2tpd's pppoptfile, pptpd's option line): the file on
// the command line of the accepted session's pppd.
TEST(Deploy, ServersHandPppdThePackagesOptionFiles) {
  const struct {
    std::string user;
    std::string file;
  } sessions[] = {{"alice", "/etc/ppp/options.vpnauth-l2tp"},
                  {"carol", "/etc/ppp/options.vpnauth-pptp-pap"},
                  {"lena", "/etc/ppp/options.vpnauth-pptp"}};
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.user);
    const std::vector<std::string> texts = sessions_of(s.user);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(holds(texts[0], " file " + s.file + " ")) << texts[0];
  }
}

TEST(Deploy, PapThroughEachServerWithoutPapSecrets) {
  expect_case("pap", {{1, "alice", Server::l2tp, "PAP", true},
                      {2, "bob", Server::l2tp, "PAP", false},
                      {3, "carol", Server::pptp, "PAP", true},
                      {4, "dave", Server::pptp, "PAP", false}});
}

TEST(Deploy, ChapMd5AndMsChapV2ThroughTheL2tpServer) {
  expect_case("chap", {{1, "erin", Server::l2tp, "CHAP", true},
                       {2, "frank", Server::l2tp, "CHAP", false},
                       {3, "grace", Server::l2tp, "CHAP", true},
                       {4, "heidi", Server::l2tp, "CHAP", false}});
  // The digest that each client agreed to.
  DeployCase c("chap");
  auto agreed_to = [&c](int n, const std::string& digest) {
    std::istringstream log(c.client_log(n));
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("sent [LCP ConfAck ", 0) == 0 && holds(line, "<auth chap " + digest + ">")) {
        return true;
      }
    }
    return false;
  };
  for (int n : {1, 2}) EXPECT_TRUE(agreed_to(n, "MD5")) << c.client_log(n);
  for (int n : {3, 4}) EXPECT_TRUE(agreed_to(n, "MS-v2")) << c.client_log(n);
}

// The service with its RADIUS backend, set up from examples/radius, against
// FreeRADIUS in the guest: the PAP login accepted and refused there, the
// refusal recorded at the service with the client's address.
TEST(Deploy, RadiusBackendAcceptsAndRefusesThroughFreeRadiusAndTheRefusalIsRecorded) {
  expect_case("radius",
              {{1, "oscar", Server::l2tp, "PAP", true}, {2, "peggy", Server::l2tp, "PAP", false}});
  DeployCase c("radius");
  // The first server of the shipped radius.conf answered each, with replies
  // that passed the service's checks.
  const std::string service = c.service_log();
  const std::string server = "dezuveriva: RADIUS 192.0.2.10:1812: ";
  EXPECT_TRUE(holds(service, server + "Access-Accept for oscar\n")) << service;
  EXPECT_TRUE(holds(service, server + "Access-Reject for peggy\n")) << service;
  EXPECT_FALSE(holds(service, "reply dropped")) << service;
  EXPECT_FALSE(holds(service, "192.0.2.11")) << service;
  // FreeRADIUS knew the requests as the gateway's, by its client entry and
  // secret, and refused the wrong password by its users line.
  const std::string radius = c.file("radius.log");
  EXPECT_TRUE(holds(radius, "Login OK: [oscar] (from client vpn-gateway-1 port 0)")) << radius;
  EXPECT_TRUE(holds(radius, "Login incorrect (pap: ")) << radius;
  EXPECT_TRUE(holds(radius, "): [peggy] (from client vpn-gateway-1 port 0)")) << radius;
  EXPECT_FALSE(holds(radius, "radius-pass")) << "no password in FreeRADIUS's log";
  EXPECT_FALSE(holds(radius, "wrong-pass")) << "no password in FreeRADIUS's log";
}

// What the late service saw of each record's sender while its call waited.
struct Witness {
  std::map<std::string, std::string> fields;
  std::vector<std::string> descriptors;
};

std::vector<Witness> witnesses(const DeployCase& c) {
  std::vector<Witness> found;
  DIR* dir = opendir((c.dir() + "/witness").c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    Witness w;
    for (const std::string& line : read_lines(c.dir() + "/witness/" + entry->d_name)) {
      size_t space = line.find(' ');
      std::string key = line.substr(0, space);
      std::string value = space == std::string::npos ? "" : line.substr(space + 1);
      if (key == "fd") {
        w.descriptors.push_back(value);
      } else {
        w.fields[key] = value;
      }
    }
    found.push_back(w);
  }
  closedir(dir);
  return found;
}

// The syslog line of pppd that holds text, and that pppd's pid; "" if none.
std::string pppd_pid_of_line(const std::string& syslog, const std::string& text) {
  size_t at = syslog.find(text);
  if (at == std::string::npos) return "";
  size_t open = syslog.rfind("pppd[", at);
  size_t close = syslog.find(']', open);
  if (open == std::string::npos || close == std::string::npos || close > at) return "";
  return syslog.substr(open + 5, close - open - 5);
}

// The arrival time in ms of the syslog line that holds text; -1 if none.
long long time_of_line(const std::string& syslog, const std::string& text) {
  size_t at = syslog.find(text);
  if (at == std::string::npos) return -1;
  size_t begin = syslog.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return std::stoll(syslog.substr(begin, syslog.find(' ', begin) - begin));
}

TEST(Deploy, LateRecordChildHoldsNothingOfTheSessionAndPppdEndsWithoutIt) {
  DeployCase c("late_record");
  const std::vector<Login> logins = {{1, "ivan", Server::l2tp, "PAP", false},
                                     {2, "judy", Server::pptp, "PAP", false}};
  const std::string syslog = syslog_text();
  for (const Login& login : logins) expect_login(c, login, syslog);
  std::vector<Witness> senders = witnesses(c);
  ASSERT_EQ(senders.size(), logins.size());
  for (const Login& login : logins) {
    SCOPED_TRACE("record child for " + login.user);
    const Witness* sender = nullptr;
    for (const Witness& w : senders) {
      if (holds(w.fields.at("request"), "\"user_name\":\"" + login.user + "\"")) sender = &w;
    }
    ASSERT_NE(sender, nullptr);
    const std::map<std::string, std::string>& f = sender->fields;
    EXPECT_EQ(f.at("comm"), "vpnauth-record");
    EXPECT_EQ(f.at("cmdline"), "vpnauth-record");
    // /dev/null on 0 and 1 (under pptpd they were the session's pty), on 2
    // /dev/null or the server's own log file, and its one connection to the
    // service: nothing of the session.
    const std::string server_log =
        kResults + (login.server == Server::l2tp ? "/l2tp-server.out" : "/pptp-server.out");
    const std::vector<std::string>& fds = sender->descriptors;
    ASSERT_EQ(fds.size(), 4u) << ::testing::PrintToString(fds);
    EXPECT_EQ(fds[0], "0 /dev/null");
    EXPECT_EQ(fds[1], "1 /dev/null");
    EXPECT_TRUE(fds[2] == "2 /dev/null" || fds[2] == "2 " + server_log) << fds[2];
    EXPECT_EQ(fds[3].rfind("3 socket:[", 0), 0u) << fds[3];
    // The session's pppd ended normally long before the service answered.
    const std::string pppd =
        pppd_pid_of_line(syslog, "PAP peer authentication failed for " + login.user + "\n");
    ASSERT_FALSE(pppd.empty());
    const long long exited = time_of_line(syslog, "pppd[" + pppd + "]: Exit.\n");
    ASSERT_GT(exited, 0);
    EXPECT_LT(exited, std::stoll(f.at("answered_ms")));
    EXPECT_GE(std::stoll(f.at("answered_ms")) - std::stoll(f.at("arrived_ms")), 15000);
    EXPECT_EQ(f.at("parent_at_answer").rfind(pppd + " ", 0), std::string::npos)
        << f.at("parent_at_answer");
  }
  expect_records(c, logins);
  expect_nothing_outlived(c);
}

// Client n of the concurrent case, as cases.sh chooses it.
Login concurrent_login(int n) {
  if (n % 3 == 0) return {n, "u" + std::to_string(n), Server::l2tp, "PAP", false};
  if (n % 5 == 0) return {n, "x" + std::to_string(n), Server::l2tp, "PAP", false};
  return {n, "u" + std::to_string(n), Server::l2tp, "PAP", true};
}

TEST(Deploy, ThirtyL2tpSessionsAtOnceAreEachAnsweredAndRecordedRight) {
  std::vector<Login> logins;
  int accepted = 0;
  for (int n = 1; n <= 30; ++n) {
    logins.push_back(concurrent_login(n));
    accepted += logins.back().accepted;
  }
  ASSERT_EQ(accepted, 16);
  expect_case("concurrent", logins);
}

// The block of the SA from src to dst in `ip -s xfrm state`, "" when there
// is none.
std::string sa_block(const std::string& state, const std::string& src, const std::string& dst) {
  const std::string head = "src " + src + " dst " + dst + "\n";
  size_t at = state.rfind(head, 0) == 0 ? 0 : state.find("\n" + head);
  if (at == std::string::npos) return "";
  return state.substr(at, state.find("\nsrc ", at + 1) - at);
}

// The bytes that the SA from src to dst has carried (the first figure under
// "lifetime current:"); -1 when there is no such SA.
long long sa_bytes(const std::string& state, const std::string& src, const std::string& dst) {
  const std::string block = sa_block(state, src, dst);
  const std::string mark = "lifetime current:\n";
  const size_t current = block.find(mark);
  if (current == std::string::npos) return -1;
  const size_t digits = block.find_first_not_of(" \t", current + mark.size());
  return digits == std::string::npos ? -1 : std::stoll(block.substr(digits));
}

// The pid of the server's pppd of user's one session ("" if not one).
std::string server_pppd_of(const std::string& user) {
  const std::vector<std::string> files = session_files_of(user);
  return files.size() == 1 ? files[0].substr(user.size() + 1) : "";
}

// The shipped PPTP options: MS-CHAPv2 and 128-bit MPPE, or no session.
// Seen to fail when they lost require-mppe-128: the MPPE client got no
// session, the one that refuses MPPE did.
TEST(Deploy, PptpLoginsAreMsChapV2With128BitMppeOrNone) {
  DeployCase c("pptp_mppe");
  const std::string syslog = syslog_text();
  const std::vector<Login> logins = {{1, "lena", Server::pptp, "CHAP", true},
                                     {2, "mike", Server::pptp, "CHAP", false}};
  for (const Login& login : logins) expect_login(c, login, syslog);
  const std::string mppe = "MPPE 128-bit stateless compression enabled";
  EXPECT_TRUE(holds(c.client_log(1), mppe)) << c.client_log(1);
  const std::string pppd = server_pppd_of("lena");
  ASSERT_FALSE(pppd.empty());
  EXPECT_TRUE(holds(syslog, "pppd[" + pppd + "]: " + mppe + "\n"));

  // Logged in with the right password, but refusing MPPE: no session.
  const std::string refusing = c.client_log(3);
  EXPECT_TRUE(holds(refusing, "CHAP authentication succeeded")) << refusing;
  EXPECT_TRUE(holds(refusing, "LCP terminated by peer (MPPE required but peer refused)"))
      << refusing;
  EXPECT_FALSE(holds(refusing, "local  IP address ")) << refusing;
  EXPECT_TRUE(sessions_of("nina").empty());

  expect_records(c, logins);
  expect_nothing_outlived(c);
}

// L2TP clients in a namespace of their own, each with an SA of strongSwan
// with the server's shipped swanctl.conf: PAP through the plug-in inside
// ESP, the record with the client's own address; plain L2TP dropped.
// Seen to fail when swanctl.conf lost its drop policy (the plain client
// logged in) and when xl2tpd.conf lost "pass peer = yes" (no src_ip).
TEST(Deploy, L2tpInsideIpsecIsAnsweredAndRecordedAndPlainL2tpGetsNoSession) {
  DeployCase c("l2tp_ipsec");
  const std::string syslog = syslog_text();
  const std::vector<Login> logins = {{1, "ivy", Server::l2tp, "PAP", true},
                                     {2, "jack", Server::l2tp, "PAP", false}};
  for (const Login& login : logins) expect_login(c, login, syslog);
  // The record (checked here) holds the address that the client's SA has.
  expect_records(c, logins);

  const std::string before = c.file("xfrm-before");
  const std::string after = c.file("xfrm-after");
  for (int n : {1, 2}) {
    SCOPED_TRACE("client " + std::to_string(n));
    const std::string block = sa_block(after, c.address(n), kServer);
    EXPECT_TRUE(holds(block, "\n\tproto esp spi ")) << after;
    EXPECT_TRUE(holds(block, " mode transport")) << after;
    EXPECT_GT(sa_bytes(before, c.address(n), kServer), 0) << before;
    EXPECT_GT(sa_bytes(before, kServer, c.address(n)), 0) << before;
  }
  // 20 datagrams of 200 bytes over the accepted session's link went
  // through its SA.
  EXPECT_GE(sa_bytes(after, c.address(1), kServer) - sa_bytes(before, c.address(1), kServer),
            20 * 200)
      << before << after;

  // The client without IPsec, with the right password: its packets were
  // dropped by the server's policy, so it had no session and its password
  // was never checked.
  EXPECT_FALSE(holds(c.client_log(3), "authentication succeeded")) << c.client_log(3);
  EXPECT_TRUE(sessions_of("kate").empty());
  EXPECT_FALSE(holds(c.service_log(), "VerifyUserAcct kate")) << c.service_log();
  EXPECT_GT(xfrm_counter(c.file("xfrm_stat-after"), "XfrmInPolBlock"),
            xfrm_counter(c.file("xfrm_stat-before"), "XfrmInPolBlock"));
  expect_nothing_outlived(c);
}

// The address of a record, "" when it has none.
std::string src_ip_of(const std::string& record) {
  const std::string mark = "\"src_ip\":\"";
  size_t at = record.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return record.substr(at, record.find('"', at) - at);
}

// fail2ban's filter of the examples over every record of the boot, among
// lines that are no refusal: each refusal is found with its address, in
// order, and nothing else is.
TEST(Deploy, Fail2banFilterFindsEveryRefusalWithItsAddressAndNothingElse) {
  std::string input;
  std::vector<std::string> expected;
  for (const char* name :
       {"pap", "chap", "late_record", "concurrent", "radius", "pptp_mppe", "l2tp_ipsec"}) {
    DeployCase c(name);
    for (const std::string& record : c.records()) {
      input += record + "\n";
      expected.push_back(src_ip_of(record));
      ASSERT_FALSE(expected.back().empty()) << record;
    }
    input += c.service_log();
  }
  ASSERT_GE(expected.size(), 20u);
  const std::string time = timestamp_of(DeployCase("pap").records().at(0));
  // A name that poses as the fields behind it, a record without an address
  // and one cut short.
  input +=
      "{\"log_type\":1,\"user_name\":\"x\\\",\\\"src_ip\\\":\\\"203.0.113.66\\\","
      "\\\"action\\\":-1}\",\"protocol\":1,\"timestamp\":" +
      time + ",\"src_ip\":\"192.0.2.77\",\"action\":-1}\n";
  expected.push_back("192.0.2.77");
  input += "{\"log_type\":1,\"user_name\":\"y\",\"protocol\":2,\"timestamp\":" + time +
           ",\"src_ip\":\"\",\"action\":-1}\n";
  input += "{\"log_type\":1,\"user_name\":\"z\",\"protocol\":2,\"timestamp\":" + time +
           ",\"src_ip\":\"192.0.2.78\",\"act\n";
  const std::string path = kResults + "/fail2ban-input";
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs(input.c_str(), file);
  fclose(file);

  const std::string command =
      "fail2ban-regex -r --out ip " + path + " " + kExamples + "/fail2ban/filter.conf 2>&1";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string printed;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, out)) > 0;) printed.append(buffer, got);
  EXPECT_EQ(pclose(out), 0) << printed;
  std::vector<std::string> found;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) found.push_back(line);
  EXPECT_EQ(found, expected) << printed;
}

}  // namespace
