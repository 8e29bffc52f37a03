// kestrad_cli against a WAN-address daemon that fails, and the
// device-information lookups against files that are wrong, alone and
// through a whole "add". (The daemon that never answers costs the full 30 s
// and is the client tests' case; it is not repeated here.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "nm_utils.h"
#include "sample_daemon.h"

using nm_test::Outcome;
using nm_test::seconds_since;
using nm_test::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// A unix_peer in the given mode on path, or (mode "killed") one that was
// killed at once and left its socket behind.
class FaultPeer {
 public:
  FaultPeer(const std::string& path, const std::string& mode) {
    ready_ = peer_.start({UNIX_PEER, path, mode == "killed" ? "deaf" : mode}, path);
    if (mode == "killed") peer_.stop();
  }
  bool ready() const { return ready_; }

 private:
  nm_test::Process peer_{SIGKILL};
  bool ready_ = false;
};

// The unix_peer's garbage, byte for byte (see unix_peer.c).
std::string garbage_reply() {
  std::string bytes(4096, '\0');
  unsigned int state = 12345;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 16);
    if (b == '{' || b == '[') b = '\0';
  }
  bytes[0] = '\x80';
  return bytes;
}

struct DaemonFault {
  const char* mode;
  int status;
  std::string out;
  const char* error_record;  // the library's Error record, after "SOCKET: "; "" for none
};

std::ostream& operator<<(std::ostream& out, const DaemonFault& f) { return out << f.mode; }

class KestradFault : public ::testing::TestWithParam<DaemonFault> {
 protected:
  std::string socket() const { return tmp_ / "kestrad.sock"; }
  std::string log_file() const { return tmp_ / "KESTRAD.log"; }
  TempDir tmp_;
};

TEST_P(KestradFault, ClientEndsWithTheDocumentedStatus) {
  const DaemonFault& f = GetParam();
  std::unique_ptr<FaultPeer> peer;
  if (std::string(f.mode) == "plain-file") {
    nm_test::write_file(socket(), "not a socket");
  } else {
    peer = std::make_unique<FaultPeer>(socket(), f.mode);
    ASSERT_TRUE(peer->ready());
  }
  const auto started = Clock::now();
  Outcome o = nm_test::run({KESTRAD_CLI_PATH, "show", R"({"debug":false})"},
                           {{"NM_LOG_DIR", tmp_.path()}, {"KESTRAD_SOCKET", socket()}});
  // Well inside the 30 s of the exchange: none of these waits for it.
  EXPECT_LT(seconds_since(started), 20.0);
  EXPECT_EQ(o.status, f.status);
  EXPECT_EQ(o.out, f.out);
  EXPECT_EQ(o.err, "");
  std::string log = nm_test::read_file(log_file());
  std::string exit_record = "Exit " + std::to_string(static_cast<signed char>(f.status)) + "\n";
  EXPECT_EQ(log.substr(log.size() - std::min(log.size(), exit_record.size())), exit_record) << log;
  if (f.error_record[0] != '\0') {
    EXPECT_NE(log.find(socket() + ": " + f.error_record + "\n"), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, KestradFault,
    ::testing::Values(DaemonFault{"killed", 255, "", "Connection refused"},
                      DaemonFault{"plain-file", 255, "", "Connection refused"},
                      DaemonFault{"garbage", 0, garbage_reply() + "\n", ""},
                      DaemonFault{"flood", 253, "", "reply larger than 1048576 bytes"},
                      DaemonFault{"truncate", 0, "{\"err\n", ""},
                      DaemonFault{"reset", 253, "", "Connection reset by peer"}),
    [](const ::testing::TestParamInfo<DaemonFault>& info) {
      std::string name = info.param.mode;
      return name == "plain-file" ? std::string("plain_file") : name;
    });

// A device-information file that is wrong, what both lookups give and the
// reason that the library's Error record gives after the path.
struct InfoFault {
  const char* name;
  int result;
  std::string (*text)();  // nullptr: no file at all, unless made by make
  const char* reason;     // "" for no Error record
  void (*make)(const std::string& path) = nullptr;
};

std::ostream& operator<<(std::ostream& out, const InfoFault& f) { return out << f.name; }

const size_t kTenMB = 10 * 1000 * 1000;
const size_t kMiB = 1024 * 1024;

std::string repeated_to(size_t size, const std::string& head, const std::string& entry,
                        const std::string& tail) {
  std::string text = head;
  text.reserve(size + entry.size() + tail.size());
  while (text.size() + entry.size() + 1 + tail.size() <= size) text += entry + ",";
  text.pop_back();
  return text + tail;
}

std::string repeated_to_ten_mb(const std::string& head, const std::string& entry,
                               const std::string& tail) {
  return repeated_to(kTenMB, head, entry, tail);
}

const char kNotOfTheForm[] = "not an object with a \"wan\" list";
const char kTooLarge[] = "larger than 1048576 bytes";
const char kNotRegular[] = "not a regular file";

void link_to(const std::string& path, const char* target) {
  ASSERT_EQ(symlink(target, path.c_str()), 0) << target;
}

const InfoFault kInfoFaults[] = {
    {"missing", -1, nullptr, "cannot be read"},
    {"empty", -1, [] { return std::string(); }, kNotOfTheForm},
    {"not_json", -1, [] { return std::string("wan: eth1 = 1\n"); }, kNotOfTheForm},
    {"zero_bytes", -1, [] { return std::string(4096, '\0'); }, kNotOfTheForm},
    {"json_array", -1, [] { return std::string(R"([{"id": 1, "ifname": "eth1"}])"); },
     kNotOfTheForm},
    {"object_then_text", -1,
     [] { return std::string(R"({"wan": [{"id": 1, "ifname": "eth1"}]} {"wan": []})"); },
     kNotOfTheForm},
    {"wan_not_a_list", -1, [] { return std::string(R"({"wan": {"id": 1, "ifname": "eth1"}})"); },
     kNotOfTheForm},
    {"entries_of_the_wrong_form", -2,
     [] {
       return std::string(
           R"({"wan": [{"id": "1", "ifname": "eth1"}, {"id": 1, "ifname": 1}, {"id": 1},)"
           R"( {"ifname": "eth1"}, {"id": 0, "ifname": "eth1"}, {"id": 256, "ifname": "eth1"},)"
           R"( {"id": -1, "ifname": "eth1"}, {"id": 1.5, "ifname": "eth1"}, ["eth1", 1],)"
           R"( "eth1", 1, null, true]})");
     },
     ""},
    {"a_mebibyte_of_wrong_entries", -2,
     [] { return repeated_to(kMiB, R"({"wan": [)", R"({"id": "1", "ifname": "eth1"})", "]}"); },
     ""},
    // Past 1 MiB a file is refused unread, whatever it holds.
    {"ten_mb_of_wrong_entries", -1,
     [] { return repeated_to_ten_mb(R"({"wan": [)", R"({"id": "1", "ifname": "eth1"})", "]}"); },
     kTooLarge},
    {"ten_mb_cut_short", -1,
     [] {
       return repeated_to_ten_mb(R"({"wan": [{"id": 1, "ifname": "eth1"}, )",
                                 R"({"id": 2, "ifname": "eth2"})", "");
     },
     kTooLarge},
    {"ten_mb_of_blanks_then_junk", -1,
     [] { return R"({"wan": [{"id": 1, "ifname": "eth1"}]})" + std::string(kTenMB, ' ') + "x"; },
     kTooLarge},
    // Files that are not regular are not read at all: a FIFO would block the
    // lookup for ever, /dev/zero would fill the memory.
    {"fifo", -1, nullptr, kNotRegular,
     [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
    {"dev_zero", -1, nullptr, kNotRegular,
     [](const std::string& path) { link_to(path, "/dev/zero"); }},
    {"directory", -1, nullptr, kNotRegular,
     [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
    {"socket", -1, nullptr, kNotRegular,
     [](const std::string& path) {
       const int fd = nm_test::bind_unix(path, -1);
       ASSERT_GE(fd, 0);
       close(fd);
     }},
    {"sparse_two_gb", -1, nullptr, kTooLarge,
     [](const std::string& path) {
       nm_test::write_file(path, R"({"wan": [{"id": 1, "ifname": "eth1"}]})");
       ASSERT_EQ(truncate(path.c_str(), off_t{2} << 30), 0);
     }},
    // A file whose size says nothing of what it holds: the read itself stops
    // past 1 MiB.
    {"proc_file_of_size_zero", -1, nullptr, kTooLarge,
     [](const std::string& path) { link_to(path, "/proc/kallsyms"); }},
};

class DeviceInfoFault : public ::testing::TestWithParam<InfoFault> {
 protected:
  void SetUp() override {
    if (GetParam().text != nullptr) nm_test::write_file(path(), GetParam().text());
    if (GetParam().make != nullptr) GetParam().make(path());
    if (std::string(GetParam().name) == "proc_file_of_size_zero" && !holds_over_a_mebibyte()) {
      GTEST_SKIP() << "/proc/kallsyms is not readable here or holds less than 1 MiB";
    }
  }
  static bool holds_over_a_mebibyte() {
    std::ifstream in("/proc/kallsyms", std::ios::binary);
    in.ignore(std::numeric_limits<std::streamsize>::max());
    return in.gcount() > static_cast<std::streamsize>(kMiB);
  }
  std::string path() const { return tmp_ / "device_info.json"; }
  TempDir tmp_;
};

TEST_P(DeviceInfoFault, LookupsFailAndWriteNothing) {
  unsigned char id = 99;
  EXPECT_EQ(get_wan_id_by_ifname(id, "eth1", path().c_str()), GetParam().result);
  EXPECT_EQ(id, 99);
  std::string ifname = "kept";
  EXPECT_EQ(get_wan_ifname_by_id(ifname, 1, path().c_str()), GetParam().result);
  EXPECT_EQ(ifname, "kept");
}

// The client sends its "add" all the same, with what the lookup left: the
// id 0 or an empty name.
TEST_P(DeviceInfoFault, AddIsSentWithNothingLookedUp) {
  nm_test::SampleDaemon daemon(tmp_.path(), {});
  ASSERT_TRUE(daemon.ready());
  const std::map<std::string, std::string> env = {{"NM_LOG_DIR", tmp_.path()},
                                                  {"KESTRAD_SOCKET", daemon.socket()}};
  const std::string options[] = {R"({"ifname":"eth1","path":")" + path() + "\"}",
                                 R"({"id":1,"path":")" + path() + "\"}"};
  // Members in the order of the compact writer: by name.
  const std::string requests[] = {
      R"({"command":"add","id":0,"ifname":"eth1","path":")" + path() + "\"}",
      R"({"command":"add","id":1,"ifname":"","path":")" + path() + "\"}"};
  for (int i = 0; i < 2; ++i) {
    Outcome o = nm_test::run({KESTRAD_CLI_PATH, "add", options[i]}, env);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "{\"error\":0}\n");
    EXPECT_EQ(o.err, "");
    ASSERT_TRUE(nm_test::wait_for(daemon.request_path(i + 1)));
    EXPECT_EQ(nm_test::read_file(daemon.request_path(i + 1)), requests[i]);
  }
  // Each run leaves the library's Error record naming the file and the reason.
  std::string log = nm_test::read_file(tmp_ / "KESTRAD.log");
  const std::string record = "device information " + path() + ": " + GetParam().reason + "\n";
  if (GetParam().reason[0] != '\0') {
    EXPECT_NE(log.find(record), std::string::npos) << log;
    EXPECT_NE(log.find(record, log.find(record) + 1), std::string::npos) << log;
  } else {
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(File, DeviceInfoFault, ::testing::ValuesIn(kInfoFaults),
                         [](const ::testing::TestParamInfo<InfoFault>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
