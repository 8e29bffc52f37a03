// 1,000 failed PAP logins in a row through the plug-in, loaded by a host
// that stands in for pppd and handles its children as pppd does, against
// the reference service behind a road that makes every record wait: each
// login is answered without waiting for its record, every record reaches
// the service intact and once, and no child is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "plugin_support.h"
#include "pppd_stand_in.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kLogins = 1000;
const int kRecordDelayMs = 5000;

using plugin_test::plugin;

// pppd's way with its children: the SIGCHLD handler only notes the signal
// (installed without SA_RESTART, as pppd installs its handlers, so the
// signal also interrupts the plug-in's calls, which must carry on), and the
// main loop reaps every ended child with waitpid(-1, WNOHANG) between events.
// Real pppd 2.4 reaps less: its reap_kids returns at once while pppd counts
// no child of its own, so a record child that ends after pppd's last own
// child (the pty program, a script) stays a zombie until pppd ends, which
// follows soon, as a refusal ends the link. pppd also writes a line's end
// apart, so the record child's stderr line may split one of pppd's.
volatile sig_atomic_t got_sigchld = 0;

void note_sigchld(int) { got_sigchld = 1; }

class ChildReaper {
 public:
  ChildReaper() {
    struct sigaction action = {};
    action.sa_handler = note_sigchld;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGCHLD, &action, &previous_);
  }
  ~ChildReaper() { sigaction(SIGCHLD, &previous_, nullptr); }
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  void reap() {
    if (!got_sigchld) return;
    got_sigchld = 0;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) statuses_[pid] = status;
  }
  const std::map<pid_t, int>& statuses() const { return statuses_; }

 private:
  struct sigaction previous_ = {};
  std::map<pid_t, int> statuses_;
};

std::string user_name(int login) {
  char name[16];
  std::snprintf(name, sizeof name, "user%04d", login);
  return name;
}

class PluginLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plugin().ready()) << plugin().plugin.error;
    ASSERT_FALSE(dir_.path().empty());
    bus_dir_ = dir_.file("bus");
    service_dir_ = dir_.file("service");
    ASSERT_EQ(mkdir(bus_dir_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(service_dir_.c_str(), 0700), 0);
    setenv("CORBEL_BUS_DIR", bus_dir_.c_str(), 1);
    ASSERT_TRUE(host_set_option("tavio_type", "L2TP_SERVER"));
    ASSERT_TRUE(service_.start_reference(service_dir_, dir_.file("accounts"), records_path(),
                                         "alice", "secret1"));
    start_proxy();
  }

  void TearDown() override {
    for (pid_t child : others()) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    proxy_.stop();
    service_.stop();
  }

  // The plug-in's bus reaches the service through the slow road, which
  // holds every "InsertLog" back before passing it on.
  void start_proxy() {
    const std::string listen = bus_dir_ + "/DEZUVERIva.sock";
    const std::string target = service_dir_ + "/DEZUVERIva.sock";
    const std::string delay = std::to_string(kRecordDelayMs);
    ASSERT_TRUE(proxy_.start({SLOW_PROXY, listen, target, "InsertLog", delay}, listen))
        << "slow_proxy did not start";
  }

  std::string records_path() const { return dir_.file("records"); }

  // The host's children other than the two services: the record senders.
  std::vector<pid_t> others() {
    std::vector<pid_t> children;
    for (pid_t pid : nm_test::children_except(proxy_.pid())) {
      if (pid != service_.pid()) children.push_back(pid);
    }
    return children;
  }

  nm_test::TempDir dir_;
  std::string bus_dir_;
  std::string service_dir_;
  plugin_test::Service service_;
  nm_test::Process proxy_{SIGKILL};
};

TEST_F(PluginLoad, ThousandFailedLoginsAreAnsweredAtOnceAndRecordedOnceEach) {
  ChildReaper reaper;
  // The children's lines on standard error (one per record) go to a file.
  const std::string err_path = dir_.file("stderr");
  int saved_err = dup(2);
  int err_file = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(err_file, 0);
  dup2(err_file, 2);
  close(err_file);

  const std::time_t t0 = std::time(nullptr);
  double slowest = 0;
  int refused = 0;
  for (int login = 1; login <= kLogins; ++login) {
    std::string user = user_name(login);
    const auto started = Clock::now();
    int answer = host_pap_auth(&user[0], const_cast<char*>("wrong"), nullptr, nullptr, nullptr);
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - started).count());
    refused += answer == 0;
    reaper.reap();
  }
  const std::time_t t1 = std::time(nullptr);

  // Every record child ends once its record is through; the host reaps it.
  const auto end = Clock::now() + std::chrono::seconds(240);
  while (Clock::now() < end &&
         (reaper.statuses().size() < static_cast<size_t>(kLogins) || !others().empty())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reaper.reap();
  }
  dup2(saved_err, 2);
  close(saved_err);

  EXPECT_EQ(refused, kLogins);
  // A host that waited for its records would take the delay for each.
  EXPECT_LT(slowest, kRecordDelayMs / 1000.0) << "the slowest answer took " << slowest << " s";
  std::printf("%d logins in %ld s, the slowest answered in %.3f s\n", kLogins,
              static_cast<long>(t1 - t0), slowest);

  EXPECT_TRUE(others().empty()) << others().size() << " children left, zombies or running";
  ASSERT_EQ(reaper.statuses().size(), static_cast<size_t>(kLogins));
  int sent = 0;
  for (const auto& child : reaper.statuses()) {
    sent += WIFEXITED(child.second) && WEXITSTATUS(child.second) == 0;
  }
  EXPECT_EQ(sent, kLogins);

  std::vector<std::string> records = nm_test::read_lines(records_path());
  EXPECT_EQ(records.size(), static_cast<size_t>(kLogins));
  std::map<std::string, int> seen;
  for (const std::string& record : records) {
    std::string timestamp = plugin_test::timestamp_of(record);
    ASSERT_FALSE(timestamp.empty()) << record;
    const std::time_t when = static_cast<std::time_t>(std::stoll(timestamp));
    EXPECT_GE(when, t0);
    EXPECT_LE(when, t1);
    const size_t name_at = record.find("\"user_name\":\"user");
    ASSERT_NE(name_at, std::string::npos) << record;
    const std::string user = record.substr(name_at + 13, 8);
    EXPECT_EQ(record, plugin_test::expected_record("\"" + user + "\"", 1, timestamp, "\"\""));
    ++seen[user];
  }
  for (int login = 1; login <= kLogins; ++login) {
    EXPECT_EQ(seen[user_name(login)], 1) << user_name(login);
  }
}

}  // namespace
