// PAP verification against a VPN database service that fails: stopped,
// killed, hung, answering garbage or 2 MiB, or closing mid-reply. The
// plug-in is loaded as pppd loads it; verify_user_account is called through
// its export and the PAP hook through pppd's hook variable. Each call must
// end within the bus timeout with its status, and leave no bus object, no
// descriptor and no process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bus_fault_injection.h"
#include "plugin_support.h"
#include "pppd_stand_in.h"

namespace {

using Clock = std::chrono::steady_clock;

using nm_test::children_except;
using nm_test::open_descriptors;
using nm_test::seconds_since;
using nm_test::wait_exit_status;
using plugin_test::plugin;

// How the service fails, and what a verification then gives.
struct Fault {
  const char* name;
  int status;               // of verify_user_account
  const char* line;         // its line after "verify_user_account: pw len: 7\n"
  bool costs_the_timeout;   // the call waits for the bus timeout
  int record_child_status;  // the record child's exit status; -1: still waiting
};

std::ostream& operator<<(std::ostream& out, const Fault& f) { return out << f.name; }

const Fault kFaults[] = {
    {"stopped", -13, "verify_user_account: cb_call failed ret:-1\n", false, 1},
    {"killed", -13, "verify_user_account: cb_call failed ret:-1\n", false, 1},
    {"deaf", -13, "verify_user_account: cb_call failed ret:-2\n", true, -1},
    {"hung", -13, "verify_user_account: cb_call failed ret:-2\n", true, -1},
    {"garbage", -2, "verify_user_account: root isn't an object. ", false, 1},
    {"flood", -13, "verify_user_account: cb_call failed ret:-3\n", false, 1},
    {"truncate", -2, "verify_user_account: root isn't an object. ", false, 1},
    {"reset", -13, "verify_user_account: cb_call failed ret:-3\n", false, 1},
};

class BusFault : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plugin().ready()) << plugin().plugin.error;
    ASSERT_FALSE(dir_.path().empty());
    bus_dir_ = dir_.file("bus");
    ASSERT_EQ(mkdir(bus_dir_.c_str(), 0700), 0);
    setenv("CORBEL_BUS_DIR", bus_dir_.c_str(), 1);
    ASSERT_TRUE(host_set_option("tavio_type", "L2TP_SERVER"));
    start_fault(GetParam().name);
    bus_fault::objects_created = bus_fault::objects_freed = 0;
  }

  void TearDown() override {
    for (pid_t child : children_except(service_pid())) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    peer_.stop();
    service_.stop();
  }

  std::string socket_path() const { return bus_dir_ + "/DEZUVERIva.sock"; }
  pid_t service_pid() const { return peer_.pid() > 0 ? peer_.pid() : service_.pid(); }

  void start_fault(const std::string& name) {
    if (name == "stopped" || name == "killed") {
      ASSERT_TRUE(service_.start_reference(bus_dir_, dir_.file("accounts"), dir_.file("records"),
                                           "alice", "secret1"));
      if (name == "stopped") {
        // Stopped in order: the service removes its socket.
        kill(service_.pid(), SIGTERM);
        ASSERT_EQ(wait_exit_status(service_.pid()), 0);
        struct stat st;
        ASSERT_NE(stat(socket_path().c_str(), &st), 0);
      }
      service_.stop();  // killed: its socket stays, refusing
      return;
    }
    if (name == "hung") {
      ASSERT_TRUE(service_.start_hung(bus_dir_, dir_.file("capture")));
      return;
    }
    ASSERT_TRUE(peer_.start({UNIX_PEER, socket_path(), name}, socket_path()))
        << "unix_peer did not start";
  }

  void expect_in_time(double took) {
    if (GetParam().costs_the_timeout) {
      EXPECT_GE(took, 4.5);
      EXPECT_LT(took, 10.0);
    } else {
      EXPECT_LT(took, 5.0);
    }
  }

  void expect_nothing_left(const std::set<std::string>& fds_before) {
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_EQ(bus_fault::objects_created, 1);
    EXPECT_EQ(bus_fault::objects_freed, 1);
  }

  nm_test::TempDir dir_;
  std::string bus_dir_;
  plugin_test::Service service_;
  nm_test::Process peer_{SIGKILL};
};

TEST_P(BusFault, VerificationEndsInTimeWithItsStatusAndLeavesNothing) {
  auto verify = reinterpret_cast<int32_t (*)(const char*, const char*)>(
      plugin_test::exported("verify_user_account"));
  ASSERT_NE(verify, nullptr);
  const std::set<std::string> fds_before = open_descriptors();
  const auto started = Clock::now();
  int status;
  std::string log;
  {
    nm_test::StderrCapture capture;
    status = verify("alice", "secret1");
    log = capture.take();
  }
  expect_in_time(seconds_since(started));
  EXPECT_EQ(status, GetParam().status);
  EXPECT_EQ(log.rfind(std::string("verify_user_account: pw len: 7\n") + GetParam().line, 0), 0u)
      << log;
  expect_nothing_left(fds_before);
  EXPECT_TRUE(children_except(service_pid()).empty());
}

TEST_P(BusFault, PapHookRefusesInTimeAndItsRecordChildEnds) {
  const std::set<std::string> fds_before = open_descriptors();
  const auto started = Clock::now();
  int answer;
  {
    nm_test::StderrCapture capture;
    answer = host_pap_auth(const_cast<char*>("alice"), const_cast<char*>("secret1"), nullptr,
                           nullptr, nullptr);
  }
  expect_in_time(seconds_since(started));
  EXPECT_EQ(answer, 0);
  expect_nothing_left(fds_before);

  // The refusal's one child, sending the record to the same failing service.
  std::vector<pid_t> children = children_except(service_pid());
  ASSERT_EQ(children.size(), 1u);
  if (GetParam().record_child_status < 0) {
    // Still waiting for the service, within its own 60 s; not waited for here.
    EXPECT_EQ(waitpid(children[0], nullptr, WNOHANG), 0);
    return;
  }
  EXPECT_EQ(wait_exit_status(children[0]), GetParam().record_child_status);
  EXPECT_TRUE(children_except(service_pid()).empty());
}

INSTANTIATE_TEST_SUITE_P(Service, BusFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
