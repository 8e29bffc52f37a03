// The plug-in loaded by a host program that stands in for pppd: its option
// table, the hooks it installs, each hook's answer and calls into pppd, and
// the failed-login records that reach the reference service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "plugin_support.h"
#include "pppd_stand_in.h"

namespace {

using nm_test::children_except;
using nm_test::read_file;
using nm_test::read_lines;
using nm_test::TempDir;
using nm_test::wait_exit_status;
using plugin_test::captured_calls;
using plugin_test::expected_record;
using plugin_test::exported;
using plugin_test::plugin;
using plugin_test::Service;
using plugin_test::timestamp_of;

TEST(PluginEntry, InitRegistersTheOptionAndInstallsFourHooks) {
  ASSERT_NE(plugin().plugin.handle, nullptr) << plugin().plugin.error;
  const host_call_record& init = plugin().calls_during_init;
  EXPECT_EQ(plugin().plugin.init_result, 0);
  EXPECT_EQ(init.add_options, 1);
  EXPECT_EQ(init.warnings, 1);
  EXPECT_STREQ(init.warning_text, "Plugin initialized.");
  EXPECT_EQ(init.errors, 0);
  EXPECT_EQ(init.script_setenv, 0);
  EXPECT_EQ(init.get_secret, 0);

  EXPECT_NE(host_hook(HOST_PAP_AUTH), nullptr);
  EXPECT_EQ(host_hook(HOST_CHAP_VERIFY), exported("chap_verify"));
  EXPECT_EQ(host_hook(HOST_ALLOWED_ADDRESS), exported("address_allowed"));
  // PAP is offered without a pap-secrets line; CHAP still needs pppd's secrets.
  EXPECT_EQ(host_hook(HOST_PAP_CHECK), exported("pap_check"));
  EXPECT_EQ(host_hook(HOST_CHAP_CHECK), nullptr);
  EXPECT_EQ(host_hook(HOST_IP_CHOOSE), nullptr);
  // pppd reaches the PAP hook only through its hook variable.
  EXPECT_EQ(exported("pap_auth"), nullptr);
}

TEST(PluginEntry, OptionTableHoldsTavioTypeAndItsEnd) {
  ASSERT_NE(plugin().plugin.handle, nullptr) << plugin().plugin.error;
  ASSERT_EQ(host_option_tables(), 1);
  host_option option{};
  ASSERT_TRUE(host_option_entry(0, 0, &option));
  EXPECT_STREQ(option.name, "tavio_type");
  EXPECT_EQ(option.type, host_o_string);
  EXPECT_EQ(option.type, 5);
  EXPECT_NE(option.addr, nullptr);
  EXPECT_STREQ(option.description, "TAVIO Type");
  EXPECT_EQ(option.flags, host_opt_priv | host_opt_static);
  EXPECT_EQ(option.flags, 0x3000u);
  EXPECT_EQ(option.addr2, nullptr);
  EXPECT_EQ(option.upper_limit, 1023);
  EXPECT_EQ(option.lower_limit, 0);
  EXPECT_EQ(option.source, nullptr);
  EXPECT_EQ(option.priority, 0);
  EXPECT_EQ(option.winner, 0);
  // Not given, the option's buffer is empty.
  EXPECT_EQ(static_cast<const char*>(option.addr)[0], '\0');

  host_option end{};
  ASSERT_TRUE(host_option_entry(0, 1, &end));
  EXPECT_EQ(end.name, nullptr);
  EXPECT_EQ(end.type, 0);
  EXPECT_EQ(end.addr, nullptr);
  EXPECT_EQ(end.description, nullptr);
  EXPECT_EQ(end.flags, 0u);
  EXPECT_EQ(end.addr2, nullptr);
  EXPECT_EQ(end.upper_limit, 0);
  EXPECT_EQ(end.lower_limit, 0);
  EXPECT_EQ(end.source, nullptr);
  EXPECT_EQ(end.priority, 0);
  EXPECT_EQ(end.winner, 0);
}

TEST(PluginEntry, UninstalledExportsAnswerAloneAndAllowEveryAddress) {
  ASSERT_NE(plugin().plugin.handle, nullptr) << plugin().plugin.error;
  auto chap_check = reinterpret_cast<int (*)()>(exported("chap_check"));
  auto pap_check = reinterpret_cast<int (*)()>(exported("pap_check"));
  auto ip_choose = reinterpret_cast<void (*)(uint32_t*)>(exported("ip_choose"));
  auto address_allowed = reinterpret_cast<int (*)(uint32_t)>(exported("address_allowed"));
  ASSERT_NE(chap_check, nullptr);
  ASSERT_NE(pap_check, nullptr);
  ASSERT_NE(ip_choose, nullptr);
  ASSERT_NE(address_allowed, nullptr);
  host_clear_calls();
  EXPECT_EQ(chap_check(), 1);
  EXPECT_EQ(pap_check(), 1);
  uint32_t address = 0xc0000201;
  ip_choose(&address);
  EXPECT_EQ(address, 0xc0000201u);
  for (uint32_t a : {0u, 1u, 0x0a000001u, 0xc0a80101u, 0xffffffffu}) {
    EXPECT_EQ(address_allowed(a), 1) << a;
    EXPECT_EQ(host_allowed_address(a), 1) << a;
  }
  EXPECT_EQ(host_calls.errors + host_calls.warnings + host_calls.script_setenv +
                host_calls.get_secret + host_calls.add_options,
            0);
}

// The verification hooks, with the bus in a folder of the test's own.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(plugin().plugin.handle, nullptr) << plugin().plugin.error;
    ASSERT_FALSE(dir.path().empty());
    bus_dir = dir.file("bus");
    ASSERT_EQ(mkdir(bus_dir.c_str(), 0700), 0);
    setenv("CORBEL_BUS_DIR", bus_dir.c_str(), 1);
    host_clear_calls();
  }

  void TearDown() override {
    // The record children go first, while service.pid() still tells the service apart from them. A
    // child of a hung service would not end by itself, and one that was killed but not waited for
    // would be counted by the next test's record_children().
    for (pid_t child : children_except(service.pid())) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    service.stop();
  }

  void start_reference() {
    ASSERT_TRUE(
        service.start_reference(bus_dir, dir.file("accounts"), records_path(), "alice", "secret1"));
  }
  void start_hung() { ASSERT_TRUE(service.start_hung(bus_dir, capture_path())); }
  std::string records_path() const { return dir.file("records"); }
  std::string capture_path() const { return dir.file("capture"); }

  // Clears the calls after setting the option, so that a test counts only what its logins cause. A
  // failed assertion in here ends this helper, not the test that called it.
  void set_tavio_type(const char* value) {
    ASSERT_TRUE(host_set_option("tavio_type", value));
    host_clear_calls();
  }

  // The casts are there because the hook takes char*. The three null pointers are the hook's
  // outputs, which PapAcceptedSetsTavioTypeAndRecordsNothing checks with real ones.
  int pap(const char* user, const char* password) {
    return host_pap_auth(const_cast<char*>(user), const_cast<char*>(password), nullptr, nullptr,
                         nullptr);
  }

  // The server name is fixed, so a secret is found only if the test added it under "server" too.
  // The id matters just to the test that checks that it is passed on.
  int chap(const char* name, int id = 1) {
    return host_chap_verify(const_cast<char*>(name), const_cast<char*>("server"), id, challenge,
                            response, message, sizeof message);
  }

  std::vector<pid_t> record_children() { return children_except(service.pid()); }

  // The one child that a refusal leaves: waited for, its exit status.
  int wait_record_child() {
    std::vector<pid_t> children = record_children();
    // No child and several children both give -2, which no exit status can equal, so a comparison
    // with 0 or 1 fails in either case.
    if (children.size() != 1) return -2;
    return wait_exit_status(children[0]);
  }

  std::string last_record() {
    std::vector<std::string> lines = read_lines(records_path());
    return lines.empty() ? "" : lines.back();
  }

  // The last record is exactly the one for these values, begun in [t0, t1].
  void expect_last_record(const std::string& user_json, int protocol, std::time_t t0,
                          std::time_t t1) {
    std::string record = last_record();
    // The time of the record cannot be known beforehand. It is read out of the record, checked
    // against the interval around the login, and then put into the expected text, so that the
    // whole line can still be compared byte for byte.
    std::string timestamp = timestamp_of(record);
    ASSERT_FALSE(timestamp.empty()) << record;
    std::time_t when = static_cast<std::time_t>(std::stoll(timestamp));
    EXPECT_GE(when, t0);
    EXPECT_LE(when, t1);
    // The source address is the empty string because it is taken from the command line of the
    // process that hosts the plug-in, here the test program, which is not given an ipparam
    // argument.
    EXPECT_EQ(record, expected_record(user_json, protocol, timestamp, "\"\""));
  }

  TempDir dir;
  Service service;
  std::string bus_dir;
  // Both arrays start with a length byte of 16 and hold that many bytes behind it, 17 in all. The
  // bytes of response that are not listed are zero.
  unsigned char challenge[17] = {16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char response[17] = {16, 9, 9, 9};
  char message[64] = "";
};

TEST_F(HookTest, PapAcceptedSetsTavioTypeAndRecordsNothing) {
  start_reference();
  // Near misses and an unknown value are accepted like the two real types: the value decides
  // neither the login nor whether TAVIO_TYPE is set, and it is passed on letter for letter.
  for (const char* value :
       {"L2TP_SERVER", "PPTP_SERVER", "l2tp_server", "L2TP_SERVERX", "PPTP_SERVER ", "other"}) {
    SCOPED_TRACE(value);
    set_tavio_type(value);
    char untouched_message[] = "untouched";
    // Each output starts with a distinct non-null value, so a hook that stored anything, even
    // nullptr, would be noticed.
    char* msg = untouched_message;
    void* addresses = &msg;
    void* options = &addresses;
    EXPECT_EQ(host_pap_auth(const_cast<char*>("alice"), const_cast<char*>("secret1"), &msg,
                            &addresses, &options),
              1);
    EXPECT_EQ(msg, untouched_message);
    EXPECT_EQ(addresses, static_cast<void*>(&msg));
    EXPECT_EQ(options, static_cast<void*>(&addresses));
    EXPECT_EQ(host_calls.script_setenv, 1);
    EXPECT_STREQ(host_calls.setenv_name, "TAVIO_TYPE");
    EXPECT_STREQ(host_calls.setenv_value, value);
    EXPECT_EQ(host_calls.setenv_iskey, 1);
    EXPECT_EQ(host_calls.errors, 0);
    EXPECT_TRUE(record_children().empty());
  }
  EXPECT_TRUE(read_lines(records_path()).empty());
}

TEST_F(HookTest, PapRefusedRecordsTheLoginWithTheServersProtocol) {
  start_reference();
  // The protocol follows from the option by an exact match that heeds case: L2TP_SERVER gives 1,
  // PPTP_SERVER gives 2, and anything else gives -1, such as l2tp_server or L2TP_SERVERX with its
  // one extra letter. An unknown user and an empty password are recorded like a wrong password.
  struct Case {
    const char* tavio_type;
    const char* user;
    const char* password;
    const char* user_json;
    int protocol;
  } cases[] = {
      {"L2TP_SERVER", "alice", "wrong", "\"alice\"", 1},
      {"PPTP_SERVER", "alice", "wrong", "\"alice\"", 2},
      {"PPTP_SERVER", "bob", "secret1", "\"bob\"", 2},
      {"L2TP_SERVER", "alice", "", "\"alice\"", 1},
      {"l2tp_server", "alice", "Secret1", "\"alice\"", -1},
      {"L2TP_SERVERX", "carol", "x", "\"carol\"", -1},
      {"something else", "alice", "secret", "\"alice\"", -1},
  };
  size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tavio_type) + " " + c.user);
    set_tavio_type(c.tavio_type);
    std::time_t t0 = std::time(nullptr);
    EXPECT_EQ(pap(c.user, c.password), 0);
    std::time_t t1 = std::time(nullptr);
    // TAVIO_TYPE is set for a refused login as well, not just for an accepted one.
    EXPECT_STREQ(host_calls.setenv_value, c.tavio_type);
    // The child has to be waited for before the file is read, since it sends the record after
    // pap() has already returned.
    EXPECT_EQ(wait_record_child(), 0);
    // The count grows by exactly one per refusal, so a lost or doubled record stops the test at
    // the case that caused it.
    ASSERT_EQ(read_lines(records_path()).size(), ++recorded);
    expect_last_record(c.user_json, c.protocol, t0, t1);
  }
}

// pppd hands PAP credentials over in its visible form; the service and
// the record get UTF-8 as typed, everything else as pppd gave it.
TEST_F(HookTest, PapCredentialsInPppdsVisibleFormReachTheServiceAsTyped) {
  ASSERT_TRUE(service.start_reference(bus_dir, dir.file("accounts"), records_path(),
                                      "j\xC3\xBCrgen", "p\xC3\xA4ssw\xC3\xB6rd"));
  set_tavio_type("L2TP_SERVER");
  // In the visible form "M-" marks a byte with its high bit set. "M-C" is 0x43 + 0x80 = 0xC3 and
  // "M-<" is 0x3C + 0x80 = 0xBC, together the two UTF-8 bytes of u umlaut. In the third case "M-d"
  // is 0xE4, which the plain "s" behind it cannot complete to a UTF-8 character. The last password
  // decodes well but lacks its final letter.
  struct Case {
    const char* user;
    const char* password;
    int answer;
  } cases[] = {
      {"jM-CM-<rgen", "pM-CM-$sswM-CM-6rd", 1},
      {"j\xC3\xBCrgen", "p\xC3\xA4ssw\xC3\xB6rd", 1},
      // Latin-1 bytes are no UTF-8: the service gets pppd's form.
      {"jM-CM-<rgen", "pM-dsswM-vrd", 0},
      {"jM-CM-<rgen", "pM-CM-$sswM-CM-6r", 0},
  };
  size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.password);
    std::time_t t0 = std::time(nullptr);
    EXPECT_EQ(pap(c.user, c.password), c.answer);
    std::time_t t1 = std::time(nullptr);
    if (c.answer == 1) {
      EXPECT_TRUE(record_children().empty());
      continue;
    }
    EXPECT_EQ(wait_record_child(), 0);
    ASSERT_EQ(read_lines(records_path()).size(), ++recorded);
    // The name is decoded even where the password could not be, so the two are converted
    // independently of each other.
    expect_last_record("\"j\xC3\xBCrgen\"", 1, t0, t1);
  }
}

TEST_F(HookTest, WithoutTheOptionEveryLoginIsRefusedUnrecorded) {
  start_hung();
  // With a matching secret and a digest that would accept, nothing but the missing option can be
  // the reason for the refusal.
  host_add_secret("alice", "server", "secret1", 7);
  host_digest_answer(1, "Access granted");
  // An empty value counts as an option that was not given.
  set_tavio_type("");
  EXPECT_EQ(pap("alice", "secret1"), 0);
  EXPECT_EQ(host_calls.errors, 1);
  EXPECT_STREQ(host_calls.error_text, "No option `tavio_type'");
  EXPECT_EQ(chap("alice"), 0);
  EXPECT_EQ(host_calls.errors, 2);
  EXPECT_STREQ(host_calls.error_text, "No option `tavio_type'");
  EXPECT_EQ(host_calls.script_setenv, 0);
  EXPECT_EQ(host_calls.get_secret, 0);
  EXPECT_EQ(host_calls.verify_response, 0);
  EXPECT_TRUE(record_children().empty());
  // Nothing reached the bus: neither a verification nor a record.
  EXPECT_EQ(captured_calls(capture_path()), "");
}

TEST_F(HookTest, PapWithTheServiceStoppedIsRefusedAndTheRecordIsLost) {
  set_tavio_type("L2TP_SERVER");
  EXPECT_EQ(pap("alice", "secret1"), 0);
  // The script variable was set although the verification could not succeed, so it does not depend
  // on the service's answer.
  EXPECT_EQ(host_calls.script_setenv, 1);
  // The child ends all the same; only its status tells of the failed send.
  EXPECT_EQ(wait_record_child(), 1);
}

TEST_F(HookTest, PapWithTheServiceHungIsRefusedAndTheRecordIsNotAwaited) {
  start_hung();
  set_tavio_type("PPTP_SERVER");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pap("alice", "secret1"), 0);
  // The verification has to give up by itself, as the service keeps the call open. The bound is
  // generous; what matters is that pap() returns while the record is still under way.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  std::vector<pid_t> children = record_children();
  ASSERT_EQ(children.size(), 1u);
  // The service never answers: the child is still waiting for it.
  EXPECT_EQ(waitpid(children[0], nullptr, WNOHANG), 0);
  std::string capture;
  // The child sends its record on its own time, so the capture is polled until the call shows up.
  nm_test::wait_until([&] {
    capture = captured_calls(capture_path());
    return capture.find("InsertLog\n") != std::string::npos;
  });
  // The search from position 0 makes this a test for the beginning: the verification is the first
  // call the service got, and the record comes behind it.
  EXPECT_EQ(capture.rfind("VerifyUserAcct\n", 0), 0u) << capture;
  EXPECT_NE(capture.find("\nInsertLog\n{\"log_type\":1,\"user_name\":\"alice\",\"protocol\":2,"),
            std::string::npos)
      << capture;
}

// What the record child holds while it waits: each descriptor's target.
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> targets;
  // Numbers that are not open have no link and are skipped, so the result lists open descriptors
  // in ascending order, for example "0 /dev/null".
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[256];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%d", static_cast<int>(pid), fd);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0) continue;
    // readlink does not terminate what it writes, hence the byte kept free above.
    target[length] = '\0';
    targets.push_back(std::to_string(fd) + " " + target);
  }
  return targets;
}

// As under pptpd: standard input and output are the session's pty, standard
// error is /dev/null, and pppd holds more of the session above them.
TEST_F(HookTest, RecordChildHoldsNothingOfTheSessionAndHasANameOfItsOwn) {
  // The hung service keeps the child alive, waiting for its answer, so that it can be looked at
  // from outside.
  start_hung();
  set_tavio_type("PPTP_SERVER");
  host_digest_answer(0, "");
  // O_NOCTTY, here and for the other end, keeps the pty from becoming the test program's
  // controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // These two, the pty's ends and the saved descriptors below are open when the plug-in forks, so
  // the child inherits them all and has to close them.
  int session[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, session), 0);
  // Text still buffered would otherwise be written after the redirection and end up in the pty or
  // in /dev/null.
  std::fflush(stdout);
  std::fflush(stderr);
  int saved[3] = {dup(0), dup(1), dup(2)};
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(slave, 0);
  dup2(slave, 1);
  dup2(null_fd, 2);
  close(null_fd);

  // No assertion is made until the descriptors are restored, because its message would be lost.
  int answer = chap("alice");

  for (int fd = 0; fd < 3; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  EXPECT_EQ(answer, 0);
  std::vector<pid_t> children = record_children();
  ASSERT_EQ(children.size(), 1u);
  pid_t child = children[0];
  // Once its record has reached the service, the child's set-up is done.
  std::string capture;
  nm_test::wait_until([&] {
    capture = captured_calls(capture_path());
    return capture.find("InsertLog\n") != std::string::npos;
  });
  ASSERT_NE(capture.find("InsertLog\n"), std::string::npos) << capture;
  std::vector<std::string> held = descriptors_of(child);
  // Four descriptors in all: any inherited one that stayed open would make a fifth. The size is
  // asserted first since the lines below index the list.
  ASSERT_EQ(held.size(), 4u) << ::testing::PrintToString(held);
  EXPECT_EQ(held[0], "0 /dev/null");
  EXPECT_EQ(held[1], "1 /dev/null");
  EXPECT_EQ(held[2], "2 /dev/null");
  // Its one connection to the service.
  EXPECT_EQ(held[3].rfind("3 socket:[", 0), 0u) << held[3];
  // The kernel keeps at most 15 characters of this name. "vpnauth-record" has 14, so it shows in
  // full, followed by the newline that /proc adds.
  EXPECT_EQ(read_file("/proc/" + std::to_string(child) + "/comm"), "vpnauth-record\n");
#ifndef NM_UNDER_EMULATION
  // pppd's arguments, the session's among them, wiped behind the name. (Under
  // qemu-user another process sees the emulator's own command line, which
  // the emulated child cannot reach.)
  std::string command_line = read_file("/proc/" + std::to_string(child) + "/cmdline");
  // sizeof counts the terminator, so 15 bytes are compared and the name must end right there, not
  // run on into an old argument.
  EXPECT_EQ(command_line.rfind(std::string("vpnauth-record", sizeof "vpnauth-record"), 0), 0u)
      << command_line;
  // From offset 15 on nothing but zero bytes may be left.
  EXPECT_EQ(command_line.find_first_not_of('\0', sizeof "vpnauth-record"), std::string::npos)
      << command_line;
#endif
  // Out of our session: the pty's hang-up does not reach it.
  EXPECT_EQ(getsid(child), child);
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
  close(session[0]);
  close(session[1]);
  close(slave);
  close(master);
}

// An atexit handler takes no argument, so the path is global. It is constructed before the handler
// is registered and is therefore still alive when the handler runs.
std::string exit_marker;

// The test program runs this too when it exits itself. If the file cannot be opened by then, the
// handler quietly does nothing.
void note_exit_handler_ran() {
  std::FILE* marker = std::fopen(exit_marker.c_str(), "a");
  if (marker == nullptr) return;
  std::fprintf(marker, "exit handler of %d\n", static_cast<int>(getpid()));
  std::fclose(marker);
}

TEST_F(HookTest, RecordChildLogsSendsAndEndsWithoutTouchingTheParentsState) {
  start_reference();
  host_add_secret("alice", "server", "secret1", 7);
  host_digest_answer(0, "");
  set_tavio_type("L2TP_SERVER");
  exit_marker = dir.file("exit-marker");
  // A child that ended through exit() would run this handler and write out the stdio buffers it
  // inherited. The marker and the buffered file below reveal the one and the other.
  std::atexit(note_exit_handler_ran);
  // Data in a stdio buffer of the parent, not yet written.
  std::FILE* buffered = std::fopen(dir.file("buffered").c_str(), "w");
  ASSERT_NE(buffered, nullptr);
  // Full buffering with room for 4096 bytes keeps the short text in memory across the fork. Were
  // the child to flush its copy, the text would stand in the file twice.
  ASSERT_EQ(setvbuf(buffered, nullptr, _IOFBF, 4096), 0);
  std::fputs("parent's pending data\n", buffered);
  // The child's standard error is ours, sent to a file.
  std::fflush(stderr);
  // The child gets descriptor 2 as it is at the fork, so the parent can take its own back right
  // after the call while the child keeps writing to the file.
  int saved_stderr = dup(2);
  int log_fd = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(log_fd, 0);
  dup2(log_fd, 2);
  close(log_fd);
  pid_t parent = getpid();

  int answer = chap("alice");

  if (getpid() != parent) {
    // The child came back into its caller.
    std::FILE* marker = std::fopen(dir.file("returned").c_str(), "w");
    if (marker != nullptr) std::fclose(marker);
    // Ends the stray child at once; otherwise it would run the remaining tests a second time
    // beside its parent.
    _exit(0);
  }
  dup2(saved_stderr, 2);
  close(saved_stderr);
  EXPECT_EQ(answer, 0);
  // The child must have ended before the files are compared, or its output might be incomplete.
  EXPECT_EQ(wait_record_child(), 0);
  std::fclose(buffered);

  std::string record = last_record();
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(read_file(dir.file("stderr")),
            "add_server_connection_log: sending msg " + record + "\n");
  EXPECT_EQ(read_file(dir.file("buffered")), "parent's pending data\n");
  EXPECT_EQ(read_file(exit_marker), "");
  EXPECT_EQ(access(dir.file("returned").c_str(), F_OK), -1);
}

TEST_F(HookTest, ChapAcceptedAnswersWithTheDigestsResultAndWipesTheSecret) {
  start_reference();
  host_add_secret("alice", "server", "s3cret-chap", 11);
  set_tavio_type("L2TP_SERVER");
  // An answer other than 0 or 1 shows that the digest's result is handed back unchanged and not
  // reduced to yes or no.
  host_digest_answer(7, "Welcome");
  EXPECT_EQ(chap("alice", 0x42), 7);
  EXPECT_EQ(host_calls.get_secret, 1);
  EXPECT_EQ(host_calls.secret_unit, 0);
  EXPECT_STREQ(host_calls.secret_client, "alice");
  EXPECT_STREQ(host_calls.secret_server, "server");
  EXPECT_EQ(host_calls.secret_am_server, 1);
  EXPECT_EQ(host_calls.verify_response, 1);
  EXPECT_EQ(host_calls.verify_id, 0x42);
  EXPECT_STREQ(host_calls.verify_name, "alice");
  EXPECT_EQ(host_calls.verify_secret_len, 11);
  EXPECT_EQ(std::memcmp(host_calls.verify_secret, "s3cret-chap", 11), 0);
  // These compare addresses, not contents: the digest works on the caller's own buffers, so its
  // message arrives without a copy.
  EXPECT_EQ(host_calls.verify_challenge, challenge);
  EXPECT_EQ(host_calls.verify_response_bytes, response);
  EXPECT_EQ(host_calls.verify_message, message);
  EXPECT_EQ(host_calls.verify_message_space, static_cast<int>(sizeof message));
  EXPECT_STREQ(message, "Welcome");
  EXPECT_STREQ(host_calls.setenv_name, "TAVIO_TYPE");
  EXPECT_STREQ(host_calls.setenv_value, "L2TP_SERVER");
  EXPECT_EQ(host_calls.errors, 0);
  EXPECT_TRUE(record_children().empty());
  // The secret must not be found in the buffer once the hook is done with it. memmem searches the
  // whole buffer and does not stop at a zero byte.
  EXPECT_EQ(memmem(host_calls.secret_after, sizeof host_calls.secret_after, "s3cret-chap", 11),
            nullptr);
}

TEST_F(HookTest, ChapSecretIsHandedOverWholeWithItsLength) {
  start_reference();
  std::string secret(256, 'k');
  // A zero byte at index 3 would shorten the secret to three bytes wherever it was treated as a C
  // string, so the length of 256 has to travel with it.
  secret[3] = '\0';
  host_add_secret("long", "server", secret.data(), 256);
  set_tavio_type("PPTP_SERVER");
  host_digest_answer(1, "");
  EXPECT_EQ(chap("long"), 1);
  ASSERT_EQ(host_calls.verify_secret_len, 256);
  EXPECT_EQ(std::memcmp(host_calls.verify_secret, secret.data(), 256), 0);
  // A run of eight is searched for instead of the whole secret, so that a part left unwiped is
  // found too.
  EXPECT_EQ(memmem(host_calls.secret_after, sizeof host_calls.secret_after, "kkkkkkkk", 8),
            nullptr);
}

TEST_F(HookTest, ChapWrongResponseIsRefusedAndRecordedUnderThePeersName) {
  start_reference();
  host_add_secret("alice", "server", "secret1", 7);
  set_tavio_type("PPTP_SERVER");
  host_digest_answer(0, "E=691 R=1 C=00 V=0 M=Access denied");
  std::time_t t0 = std::time(nullptr);
  EXPECT_EQ(chap("alice"), 0);
  std::time_t t1 = std::time(nullptr);
  // The digest's message reaches the caller on a refusal as well, which is how the peer learns the
  // reason.
  EXPECT_STREQ(message, "E=691 R=1 C=00 V=0 M=Access denied");
  EXPECT_EQ(host_calls.errors, 0);
  EXPECT_STREQ(host_calls.setenv_value, "PPTP_SERVER");
  EXPECT_EQ(wait_record_child(), 0);
  expect_last_record("\"alice\"", 2, t0, t1);
}

TEST_F(HookTest, ChapPeerWithoutSecretIsRefusedNamedAndRecorded) {
  start_reference();
  host_add_secret("alice", "server", "secret1", 7);
  set_tavio_type("L2TP_SERVER");
  // The digest would accept, but it must not be asked when there is no secret: verify_response
  // stays 0 below.
  host_digest_answer(1, "Access granted");
  std::time_t t0 = std::time(nullptr);
  EXPECT_EQ(chap("eve\"\\x"), 0);
  std::time_t t1 = std::time(nullptr);
  EXPECT_EQ(host_calls.get_secret, 1);
  EXPECT_EQ(host_calls.verify_response, 0);
  EXPECT_EQ(host_calls.errors, 1);
  // The name appears escaped in the message, a backslash before the quote and before the
  // backslash, just as in the record.
  EXPECT_STREQ(host_calls.error_text, "No CHAP secret found for authenticating eve\\\"\\\\x");
  EXPECT_EQ(host_calls.script_setenv, 1);
  EXPECT_EQ(wait_record_child(), 0);
  expect_last_record("\"eve\\\"\\\\x\"", 1, t0, t1);
}

TEST_F(HookTest, RecordEscapesTheUserNameAndStaysOneJsonObject) {
  start_reference();
  set_tavio_type("L2TP_SERVER");
  struct Case {
    const char* name;
    const char* json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"quo\"te", "\"quo\\\"te\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"sol/idus \xc3\xa9", "\"sol/idus \xc3\xa9\""},
      {"\"},\"action\":5,\"x\":{\"", "\"\\\"},\\\"action\\\":5,\\\"x\\\":{\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::time_t t0 = std::time(nullptr);
    EXPECT_EQ(chap(c.name), 0);
    std::time_t t1 = std::time(nullptr);
    EXPECT_EQ(wait_record_child(), 0);
    expect_last_record(c.json, 1, t0, t1);
    json_error_t error;
    json_t* root = json_loads(last_record().c_str(), 0, &error);
    ASSERT_NE(root, nullptr) << error.text;
    EXPECT_TRUE(json_is_object(root));
    // Six members and an action of -1 show that the last name stayed a plain value: had it broken
    // out of its string, there would be more members or an action of 5.
    EXPECT_EQ(json_object_size(root), 6u);
    EXPECT_STREQ(json_string_value(json_object_get(root, "user_name")), c.name);
    EXPECT_EQ(json_integer_value(json_object_get(root, "action")), -1);
    json_decref(root);
  }
}

TEST_F(HookTest, RecordIsCutAfter1023Bytes) {
  start_reference();
  set_tavio_type("L2TP_SERVER");
  // Each quote takes two bytes once escaped, so 600 of them make 1200, which alone is more than
  // the 1023 that a record can hold.
  std::string name(600, '"');
  std::string name_json = "\"";
  for (size_t i = 0; i < name.size(); ++i) name_json += "\\\"";
  name_json += "\"";
  EXPECT_EQ(chap(name.c_str()), 0);
  EXPECT_EQ(wait_record_child(), 0);
  std::string record = last_record();
  ASSERT_EQ(record.size(), 1023u);
  // The timestamp "1" is only a filler, as it is not part of the bytes compared.
  std::string full = expected_record(name_json, 1, "1", "\"\"");
  // The timestamp lies behind the cut; the rest is the record's beginning.
  EXPECT_EQ(record, full.substr(0, 1023));
}

// The source address comes from the host's own command line.
TEST(Ipparam, SourceAddressIsTheArgumentBehindTheFirstExactIpparam) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string bus_dir = dir.file("bus");
  ASSERT_EQ(mkdir(bus_dir.c_str(), 0700), 0);
  Service service;
  ASSERT_TRUE(service.start_reference(bus_dir, dir.file("accounts"), dir.file("records"), "alice",
                                      "secret1"));
  // The first argument that equals ipparam exactly counts, even at argv[0], and whatever follows
  // it is the value, even another ipparam. With nothing behind it the address is empty. A newline
  // ends the value and is kept, so "a\nb" gives "a\n"; a newline in an earlier argument hides the
  // ipparam behind it.
  struct Case {
    std::vector<std::string> argv;
    const char* source_json;
  } cases[] = {
      {{"pppd", "ipparam", "10.1.2.3"}, "\"10.1.2.3\""},
      {{"pppd", "notty", "ipparam", "192.0.2.7", "debug"}, "\"192.0.2.7\""},
      {{"pppd", "debug", "ipparam"}, "\"\""},
      {{"pppd", "debug", "nodetach"}, "\"\""},
      {{"pppd", "ipparam", "first", "ipparam", "second"}, "\"first\""},
      {{"pppd", "ipparam", "ipparam", "x"}, "\"ipparam\""},
      {{"pppd", "ipparamx", "a", "xipparam", "b", "ipparam=c", "IPPARAM", "d", "ipparam "}, "\"\""},
      {{"ipparam", "program-name"}, "\"program-name\""},
      {{"pppd", "ipparam", ""}, "\"\""},
      {{"pppd", "ipparam", "a\nb", "c"}, "\"a\\n\""},
      {{"pppd", "x\ny", "ipparam", "behind"}, "\"\""},
      {{"pppd", "ipparam\n", "a"}, "\"\""},
      {{"pppd", "ipparam", "q\"b\\s\x01"}, "\"q\\\"b\\\\s\\u0001\""},
  };
  // No user or password is set here, so the host falls back to its defaults, a login as "mallory"
  // that the service refuses.
  std::vector<std::string> env = {std::string("HOST_PLUGIN=") + VPNAUTH_PLUGIN,
                                  "HOST_TAVIO_TYPE=L2TP_SERVER", "CORBEL_BUS_DIR=" + bus_dir};
  size_t recorded = 0;
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.argv) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    std::time_t t0 = std::time(nullptr);
    // Status 0 means that the host has already waited for a child that ended well, so the record
    // can be read at once. Each case needs a new process because the plug-in reads the command
    // line of the one it runs in.
    ASSERT_EQ(plugin_test::run_with_arguments(PLUGIN_HOST, c.argv, env), 0);
    std::time_t t1 = std::time(nullptr);
    std::vector<std::string> records = read_lines(dir.file("records"));
    ASSERT_EQ(records.size(), ++recorded);
    std::string timestamp = timestamp_of(records.back());
    ASSERT_FALSE(timestamp.empty());
    EXPECT_GE(std::stoll(timestamp), t0);
    EXPECT_LE(std::stoll(timestamp), t1);
    EXPECT_EQ(records.back(), expected_record("\"mallory\"", 1, timestamp, c.source_json));
  }
}

TEST(Ipparam, OptionNotGivenRefusesWithoutRecord) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string bus_dir = dir.file("bus");
  ASSERT_EQ(mkdir(bus_dir.c_str(), 0700), 0);
  Service service;
  ASSERT_TRUE(service.start_hung(bus_dir, dir.file("capture")));
  // HOST_TAVIO_TYPE is left out, so the host does not set the option at all, unlike the HookTest
  // case that sets it to an empty string.
  std::vector<std::string> env = {std::string("HOST_PLUGIN=") + VPNAUTH_PLUGIN,
                                  "CORBEL_BUS_DIR=" + bus_dir, "HOST_PASSWORD=secret1",
                                  "HOST_USER=alice"};
  // Refused, and no child to wait for.
  EXPECT_EQ(plugin_test::run_with_arguments(PLUGIN_HOST, {"pppd", "ipparam", "10.0.0.1"}, env), 1);
  // Status 1 would also result from a record that could not be sent. That the service got no call
  // at all tells the two apart.
  EXPECT_EQ(captured_calls(dir.file("capture")), "");
}

}  // namespace
