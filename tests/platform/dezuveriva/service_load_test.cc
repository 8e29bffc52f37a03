// The reference VPN database service against callers that stall, trickle or
// hold every descriptor it may open: good callers are still answered, a
// stalled caller is dropped 30 s after its accept, and the service idles
// while it waits for descriptors.
#include <corbel.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nm_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kGoodRequest[] = "{\"user_name\":\"alice\",\"pw\":\"b3BlbiBzZXNhbWU=\"}";

// The CPU time, user and system, of the process pid and all its threads.
double cpu_seconds(pid_t pid) {
  std::string stat = nm_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) {
      ticks += std::stoull(field);
    }
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

#if !defined(SERVICE_SANITIZED)
long vm_size_bytes(pid_t pid) {
  std::istringstream status(nm_test::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 7, "VmSize:") == 0) {
      return std::stol(line.substr(7)) * 1024;
    }
  }
  return -1;
}
#endif

struct Answer {
  int status;
  std::string reply;
};

Answer good_call(int timeout) {
  cb_io_t* io = cb_io_create();
  cb_io_write(io, kGoodRequest, sizeof kGoodRequest - 1);
  Answer answer{cb_call("DEZUVERIva", "VerifyUserAcct", io, timeout, -1), ""};
  size_t len = 0;
  if (const char* reply = cb_io_read(io, &len)) {
    answer.reply.assign(reply, len);
  }
  cb_io_free(io);
  return answer;
}

// Callers that write one byte to each of their connections every interval
// until stopped.
class Trickle {
 public:
  Trickle(std::vector<int> fds, std::chrono::milliseconds interval)
      : fds_(std::move(fds)), thread_([this, interval] { run(interval); }) {}
  ~Trickle() {
    stopped_ = true;
    thread_.join();
  }
  Trickle(const Trickle&) = delete;
  Trickle& operator=(const Trickle&) = delete;

 private:
  void run(std::chrono::milliseconds interval) {
    const auto step = std::chrono::milliseconds(20);
    while (!stopped_) {
      for (int fd : fds_) {
        ssize_t n = send(fd, "V", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;  // a dropped caller fails to send: that is the point
      }
      for (auto waited = std::chrono::milliseconds(0); waited < interval && !stopped_;
           waited += step) {
        std::this_thread::sleep_for(step);
      }
    }
  }

  std::vector<int> fds_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

class ServiceUnderLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    setenv("CORBEL_BUS_DIR", dir_.path().c_str(), 1);
    nm_test::write_file(dir_.file("accounts"),
                        "alice:" + nm_test::reference_hash(DEZUVERIVA, "open sesame") + "\n");
  }

  void TearDown() override {
    for (int fd : callers_) {
      close(fd);
    }
  }

  // The service, behind the command prefix when one is given.
  void start(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const std::string& arg :
         {std::string(DEZUVERIVA), std::string("-a"), dir_.file("accounts"), std::string("-l"),
          dir_.file("records"), std::string("-d"), dir_.path()}) {
      argv.push_back(arg);
    }
    ASSERT_TRUE(service_.start(argv, socket_path()));
  }

  std::string socket_path() const { return dir_.file("DEZUVERIva.sock"); }

  // Callers that connect and then send nothing more than start.
  std::vector<int> connect_callers(int count, const std::string& start = "") {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      int fd = nm_test::connect_unix(socket_path());
      EXPECT_GE(fd, 0) << "caller " << i << ": " << strerror(errno);
      if (fd < 0) {
        break;
      }
      if (!start.empty()) {
        EXPECT_EQ(write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
      }
      fds.push_back(fd);
      callers_.push_back(fd);
    }
    return fds;
  }

  void close_callers() {
    for (int fd : callers_) {
      close(fd);
    }
    callers_.clear();
  }

  nm_test::TempDir dir_;
  nm_test::Process service_;
  std::vector<int> callers_;
};

TEST_F(ServiceUnderLoad, GoodCallerIsAnsweredAmongTwoHundredStalledOnes) {
  start();
#if !defined(SERVICE_SANITIZED)
  // Room for a few more thread stacks at most: a service that needs a
  // thread for each caller soon has none to be had.
  rlimit room{};
  room.rlim_cur = room.rlim_max = static_cast<rlim_t>(vm_size_bytes(service_.pid())) + (48 << 20);
  ASSERT_EQ(prlimit(service_.pid(), RLIMIT_AS, &room, nullptr), 0) << strerror(errno);
#endif
  connect_callers(100);
  connect_callers(50, "VerifyUserAcct\n{\"user_name\":");
  Trickle trickle(connect_callers(50, "Verify"), std::chrono::milliseconds(1000));
  ASSERT_EQ(callers_.size(), 200u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 5; ++i) {
    Answer answer = good_call(2);
    EXPECT_EQ(answer.status, CB_OK) << "call " << i;
    EXPECT_EQ(answer.reply, "{\"error\":0}") << "call " << i;
  }
  cb_io_t* io = cb_io_create();
  cb_io_write(io, "{\"n\":1}", 7);
  EXPECT_EQ(cb_call("DEZUVERIva", "InsertLog", io, 2, -1), CB_OK);
  cb_io_free(io);
  EXPECT_EQ(nm_test::read_file(dir_.file("records")), "{\"n\":1}\n");
}

// Whether the service is told to stop once the callers are in.
enum class Stop { kNo, kYes };

class StalledCallers : public ServiceUnderLoad, public ::testing::WithParamInterface<Stop> {};

// What a caller has read from fd until the service closed it, within
// bound seconds; false when it was still open.
bool read_to_end(int fd, double bound, std::string* text) {
  const auto start = Clock::now();
  while (nm_test::seconds_since(start) < bound) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      char buf[64];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        return true;
      }
      text->append(buf, static_cast<size_t>(n));
    }
  }
  return false;
}

TEST_P(StalledCallers, AreDroppedThirtySecondsAfterTheirAccept) {
  start();
  struct Stalled {
    const char* what;
    int fd;
    Clock::time_point connected;
    double held;  // seconds from connect to end; -1 while open
  };
  std::vector<Stalled> stalled;
  auto add = [&](const char* what, const std::string& sent) {
    const auto connected = Clock::now();
    std::vector<int> fds = connect_callers(1, sent);
    ASSERT_EQ(fds.size(), 1u);
    stalled.push_back({what, fds[0], connected, -1});
  };
  add("silent", "");
  add("method line only", "VerifyUserAcct\n");
  add("half a request", std::string("InsertLog\n{\"log_type\":1,"));
  add("trickling", "V");
  add("trickling", "Insert");
  Trickle trickle({stalled[3].fd, stalled[4].fd}, std::chrono::milliseconds(2000));

  if (GetParam() == Stop::kYes) {
    // A call in progress at the stop is still answered; new ones find no
    // service.
    std::vector<int> in_progress = connect_callers(1, "VerifyUserAcct\n{\"user_name\":\"alice\",");
    ASSERT_EQ(in_progress.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(service_.pid(), SIGTERM), 0);
    for (int i = 0; i < 200 && nm_test::exists(socket_path()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(nm_test::exists(socket_path()));
    EXPECT_EQ(good_call(2).status, CB_NO_SERVICE);
    const std::string rest = "\"pw\":\"b3BlbiBzZXNhbWU=\"}";
    ASSERT_EQ(write(in_progress[0], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ASSERT_EQ(shutdown(in_progress[0], SHUT_WR), 0);
    std::string reply;
    EXPECT_TRUE(read_to_end(in_progress[0], 10, &reply));
    EXPECT_EQ(reply, "{\"error\":0}");
  }

  // Each ends when the service closes it: its reply, if any, then end of file.
  const auto waiting = Clock::now();
  size_t open = stalled.size();
  while (open > 0 && nm_test::seconds_since(waiting) < 45) {
    std::vector<pollfd> fds;
    for (const Stalled& s : stalled) {
      fds.push_back({s.held < 0 ? s.fd : -1, POLLIN, 0});
    }
    ASSERT_GE(poll(fds.data(), fds.size(), 100), 0);
    for (size_t i = 0; i < stalled.size(); ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      char buf[64];
      ssize_t n = read(stalled[i].fd, buf, sizeof buf);
      if (n > 0) {
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "{\"error\":1}") << stalled[i].what;
      } else {
        stalled[i].held = nm_test::seconds_since(stalled[i].connected);
        --open;
      }
    }
  }
  for (const Stalled& s : stalled) {
    ASSERT_GE(s.held, 0) << s.what << " caller still connected after 45 s";
    EXPECT_GT(s.held, 29.5) << s.what;
    EXPECT_LT(s.held, 32.0) << s.what;
  }
  if (GetParam() == Stop::kYes) {
    // The last call has ended: the service is gone, or all but.
    const auto stopping = Clock::now();
    EXPECT_EQ(service_.stop(), 0);
    EXPECT_LT(nm_test::seconds_since(stopping), 2.0);
  } else {
    EXPECT_EQ(good_call(2).reply, "{\"error\":0}");
  }
}

INSTANTIATE_TEST_SUITE_P(Service, StalledCallers, ::testing::Values(Stop::kNo, Stop::kYes),
                         [](const ::testing::TestParamInfo<Stop>& info) {
                           return info.param == Stop::kYes ? "WhileStopping" : "WhileServing";
                         });

// Where the descriptor limit comes from: the service's start, or a lower
// limit set while it runs.
enum class Limit { kAtStart, kWhileRunning };

class ServiceOutOfDescriptors : public ServiceUnderLoad,
                                public ::testing::WithParamInterface<Limit> {};

TEST_P(ServiceOutOfDescriptors, IdlesUntilDescriptorsComeBackThenAnswers) {
  const int kLimit = 32;
  if (GetParam() == Limit::kAtStart) {
    start({"/usr/bin/prlimit", "--nofile=" + std::to_string(kLimit), "--"});
  } else {
    start();
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = kLimit;
    ASSERT_EQ(prlimit(service_.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << strerror(errno);
  }
  connect_callers(40);
  // This one waits for the service behind the stalled ones.
  Answer answer{-100, ""};
  std::thread good([&answer] { answer = good_call(20); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  double before = cpu_seconds(service_.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double used = cpu_seconds(service_.pid()) - before;
  EXPECT_LT(used, 0.1) << "CPU seconds in 2 s of waiting for descriptors";

  close_callers();
  good.join();
  EXPECT_EQ(answer.status, CB_OK);
  EXPECT_EQ(answer.reply, "{\"error\":0}");
  EXPECT_EQ(service_.stop(), 0);
}

// Stalled callers that fill the descriptor limit leave a call in progress
// a descriptor for its accounts file.
TEST_F(ServiceUnderLoad, CallInProgressIsAnsweredWhileStalledCallersFillTheLimit) {
  start({"/usr/bin/prlimit", "--nofile=32", "--"});
  std::string call = std::string("VerifyUserAcct\n") + kGoodRequest;
  int fd = nm_test::connect_unix(socket_path());
  ASSERT_GE(fd, 0);
  callers_.push_back(fd);
  ASSERT_EQ(write(fd, call.data(), 20), 20);
  connect_callers(40);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(write(fd, call.data() + 20, call.size() - 20), static_cast<ssize_t>(call.size() - 20));
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "no reply in 10 s";
  char reply[64];
  ssize_t n = read(fd, reply, sizeof reply);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(reply, static_cast<size_t>(n)), "{\"error\":0}");
}

INSTANTIATE_TEST_SUITE_P(Limits, ServiceOutOfDescriptors,
                         ::testing::Values(Limit::kAtStart, Limit::kWhileRunning),
                         [](const ::testing::TestParamInfo<Limit>& info) {
                           return info.param == Limit::kAtStart ? "AtStart" : "WhileRunning";
                         });

}  // namespace
