// What the VPN server booted twice by systemd (boot-server.sh) left in its
// results: the install as the operator found it, then for each boot the
// units, the IPsec policy before xl2tpd, what each client was told, the
// records and the bans; after the second boot, fail2ban without the
// reference service.
#include <gtest/gtest.h>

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

const std::string kResults = BOOT_RESULTS;

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The run writes "skipped" when this machine cannot make the guest's root.
#define SKIP_WITHOUT_BOOT()                           \
  if (nm_test::exists(kResults + "/skipped")) {       \
    GTEST_SKIP() << read_file(kResults + "/skipped"); \
  }

std::string install_file(const std::string& name) {
  return read_file(kResults + "/install/" + name);
}

TEST(BootInstall, RecordsAreTheServicesFromTheInstallOnAndFail2banTakesTheJail) {
  SKIP_WITHOUT_BOOT();
  // Made by the package before the service ever ran, as the service keeps
  // them.
  EXPECT_EQ(install_file("records-stat"), "dezuveriva dezuveriva 600\n");
  EXPECT_EQ(install_file("state-stat"), "dezuveriva dezuveriva 700\n");
  EXPECT_EQ(install_file("fail2ban-test.status"), "0\n") << install_file("fail2ban-test.out");
  EXPECT_TRUE(holds(install_file("fail2ban-test.out"), "OK: configuration test is successful"));
  // Every unit enabled by its package or by the operator's systemctl enable.
  const std::vector<std::string> enabled = read_lines(kResults + "/install/enabled");
  ASSERT_EQ(enabled.size(), 6u);
  for (const std::string& line : enabled) EXPECT_EQ(line.substr(line.find(' ')), " enabled");
}

// The results of one boot.
class BootResults {
 public:
  explicit BootResults(int boot) : dir_(kResults + "/boot-" + std::to_string(boot)) {}
  std::string file(const std::string& name) const { return read_file(dir_ + "/" + name); }
  std::vector<std::string> lines(const std::string& name) const {
    return read_lines(dir_ + "/" + name);
  }
  std::string client_log(const std::string& case_name, int n) const {
    return file(case_name + "/" + std::to_string(n) + "/client.log");
  }
  bool has_client_log(const std::string& case_name, int n) const {
    return nm_test::exists(dir_ + "/" + case_name + "/" + std::to_string(n) + "/client.log");
  }
  // The records that this boot added.
  std::vector<std::string> new_records() const {
    std::vector<std::string> all = lines("records");
    const size_t before = lines("records-at-start").size();
    return before <= all.size() ? std::vector<std::string>(all.begin() + before, all.end())
                                : std::vector<std::string>{};
  }

 private:
  std::string dir_;
};

// The guest's uptime at the first journal line of `journalctl -o
// short-monotonic` ("[  8.819871] HOST IDENT[PID]: MESSAGE") from source
// (IDENT[ or IDENT[PID]: ) whose message holds text; -1 if none.
double journal_time(const std::string& journal, const std::string& source,
                    const std::string& text) {
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    const size_t from = line.find(source);
    if (line.rfind("[", 0) != 0 || from == std::string::npos) continue;
    const size_t message = line.find(": ", from);
    if (message == std::string::npos || line.find(text, message) == std::string::npos) continue;
    return std::stod(line.substr(1, line.find(']') - 1));
  }
  return -1;
}

// The packets that the rule dropping address has dropped, in
// "iptables -L f2b-dezuveriva -v -n -x"; -1 when there is no such rule.
long long dropped_from(const std::string& counters, const std::string& address) {
  std::istringstream lines(counters);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string packets, bytes, target, protocol, options, in, out, source;
    fields >> packets >> bytes >> target >> protocol >> options >> in >> out >> source;
    if (target == "DROP" && source == address) return std::stoll(packets);
  }
  return -1;
}

// Whether `systemctl show -p PROPERTY` (lines "PROPERTY=UNIT UNIT...")
// names unit under property.
bool lists(const std::vector<std::string>& shown, const std::string& property,
           const std::string& unit) {
  for (const std::string& line : shown) {
    if (line.rfind(property + "=", 0) != 0) continue;
    std::istringstream units(line.substr(property.size() + 1));
    for (std::string listed; units >> listed;) {
      if (listed == unit) return true;
    }
  }
  return false;
}

// Whether "fail2ban-client status JAIL" lists address as banned.
bool banned_in(const std::string& status, const std::string& address) {
  const std::string mark = "Banned IP list:";
  const size_t at = status.find(mark);
  if (at == std::string::npos) return false;
  std::istringstream list(status.substr(at + mark.size(), status.find('\n', at) - at));
  for (std::string banned; list >> banned;) {
    if (banned == address) return true;
  }
  return false;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

enum class Answer { accepted, refused };

struct Login {
  std::string case_name;
  int n;
  std::string auth;  // "PAP" or "CHAP", as the client's pppd names it
  Answer answer;
};

void expect_answer(const BootResults& boot, const Login& login) {
  SCOPED_TRACE(login.case_name + " client " + std::to_string(login.n));
  const std::string log = boot.client_log(login.case_name, login.n);
  const bool accepted = login.answer == Answer::accepted;
  EXPECT_TRUE(holds(log, login.auth + " authentication " + (accepted ? "succeeded" : "failed")))
      << log;
  EXPECT_EQ(holds(log, "local  IP address "), accepted) << log;
}

// A record of a refusal: the user, the protocol (1 L2TP, 2 PPTP), the
// client's address.
struct Refusal {
  std::string user;
  int protocol;
  std::string address;
};

// Every refusal of the boot recorded once, and nothing else.
void expect_records(const std::vector<std::string>& records, const std::vector<Refusal>& refusals) {
  std::vector<std::string> expected;
  std::vector<std::string> found = records;
  std::vector<bool> matched(found.size(), false);
  for (const Refusal& refusal : refusals) {
    bool seen = false;
    for (size_t i = 0; i < found.size() && !seen; ++i) {
      if (matched[i]) continue;
      const std::string timestamp = timestamp_of(found[i]);
      if (!timestamp.empty() &&
          found[i] == expected_record("\"" + refusal.user + "\"", refusal.protocol, timestamp,
                                      "\"" + refusal.address + "\"")) {
        matched[i] = seen = true;
      }
    }
    EXPECT_TRUE(seen) << "no record of " << refusal.user << " from " << refusal.address;
  }
  for (size_t i = 0; i < found.size(); ++i) EXPECT_TRUE(matched[i]) << "unexpected: " << found[i];
}

const std::string kServer = "192.0.2.1";

class Boot : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_BOOT();
    ASSERT_TRUE(nm_test::exists(boot_dir() + "/finished")) << boot_dir();
  }
  std::string boot_dir() const { return kResults + "/boot-" + std::to_string(GetParam()); }
  BootResults results() const { return BootResults(GetParam()); }
  std::string journal() const { return results().file("journal"); }
  // The addresses of this boot, as guest-cases.sh gives them.
  std::string stream_address() const { return "192.0.2." + std::to_string(202 + GetParam()); }
  std::string ban_address() const { return "192.0.2." + std::to_string(220 + GetParam()); }
};

TEST_P(Boot, EveryDaemonRunsUnderItsOwnUnitAndNoneFailed) {
  const BootResults boot = results();
  const std::vector<std::string> units = boot.lines("units");
  ASSERT_EQ(units.size(), 6u) << boot.file("units");
  for (const std::string& line : units) {
    EXPECT_EQ(line.substr(line.find(' ')), " enabled active") << line;
  }
  EXPECT_EQ(boot.file("failed-units"), "");
  EXPECT_EQ(boot.file("units-at-end"), boot.file("units"));
  const std::string journal = this->journal();
  // The servers' pppd loaded the plug-in (pptpd's and xl2tpd's sessions).
  EXPECT_TRUE(holds(journal, "pppd[")) << "no pppd in the journal";
  EXPECT_TRUE(holds(journal, "Plugin vpnauth.so loaded."));
  EXPECT_TRUE(holds(journal, "Plugin initialized."));
}

// charon-systemd's strongswan.service loads swanctl's conf.d, its drop
// policy among it, and xl2tpd (its drop-in) starts only after that.
TEST_P(Boot, IpsecAndThePlainL2tpDropAreInPlaceBeforeXl2tpdStarts) {
  const BootResults boot = results();
  const std::string conns = boot.file("swanctl-conns");
  EXPECT_TRUE(holds(conns, "\nl2tp: IKEv1")) << conns;
  EXPECT_TRUE(holds(conns, "l2tp-plain: DROP")) << conns;
  // The drop-in binds xl2tpd to strongSwan and orders it after.
  const std::vector<std::string> dependencies = boot.lines("xl2tpd-dependencies");
  EXPECT_TRUE(lists(dependencies, "BindsTo", "strongswan.service"))
      << boot.file("xl2tpd-dependencies");
  EXPECT_TRUE(lists(dependencies, "After", "strongswan.service"))
      << boot.file("xl2tpd-dependencies");
  const std::string policy = boot.file("xfrm-policy");
  EXPECT_TRUE(holds(
      policy, "src 0.0.0.0/0 dst " + kServer + "/32 proto udp dport 1701 \n\tdir in action block"))
      << policy;
  EXPECT_TRUE(holds(policy, "src " + kServer + "/32 dst 0.0.0.0/0 proto udp sport 1701 \n" +
                                "\tdir out action block"))
      << policy;

  // charon installs the drop policy while swanctl --load-all waits for it;
  // systemd counts strongSwan started when that has ended, and only then
  // starts xl2tpd. (swanctl's own lines may reach the journal just after
  // systemd's: its output is a stream of its own.)
  const std::string journal = this->journal();
  const double installed = journal_time(journal, "charon-systemd[", "installing 'l2tp-plain'");
  const double loaded = journal_time(journal, "swanctl[", "loaded connection 'l2tp-plain'");
  const double started = journal_time(journal, "systemd[1]: ", "Started strongswan.service");
  const double xl2tpd_starting = journal_time(journal, "systemd[1]: ", "Starting xl2tpd.service");
  const double xl2tpd_first = journal_time(journal, "xl2tpd[", "");
  ASSERT_GT(installed, 0) << "charon installed no drop policy at boot";
  ASSERT_GT(loaded, 0) << "no swanctl --load-all of the drop policy at boot";
  ASSERT_GT(started, 0);
  ASSERT_GT(xl2tpd_starting, 0);
  ASSERT_GT(xl2tpd_first, 0);
  EXPECT_LT(installed, started);
  EXPECT_LT(started, xl2tpd_starting);
  EXPECT_LT(xl2tpd_starting, xl2tpd_first);
  EXPECT_LT(loaded, xl2tpd_first);
}

TEST_P(Boot, L2tpInsideIpsecIsAnsweredThroughThePluginAndPlainL2tpGetsNothing) {
  const BootResults boot = results();
  expect_answer(boot, {"logins", 1, "PAP", Answer::accepted});
  expect_answer(boot, {"logins", 2, "PAP", Answer::refused});
  const std::string journal = this->journal();
  EXPECT_TRUE(holds(journal, "PAP peer authentication succeeded for ivy\n"));
  EXPECT_TRUE(holds(journal, "PAP peer authentication failed for jack\n"));
  // Both inside transport-mode ESP with the server.
  const std::string state = boot.file("logins/xfrm-state");
  for (const char* address : {"192.0.2.200", "192.0.2.201"}) {
    EXPECT_TRUE(holds(state, std::string("src ") + address + " dst " + kServer + "\n\tproto esp "))
        << state;
  }
  EXPECT_TRUE(holds(state, " mode transport")) << state;

  // kate's right password without IPsec: dropped by the policy before
  // xl2tpd, so no tunnel, no pppd on either side, no check.
  EXPECT_FALSE(boot.has_client_log("logins", 5)) << boot.client_log("logins", 5);
  EXPECT_FALSE(holds(journal, "192.0.2.202")) << "xl2tpd or pppd saw the plain L2TP client";
  EXPECT_FALSE(holds(journal, "for kate"));
  EXPECT_GT(xfrm_counter(boot.file("logins/xfrm_stat-after"), "XfrmInPolBlock"),
            xfrm_counter(boot.file("logins/xfrm_stat-before"), "XfrmInPolBlock"));
}

TEST_P(Boot, PptpLogsInWithMsChapV2AndMppe128) {
  const BootResults boot = results();
  expect_answer(boot, {"logins", 3, "CHAP", Answer::accepted});
  expect_answer(boot, {"logins", 4, "CHAP", Answer::refused});
  const std::string mppe = "MPPE 128-bit stateless compression enabled";
  EXPECT_TRUE(holds(boot.client_log("logins", 3), mppe)) << boot.client_log("logins", 3);
  EXPECT_TRUE(holds(journal(), "]: " + mppe + "\n"));
  EXPECT_TRUE(holds(journal(), "Peer mike failed CHAP authentication\n"));
}

// mallory's five wrong passwords from one address: the shipped jail bans
// it; its right password then gets no answer at all, while nina, from
// another address, logs in.
TEST_P(Boot, RepeatedRefusalsBanTheAddressWhileAnotherLogsIn) {
  const BootResults boot = results();
  for (int n = 1; n <= 5; ++n) expect_answer(boot, {"ban", n, "CHAP", Answer::refused});
  EXPECT_TRUE(banned_in(boot.file("ban/jail"), ban_address())) << boot.file("ban/jail");

  const std::string banned = boot.client_log("ban", 6);
  ASSERT_TRUE(holds(banned, "Connect: ppp")) << "the banned client never started: " << banned;
  EXPECT_FALSE(holds(banned, "rcvd [")) << banned;
  EXPECT_FALSE(holds(banned, "authentication")) << banned;
  EXPECT_GT(dropped_from(boot.file("ban/ban-counters"), ban_address()), 0)
      << boot.file("ban/ban-counters");
  // pptpd saw the five guesses and nothing of the attempt after the ban.
  EXPECT_EQ(count_of(journal(), "CTRL: Client " + ban_address() + " control connection started"),
            5u);

  expect_answer(boot, {"ban", 7, "CHAP", Answer::accepted});
  EXPECT_TRUE(holds(boot.client_log("ban", 7), "MPPE 128-bit stateless compression enabled"));
}

// The logins of the stream that give a wrong password (guest-cases.sh).
bool wrong_in_stream(int k) { return k == 4 || k == 11 || k == 21 || k == 27; }

// What guest-cases.sh did to the service: "ACTION MS PID queued N".
struct Held {
  std::string action;
  std::string pid;
  int queued = -1;
};

std::vector<Held> held_service(const BootResults& boot) {
  std::vector<Held> found;
  for (const std::string& line : boot.lines("stream/events")) {
    std::istringstream fields(line);
    Held held;
    std::string ms, word;
    fields >> held.action >> ms >> held.pid >> word >> held.queued;
    found.push_back(held);
  }
  return found;
}

// 30 PAP logins through L2TP/IPsec while the reference service is
// restarted and killed with calls waiting in its socket's queue: the
// socket, held by systemd, keeps every one of them.
TEST_P(Boot, RestartAndKillOfTheServiceLoseNoLogin) {
  const BootResults boot = results();
  for (int k = 1; k <= 30; ++k) {
    expect_answer(boot,
                  {"stream", k, "PAP", wrong_in_stream(k) ? Answer::refused : Answer::accepted});
  }
  const std::vector<Held> held = held_service(boot);
  ASSERT_EQ(held.size(), 2u) << boot.file("stream/events");
  EXPECT_EQ(held[0].action, "restart");
  EXPECT_EQ(held[1].action, "kill");
  for (const Held& h : held) EXPECT_GE(h.queued, 1) << h.action << ": no call waited";
  const std::string first = boot.file("stream/pid-0");
  const std::string after = boot.file("stream/pid-after");
  EXPECT_EQ(first, held[0].pid + "\n");
  EXPECT_NE(held[1].pid, held[0].pid) << "the service was not restarted";
  EXPECT_NE(after, held[1].pid + "\n") << "the killed service was not started again";
  EXPECT_NE(after, "0\n");
  // systemd counts its own restarts after the kill, not the one asked for.
  EXPECT_EQ(boot.file("stream/restarts"), "1\n");
  EXPECT_EQ(boot.file("stream/socket-active"), "active\n");
  EXPECT_EQ(boot.file("stream/socket-held"), "held\n") << "the socket was not held throughout";
  const std::string journal = this->journal();
  EXPECT_TRUE(
      holds(journal, "dezuveriva.service: Main process exited, code=killed, status=9/KILL"));
  EXPECT_EQ(count_of(journal, "Started dezuveriva.service"), 3u);
}

// Every refusal of the boot, once, with its user, protocol and address, and
// nothing else; a later boot finds the earlier boot's records as they were.
TEST_P(Boot, EveryRefusalIsRecordedOnceWithItsAddress) {
  const BootResults boot = results();
  std::vector<Refusal> refusals = {{"jack", 1, "192.0.2.201"}, {"mike", 2, "192.0.2.211"}};
  for (int n = 1; n <= 5; ++n) refusals.push_back({"mallory", 2, ban_address()});
  for (int k = 1; k <= 30; ++k) {
    if (wrong_in_stream(k)) refusals.push_back({"s" + std::to_string(k), 1, stream_address()});
  }
  expect_records(boot.new_records(), refusals);
  if (GetParam() > 1) {
    EXPECT_EQ(boot.file("records-at-start"), BootResults(GetParam() - 1).file("records"));
  } else {
    EXPECT_EQ(boot.file("records-at-start"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(BothBoots, Boot, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Boot" + std::to_string(info.param);
                         });

// fail2ban keeps its bans across the reboot: the first boot's banned address
// is banned from the start of the second, and its right password gets no
// answer.
TEST(BootAgain, TheFirstBootsBanHolds) {
  SKIP_WITHOUT_BOOT();
  const BootResults second(2);
  const std::string first_ban = "192.0.2.221";
  EXPECT_TRUE(banned_in(second.file("jail-at-start"), first_ban)) << second.file("jail-at-start");
  EXPECT_TRUE(
      holds(second.file("iptables-at-start"), "-A f2b-dezuveriva -s " + first_ban + "/32 -j DROP"))
      << second.file("iptables-at-start");
  const std::string log = second.client_log("logins", 6);
  ASSERT_TRUE(holds(log, "Connect: ppp")) << log;
  EXPECT_FALSE(holds(log, "rcvd [")) << log;
  EXPECT_FALSE(holds(second.file("journal"), "CTRL: Client " + first_ban));
  EXPECT_GT(dropped_from(second.file("logins/ban-counters"), first_ban), 0)
      << second.file("logins/ban-counters");
}

// The admin purges the reference service and keeps the jail: fail2ban
// starts again with it and Debian's sshd jail.
TEST(BootAgain, Fail2banStartsWithItsJailsAfterTheServiceIsPurged) {
  SKIP_WITHOUT_BOOT();
  const BootResults second(2);
  EXPECT_EQ(second.file("purge/purge-status"), "0\n") << second.file("purge/purge.log");
  EXPECT_FALSE(nm_test::exists(kResults + "/boot-2/purge/records-left"));
  EXPECT_EQ(second.file("purge/restart-status"), "0\n");
  EXPECT_EQ(second.file("purge/active"), "active\n");
  EXPECT_TRUE(holds(second.file("purge/status"), "Jail list:\tdezuveriva, sshd"))
      << second.file("purge/status");
  EXPECT_TRUE(holds(second.file("purge/jail"), "File list:\t/dev/null"))
      << second.file("purge/jail");
  EXPECT_EQ(second.file("purge/test-status"), "0\n") << second.file("purge/test.out");
}

}  // namespace
