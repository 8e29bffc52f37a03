// The identity queries of the real plug-in, loaded as the other plug-in
// tests load it, answered by the stand-in tool installed at TAVIOC_PATH.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nm_test_support.h"
#include "plugin_support.h"
#include "tavio_query.h"

using nm_test::has_no_child;
using nm_test::open_descriptor_count;
using nm_test::read_file;
using nm_test::seconds_since;
using nm_test::TempDir;
using nm_test::write_file;

namespace {

// The pointer types are taken from the declarations in tavio_query.h with decltype, so a changed
// signature there reaches the calls here at compile time. The pointers may be called only while
// error is empty.
struct Api {
  decltype(&is_tavio_uuid) is_uuid = nullptr;
  decltype(&tavio_uuid_to_id) uuid_to_id = nullptr;
  decltype(&tavio_get_device_name) device_name = nullptr;
  decltype(&tavio_get_nat_nic) nat_nic = nullptr;
  std::string error;
};

// F is deduced from the member that fn points to, which gives the cast its type. A missing symbol
// is appended to error instead of stopping the load, so one run names each symbol that is absent.
template <typename F>
void resolve(const char* name, F* fn, std::string* error) {
  *fn = reinterpret_cast<F>(plugin_test::exported(name));
  if (*fn == nullptr) *error += std::string("no symbol ") + name + "; ";
}

Api load_api() {
  Api api;
  // Without a handle there is nothing to look the symbols up in, so the loader's own message is
  // passed on and the pointers stay null.
  if (plugin_test::plugin().plugin.handle == nullptr) {
    api.error = plugin_test::plugin().plugin.error;
    return api;
  }
  resolve("is_tavio_uuid", &api.is_uuid, &api.error);
  resolve("tavio_uuid_to_id", &api.uuid_to_id, &api.error);
  resolve("tavio_get_device_name", &api.device_name, &api.error);
  resolve("tavio_get_nat_nic", &api.nat_nic, &api.error);
  return api;
}

// The function-local static resolves the symbols once, at the first call, and its initialization
// is thread-safe, which the tests that query from several threads need. A failed load is kept in
// error for each test to assert on.
const Api& api() {
  static const Api loaded = load_api();
  return loaded;
}

const char* const kToolEnvironment[] = {"TAVIOC_ARGV_FILE",     "TAVIOC_FDS_FILE",
                                        "TAVIOC_OUTPUT_FILE",   "TAVIOC_OUTPUT_DIR",
                                        "TAVIOC_FLOOD",         "TAVIOC_SLEEP_MS",
                                        "TAVIOC_EXIT",          "TAVIOC_PIECE_BYTES",
                                        "TAVIOC_BACKGROUND_MS", "TAVIOC_BACKGROUND_PID_FILE",
                                        "TAVIOC_STALL"};

// Makes a text that passes the form test from any head: padded with '0' or cut to 32 characters,
// then the three-character ending, 35 in all. "silent" becomes its 6 letters, 26 zeros and the
// ending.
std::string uuid_from(const std::string& head) {
  std::string uuid = head;
  uuid.resize(32, '0');
  return uuid + "%T?";
}

// The head is already 32 digits long, so nothing is padded or cut.
const std::string kUuid = uuid_from("6f1c2a9e4b7d4e0a9c3b5d7f1e2a4c6b");

enum class Query { kId, kDeviceName, kNatNic };

const char* query_name(Query query) {
  switch (query) {
    case Query::kId:
      return "id";
    case Query::kDeviceName:
      return "device_name";
    case Query::kNatNic:
      return "nat_nic";
  }
  return "";
}

// One entry for the three queries, so that tests can loop over them with the same arguments.
int32_t run_query(Query query, const char* uuid, char* dest, size_t size) {
  switch (query) {
    case Query::kId:
      return api().uuid_to_id(uuid, dest, size);
    case Query::kDeviceName:
      return api().device_name(uuid, dest, size);
    case Query::kNatNic:
      return api().nat_nic(uuid, dest, size);
  }
  // Neither 0 nor -1, the two results the tests expect, so a query value without a case would fail
  // whichever test used it.
  return -2;
}

// A destination of size bytes followed by guard bytes, all first set to a
// mark, so that a write anywhere shows.
constexpr char kMark = '#';
// The guard also keeps the vector non-empty for a size of 0, so a test of that size still has real
// bytes behind the pointer to look at.
constexpr size_t kGuard = 16;

struct Destination {
  explicit Destination(size_t size) : size(size), bytes(size + kGuard, kMark) {}
  // A write shows only if the byte differs from the mark, so the outputs the tests feed to the
  // tool contain no '#'.
  bool untouched() const { return bytes == std::vector<char>(size + kGuard, kMark); }
  // The result text, then zero bytes up to size, then the guard as it was.
  std::vector<char> holding(const std::string& text) const {
    std::vector<char> want(text.begin(), text.end());
    // The order of the two resizes builds the layout: zero bytes up to size first, then the guard
    // marks. For "ppp3" and size 5 that is the four letters, one zero byte and 16 marks. The text
    // must be shorter than size, or no final zero byte would be expected.
    want.resize(size, '\0');
    want.resize(size + kGuard, kMark);
    return want;
  }
  size_t size;
  std::vector<char> bytes;
};

class IdentityQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test bodies call through these pointers without a check of their own. A fatal failure
    // here makes GoogleTest skip the body, so a null pointer is not called.
    ASSERT_TRUE(api().error.empty()) << api().error;
    ASSERT_TRUE(dir_.ok());
    // Cleared here as well as in TearDown, since the shell that started the test may have set some
    // of these. It has to come before the setenv below, which it would otherwise undo.
    clear_tool_environment();
    setenv("TAVIOC_ARGV_FILE", argv_file().c_str(), 1);
  }
  void TearDown() override { clear_tool_environment(); }

  static void clear_tool_environment() {
    for (const char* name : kToolEnvironment) unsetenv(name);
  }

  // Takes effect for tools started afterwards, as the path reaches them through the environment. A
  // second call in the same test replaces the output of the first.
  void tool_prints(const std::string& output) {
    write_file(dir_.file("output"), output);
    setenv("TAVIOC_OUTPUT_FILE", dir_.file("output").c_str(), 1);
  }

  std::string argv_file() const { return dir_.file("argv"); }
  // Judges by the existence of the argument record, so it means something only while
  // TAVIOC_ARGV_FILE is set and no earlier query of the same test has left a record.
  bool tool_ran() const { return access(argv_file().c_str(), F_OK) == 0; }

  std::vector<std::string> tool_argv() const {
    std::vector<std::string> args;
    std::string recorded = read_file(argv_file());
    for (size_t start = 0; start < recorded.size();) {
      size_t end = recorded.find('\0', start);
      // Arguments are ended by zero bytes, since they may hold spaces, quotes and line feeds. Two
      // zero bytes in a row give an empty argument, which is how an empty uuid shows up as an
      // argument of its own.
      args.push_back(recorded.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

  TempDir dir_;
};

// The form test.

struct FormCase {
  const char* name;
  std::string text;
  int32_t want;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const FormCase& c, std::ostream* out) { *out << c.name; }

class FormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormTest, TellsAClientUuid) {
  ASSERT_TRUE(api().error.empty()) << api().error;
  EXPECT_EQ(api().is_uuid(GetParam().text.c_str()), GetParam().want) << GetParam().text;
}

// The cases surround one rule: 35 characters with the ending at offset 32, whatever the first 32
// are. "all_ending" is 11 + 8 * 3 = 35 characters and passes; "ending_off_by_one" is also 35 long
// but has its ending at offset 31; "length_36_ending_inside" has it at offset 32 but one character
// too many behind it.
INSTANTIATE_TEST_SUITE_P(
    Texts, FormTest,
    ::testing::Values(FormCase{"hex", kUuid, 1},
                      FormCase{"same_letter", std::string(32, 'a') + "%T?", 1},
                      FormCase{"anything_first", uuid_from("'; $x, \"y\n\t%T?%T?%T?\1\xff"), 1},
                      FormCase{"all_ending", std::string(11, 'x') + "%T?%T?%T?%T?%T?%T?%T?%T?", 1},
                      FormCase{"length_34", std::string(31, 'a') + "%T?", 0},
                      FormCase{"length_36", std::string(33, 'a') + "%T?", 0},
                      FormCase{"length_36_ending_inside", std::string(32, 'a') + "%T?b", 0},
                      FormCase{"ending_alone", "%T?", 0}, FormCase{"empty", "", 0},
                      FormCase{"lower_t", std::string(32, 'a') + "%t?", 0},
                      FormCase{"other_mark", std::string(32, 'a') + "%T!", 0},
                      FormCase{"rotated", std::string(32, 'a') + "T?%", 0},
                      FormCase{"ending_early", std::string(29, 'a') + "%T?bbb", 0},
                      FormCase{"ending_off_by_one", std::string(31, 'a') + "%T?b", 0}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

// A test of its own because the text of a FormCase is a std::string, which cannot stand for a null
// pointer.
TEST(FormTest, NullIsNoUuid) {
  ASSERT_TRUE(api().error.empty()) << api().error;
  EXPECT_EQ(api().is_uuid(nullptr), 0);
}

// The tool's argument lists.

const std::string kHostileUuid = uuid_from("o'brien; rm -rf $HOME `id` \"x\"");

// The uuid holds a quote, a semicolon, backticks, a variable and spaces. A shell on the way would
// split or expand it, so finding it unchanged as one element of the argument list shows that the
// tool gets it directly.
TEST_F(IdentityQueryTest, DeviceQueriesPassTheirArgumentsAndTheUuidAsOne) {
  // The field queries refuse anything that fails the form test, so a hostile text of another
  // length would never reach the tool and the test would prove nothing.
  ASSERT_EQ(kHostileUuid.size(), 35u);
  tool_prints("a,b,c,d,e,f,g,h\n");
  const std::vector<std::string> want = {TAVIOC_PATH,   "mobile", "-l",        "-t",
                                         "device_info", "-u",     kHostileUuid};
  for (Query query : {Query::kDeviceName, Query::kNatNic}) {
    // Removes the record of the query before, so that a query that starts no tool cannot pass on
    // its predecessor's arguments.
    unlink(argv_file().c_str());
    Destination dest(16);
    EXPECT_EQ(run_query(query, kHostileUuid.c_str(), dest.bytes.data(), dest.size), 0);
    EXPECT_EQ(tool_argv(), want) << query_name(query);
  }
}

// Unlike the field queries, the id query does not apply the form test: a text of the wrong length,
// and even an empty one, goes to the tool as the last argument.
TEST_F(IdentityQueryTest, IdQueryPassesItsArgumentsAndAnyUuidAsOne) {
  tool_prints("1001\n");
  for (std::string uuid : {kHostileUuid, std::string("it's; $(reboot) & true"), std::string()}) {
    unlink(argv_file().c_str());
    Destination dest(16);
    EXPECT_EQ(api().uuid_to_id(uuid.c_str(), dest.bytes.data(), dest.size), 0);
    const std::vector<std::string> want = {TAVIOC_PATH,    "mobile", "-g", "-t",
                                           "user_real_id", "-u",     uuid};
    EXPECT_EQ(tool_argv(), want) << uuid;
  }
}

// The tool would have had a good answer ready, so -1 here can come only from the form test. The
// texts miss it by one character too few, one too many, a trailing line feed, a wrong last
// character, or by being empty.
TEST_F(IdentityQueryTest, FieldQueriesRefuseANonUuidWithoutStartingTheTool) {
  tool_prints("a,b,c,d,e,f,g,h\n");
  for (std::string text : {std::string(31, 'a') + "%T?", std::string(33, 'a') + "%T?", kUuid + "\n",
                           std::string(32, 'a') + "%T!", std::string()}) {
    for (Query query : {Query::kDeviceName, Query::kNatNic}) {
      Destination dest(16);
      EXPECT_EQ(run_query(query, text.c_str(), dest.bytes.data(), dest.size), -1);
      EXPECT_TRUE(dest.untouched());
    }
    Destination dest(16);
    EXPECT_EQ(api().device_name(nullptr, dest.bytes.data(), dest.size), -1);
    EXPECT_TRUE(dest.untouched());
  }
  // Checked once after the loops, as the record would stay if any one of the queries had started
  // the tool.
  EXPECT_FALSE(tool_ran());
}

// Answers: what the tool printed, the query, the destination's size, and the
// result expected (none: the query's failure, the destination untouched).

struct AnswerCase {
  const char* name;
  std::string output;
  Query query;
  size_t size;
  // No value and an empty string are different results: the first leaves the destination as it
  // was, the second is a success that fills it with zero bytes.
  std::optional<std::string> want;
};

// Counted from 0, field 5 is "phone-7", which the device name query gives, and field 7 is "ppp3"
// with the line feed still attached, which the nat nic query gives after dropping it.
const std::string kRecord = "a1b2,alice,10.8.0.6,l2tp,1700000000,phone-7,10.0.0.2,ppp3\n";

// Fields 0 to 4 take the first `begin` bytes, so that field 5 begins there.
std::string record_with_field5_at(size_t begin, const std::string& rest) {
  std::string head = "a,b,c,d,";
  // The 8 bytes of head, the run of 'e' and the comma after it add up to begin: for 2047 that is 8
  // + 2038 + 1. begin must be at least 10, or field 4 would be empty and not be counted.
  head.append(begin - head.size() - 1, 'e');
  return head + "," + rest;
}

// The outputs probe three limits. Empty runs between commas are not counted as fields. Only the
// first 2048 bytes are read: a field 5 starting at offset 2047 still yields its "D", one starting
// at 2048 does not exist. A destination of n bytes takes n - 1 characters.
const std::vector<AnswerCase>& answer_cases() {
  // Outputs with a zero byte inside are built with an explicit length, since a plain literal would
  // end at that byte. In "long_output_not_read" the result is 31 characters, 5 of "ppp3" and its
  // line feed and 26 of 'z'; the line feed stays because it is not the last one copied.
  static const std::vector<AnswerCase> cases = {
      {"name_of_eight_fields", kRecord, Query::kDeviceName, 32, "phone-7"},
      {"nic_of_eight_fields_drops_line_feed", kRecord, Query::kNatNic, 32, "ppp3"},
      {"empty_field_not_counted", "a,,b,c,d,e,dev,g,nic\n", Query::kDeviceName, 32, "dev"},
      {"leading_commas_not_counted", ",,a,b,c,d,e,dev,g,nic\n", Query::kNatNic, 32, "nic"},
      {"six_fields_name", "a,b,c,d,e,name6\n", Query::kDeviceName, 32, "name6"},
      {"six_fields_no_nic", "a,b,c,d,e,name6\n", Query::kNatNic, 32, std::nullopt},
      {"field_spans_lines", "a,b,c,d,e,dev\nx,g,h\n", Query::kDeviceName, 32, "dev\nx"},
      {"line_feed_field_becomes_empty", "a,b,c,d,e,\n", Query::kDeviceName, 8, ""},
      {"only_one_line_feed_dropped", "a,b,c,d,e,f,g,nic\n\n", Query::kNatNic, 32, "nic\n"},
      {"commas_only", ",,,,,,,,\n", Query::kDeviceName, 32, std::nullopt},
      {"no_output", "", Query::kDeviceName, 32, std::nullopt},
      {"zero_byte_ends_text", std::string("a,b,c,d,e\0,dev,g,nic\n", 21), Query::kDeviceName, 32,
       std::nullopt},
      {"small_destination", "a,b,c,d,e,devicename,g,h\n", Query::kDeviceName, 4, "dev"},
      {"destination_cuts_line_feed", kRecord, Query::kNatNic, 5, "ppp3"},
      {"destination_of_one", kRecord, Query::kDeviceName, 1, ""},
      {"field5_at_last_byte_read", record_with_field5_at(2047, "DEVICE,g,h\n"), Query::kDeviceName,
       32, "D"},
      {"field5_beyond_bytes_read", record_with_field5_at(2048, "DEVICE,g,h\n"), Query::kDeviceName,
       32, std::nullopt},
      {"long_output_not_read", kRecord + std::string(300000, 'z'), Query::kNatNic, 32,
       "ppp3\n" + std::string(26, 'z')},
      {"id_no_output", "", Query::kId, 16, std::nullopt},
      {"id_line", "1001\n", Query::kId, 16, "1001"},
      {"id_without_line_feed", "1001", Query::kId, 16, "1001"},
      {"id_lines_all_copied", "line one\nline, two\n", Query::kId, 32, "line one\nline, two"},
      {"id_only_last_line_feed_dropped", "1001\n\n", Query::kId, 16, "1001\n"},
      {"id_zero_byte_ends_text", std::string("12\0 34\n", 7), Query::kId, 16, "12"},
      {"id_zero_byte_first", std::string("\0 34\n", 5), Query::kId, 16, ""},
      {"id_small_destination", "12345\n", Query::kId, 3, "12"},
      {"id_first_2048_bytes", std::string(3000, 'q'), Query::kId, 4096, std::string(2048, 'q')},
  };
  return cases;
}

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

// Takes the parameter interface beside the fixture, since TestWithParam would bring in a second
// Test base class.
class AnswerTest : public IdentityQueryTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, CopiesWhatTheToolPrinted) {
  const AnswerCase& c = GetParam();
  tool_prints(c.output);
  Destination dest(c.size);
  int32_t result = run_query(c.query, kUuid.c_str(), dest.bytes.data(), dest.size);
  if (!c.want) {
    // The id query's only answer to silence is success with nothing copied.
    EXPECT_EQ(result, c.query == Query::kId ? 0 : -1);
    // Holds for the id query too: its 0 for a silent tool does not mean that the destination was
    // filled or even ended with a zero byte.
    EXPECT_TRUE(dest.untouched());
  } else {
    EXPECT_EQ(result, 0);
    // Comparing the whole buffer checks the text, the zero bytes after it and the guard at once.
    EXPECT_EQ(dest.bytes, dest.holding(*c.want));
  }
  EXPECT_TRUE(tool_ran());
  // The tool must have been reaped by the time the query returns, not some time later.
  EXPECT_TRUE(has_no_child());
}

INSTANTIATE_TEST_SUITE_P(Outputs, AnswerTest, ::testing::ValuesIn(answer_cases()),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // wants each name once, so the names of the cases must keep to that.
                           return std::string(info.param.name);
                         });

TEST_F(IdentityQueryTest, SizeZeroLeavesTheDestinationAlone) {
  tool_prints(kRecord);
  for (Query query : {Query::kId, Query::kDeviceName, Query::kNatNic}) {
    Destination dest(0);
    EXPECT_EQ(run_query(query, kUuid.c_str(), dest.bytes.data(), 0), 0) << query_name(query);
    EXPECT_TRUE(dest.untouched()) << query_name(query);
    // A null destination is accepted together with size 0; with any other size it is refused, as
    // the next test shows.
    EXPECT_EQ(run_query(query, kUuid.c_str(), nullptr, 0), 0) << query_name(query);
  }
}

TEST_F(IdentityQueryTest, NullDestinationWithASizeIsRefused) {
  tool_prints(kRecord);
  for (Query query : {Query::kId, Query::kDeviceName, Query::kNatNic}) {
    EXPECT_EQ(run_query(query, kUuid.c_str(), nullptr, 16), -1) << query_name(query);
  }
  // The refusal comes before the tool is started, so a bad call costs no process.
  EXPECT_FALSE(tool_ran());
}

// What counts is the output alone: a tool that prints a record and then exits with 3 has still
// answered.
TEST_F(IdentityQueryTest, ExitStatusOfTheToolIsNotLookedAt) {
  tool_prints(kRecord);
  setenv("TAVIOC_EXIT", "3", 1);
  Destination dest(16);
  EXPECT_EQ(api().device_name(kUuid.c_str(), dest.bytes.data(), dest.size), 0);
  EXPECT_EQ(dest.bytes, dest.holding("phone-7"));
}

// Processes and descriptors.

TEST_F(IdentityQueryTest, ToolThatNeverStopsWritingDoesNotHangTheCaller) {
  tool_prints(kRecord);
  // After the record the tool goes on writing 'x' without end, so a query that read to the end of
  // the output would never return.
  setenv("TAVIOC_FLOOD", "1", 1);
  // The tool must end even when it inherits an ignored SIGPIPE.
  for (auto disposition : {SIG_DFL, SIG_IGN}) {
    // An ignored signal stays ignored across exec, while a default one kills the tool at its first
    // write to the closed pipe. The second round therefore needs another way for the tool to end.
    signal(SIGPIPE, disposition);
    Destination name(16);
    EXPECT_EQ(api().device_name(kUuid.c_str(), name.bytes.data(), name.size), 0);
    EXPECT_EQ(name.bytes, name.holding("phone-7"));
    Destination id(4096);
    EXPECT_EQ(api().uuid_to_id(kUuid.c_str(), id.bytes.data(), id.size), 0);
    // The destination is larger than the 2048 bytes read, so the read limit decides the length.
    // The record's line feed stays, because the last byte copied is now an 'x'.
    EXPECT_EQ(id.bytes, id.holding(kRecord + std::string(2048 - kRecord.size(), 'x')));
    EXPECT_TRUE(has_no_child());
  }
  // The disposition belongs to the whole process, and later tests would inherit the ignored
  // signal.
  signal(SIGPIPE, SIG_DFL);
}

// The record is 58 bytes, so 7 at a time it comes in nine pieces and "ppp3" is split between the
// last two. Taking a single read for the whole output would give "a1b2,al" and no field 5 or 7.
TEST_F(IdentityQueryTest, OutputArrivingInPiecesIsReadWhole) {
  tool_prints(kRecord);
  setenv("TAVIOC_PIECE_BYTES", "7", 1);
  Destination nic(16);
  EXPECT_EQ(api().nat_nic(kUuid.c_str(), nic.bytes.data(), nic.size), 0);
  EXPECT_EQ(nic.bytes, nic.holding("ppp3"));
  Destination id(128);
  EXPECT_EQ(api().uuid_to_id(kUuid.c_str(), id.bytes.data(), id.size), 0);
  EXPECT_EQ(id.bytes, id.holding(kRecord.substr(0, kRecord.size() - 1)));
}

// Does nothing, but has to be a real handler: an ignored signal interrupts no system call, and the
// default action would end the process.
void on_alarm(int) {}

TEST_F(IdentityQueryTest, SignalsDuringTheQueryDoNotCutItShort) {
  tool_prints(kRecord);
  setenv("TAVIOC_SLEEP_MS", "300", 1);
  struct sigaction action = {};
  action.sa_handler = on_alarm;  // no SA_RESTART: read and waitpid see EINTR
  struct sigaction old_action;
  ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
  // First after 1 ms and then each 1 ms, while the tool stays for 300 ms, so the query's waits are
  // interrupted many times.
  struct itimerval every_ms = {{0, 1000}, {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
  Destination dest(16);
  int32_t result = api().nat_nic(kUuid.c_str(), dest.bytes.data(), dest.size);
  struct itimerval stop = {};
  // The timer must be stopped before the old action comes back, since an alarm that met the
  // default action would kill the test.
  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(dest.bytes, dest.holding("ppp3"));
  EXPECT_TRUE(has_no_child());
}

// One line of the list the tool writes about its open descriptors. Device and inode together tell
// whether two descriptors refer to the same file or pipe.
struct Descriptor {
  int fd;
  unsigned long device;
  unsigned long inode;
  std::string type;
};

std::vector<Descriptor> parse_descriptors(const std::string& text) {
  std::vector<Descriptor> fds;
  std::istringstream lines(text);
  Descriptor d;
  while (lines >> d.fd >> d.device >> d.inode >> d.type) fds.push_back(d);
  return fds;
}

// Null means that the tool did not have the descriptor open. The pointer reaches into fds and is
// good only as long as that vector is.
const Descriptor* find_descriptor(const std::vector<Descriptor>& fds, int fd) {
  for (const Descriptor& d : fds) {
    if (d.fd == fd) return &d;
  }
  return nullptr;
}

TEST_F(IdentityQueryTest, ToolSharesStandardInputAndErrorAndSeesOnlyTheWriteEnd) {
  tool_prints(kRecord);
  setenv("TAVIOC_FDS_FILE", dir_.file("fds").c_str(), 1);
  Destination dest(16);
  ASSERT_EQ(api().device_name(kUuid.c_str(), dest.bytes.data(), dest.size), 0);
  std::vector<Descriptor> fds = parse_descriptors(read_file(dir_.file("fds")));
  const Descriptor* out = find_descriptor(fds, 1);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->type, "fifo");
  for (const Descriptor& d : fds) {
    if (d.fd == 1) continue;
    // Both ends of a pipe have the same device and inode, so this catches a leaked read end as
    // well as a second copy of the write end. With a read end of its own, the tool would never get
    // SIGPIPE when the caller stops reading.
    EXPECT_FALSE(d.device == out->device && d.inode == out->inode) << "pipe also on " << d.fd;
  }
  for (int fd : {0, 2}) {
    struct stat mine;
    const Descriptor* theirs = find_descriptor(fds, fd);
    // A descriptor that the caller itself has closed must be closed in the tool too, not replaced
    // by something else.
    if (fstat(fd, &mine) != 0) {
      EXPECT_EQ(theirs, nullptr) << fd;
      continue;
    }
    ASSERT_NE(theirs, nullptr) << fd;
    EXPECT_EQ(theirs->device, static_cast<unsigned long>(mine.st_dev)) << fd;
    EXPECT_EQ(theirs->inode, static_cast<unsigned long>(mine.st_ino)) << fd;
  }
}

// The output, the query, the uuid and the flood change with different periods (3, 4, 7 and 50), so
// success, a missing field, a refused uuid and an abandoned writer occur in many combinations, and
// a leak on one path would add up.
TEST_F(IdentityQueryTest, ThousandQueriesLeaveNoDescriptorAndNoChild) {
  unsetenv("TAVIOC_ARGV_FILE");
  write_file(dir_.file("record"), kRecord);
  write_file(dir_.file("short"), "a,b,c,d,e,name6\n");
  write_file(dir_.file("empty"), "");
  int before = open_descriptor_count();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 1000; ++i) {
    Destination dest(16);
    const char* file = i % 3 == 0 ? "record" : i % 3 == 1 ? "short" : "empty";
    setenv("TAVIOC_OUTPUT_FILE", dir_.file(file).c_str(), 1);
    if (i % 50 == 49) {
      setenv("TAVIOC_FLOOD", "1", 1);
    } else {
      unsetenv("TAVIOC_FLOOD");
    }
    Query query = i % 4 == 0 ? Query::kId : i % 4 == 1 ? Query::kDeviceName : Query::kNatNic;
    const char* uuid = i % 7 == 6 ? "not a uuid" : kUuid.c_str();
    int32_t result = run_query(query, uuid, dest.bytes.data(), dest.size);
    // A flood adds no field before field 7 of the record, nor any to the others.
    bool has_field = i % 3 == 0 || (i % 3 == 1 && query == Query::kDeviceName);
    // The uuid test compares pointers, which works because uuid was set from the same
    // kUuid.c_str(). Query 6 is a nat nic query with a bad uuid and gives -1 although the record
    // has field 7; query 20 is an id query with a bad uuid and an empty output and still gives 0.
    int32_t want = query == Query::kId || (uuid == kUuid.c_str() && has_field) ? 0 : -1;
    ASSERT_EQ(result, want) << "query " << i << " " << query_name(query);
  }
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_TRUE(has_no_child());
}

// Bounded in time: a query gives up on a tool that has not answered and
// ended within 10 s.

// What each query must give for kRecord.
struct QueryAnswer {
  Query query;
  std::string want;
};

// Built from kRecord during static initialization, so it has to stay below it in this file. The id
// query gives the whole line without its line feed.
const QueryAnswer kRecordAnswers[] = {{Query::kDeviceName, "phone-7"},
                                      {Query::kNatNic, "ppp3"},
                                      {Query::kId, kRecord.substr(0, kRecord.size() - 1)}};

// Queries that run at once, each on its own thread, so that the bound is
// waited for once.
struct TimedQuery {
  Query query;
  std::string uuid;
  int32_t result = 0;
  bool untouched = false;
  double seconds = 0;
};

// Each thread writes only to its own element, and the vector must not grow while they run, or the
// references would dangle. The results are read after the joins, which is why the checks are left
// to the caller.
void run_at_once(std::vector<TimedQuery>* queries) {
  std::vector<std::thread> threads;
  for (TimedQuery& q : *queries) {
    threads.emplace_back([&q] {
      Destination dest(64);
      auto start = std::chrono::steady_clock::now();
      q.result = run_query(q.query, q.uuid.c_str(), dest.bytes.data(), dest.size);
      q.seconds = seconds_since(start);
      q.untouched = dest.untouched();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The lower bound shows that no query gave up early, the upper one allows 2 s for killing and
// reaping. The destination must be untouched even where the tool had printed a full record before
// it stalled.
void expect_given_up_at_the_bound(const std::vector<TimedQuery>& queries) {
  for (const TimedQuery& q : queries) {
    EXPECT_EQ(q.result, -1) << query_name(q.query);
    EXPECT_TRUE(q.untouched) << query_name(q.query);
    EXPECT_GE(q.seconds, 10.0) << query_name(q.query);
    EXPECT_LT(q.seconds, 12.0) << query_name(q.query);
  }
}

TEST_F(IdentityQueryTest, ToolThatNeverEndsIsKilledAndEveryQueryFailsAtTenSeconds) {
  // Several tools run at once here and would all write to the one argument record.
  unsetenv("TAVIOC_ARGV_FILE");
  const std::string silent = uuid_from("silent");
  write_file(dir_.file(kUuid), kRecord);
  write_file(dir_.file(silent), "");
  setenv("TAVIOC_OUTPUT_DIR", dir_.path().c_str(), 1);
  setenv("TAVIOC_STALL", "1", 1);
  std::set<std::string> before = nm_test::open_descriptors();
  // The last one matters most: silence from a tool that ends is a success for the id query, but
  // silence up to the bound must be a failure.
  std::vector<TimedQuery> queries = {{Query::kDeviceName, kUuid},
                                     {Query::kNatNic, kUuid},
                                     {Query::kId, kUuid},
                                     {Query::kDeviceName, silent},
                                     {Query::kId, silent}};
  run_at_once(&queries);
  expect_given_up_at_the_bound(queries);
  EXPECT_TRUE(has_no_child()) << "every tool killed and reaped";
  EXPECT_EQ(nm_test::open_descriptors(), before);
}

TEST_F(IdentityQueryTest, ToolThatClosesItsOutputButNeverEndsIsKilledAtTenSeconds) {
  unsetenv("TAVIOC_ARGV_FILE");
  tool_prints(kRecord);
  // Ten minutes, far beyond the bound. The output is complete and closed long before, so the end
  // of the pipe alone must not count as the tool's end.
  setenv("TAVIOC_SLEEP_MS", "600000", 1);
  std::set<std::string> before = nm_test::open_descriptors();
  std::vector<TimedQuery> queries = {
      {Query::kDeviceName, kUuid}, {Query::kNatNic, kUuid}, {Query::kId, kUuid}};
  run_at_once(&queries);
  expect_given_up_at_the_bound(queries);
  EXPECT_TRUE(has_no_child()) << "every tool killed and reaped";
  EXPECT_EQ(nm_test::open_descriptors(), before);
}

// A tool that answers and ends while a child of its own keeps the pipe open
// for 20 s: the answer is taken when the tool ends, not when the pipe does.
class BackgroundChildTest : public IdentityQueryTest {
 protected:
  void SetUp() override {
    // Must come first, since it clears the tool's environment and would undo the settings below.
    IdentityQueryTest::SetUp();
    tool_prints(kRecord);
    setenv("TAVIOC_BACKGROUND_MS", "20000", 1);
    setenv("TAVIOC_BACKGROUND_PID_FILE", pid_file().c_str(), 1);
  }
  void TearDown() override {
    // These processes are children of tools that have ended, not of the test, so they can be found
    // only through the file. That also covers tools started by a forked copy of the test.
    for (pid_t pid : background_children()) {
      if (is_tool(pid)) kill(pid, SIGKILL);
    }
    IdentityQueryTest::TearDown();
  }

  std::string pid_file() const { return dir_.file("background"); }
  std::vector<pid_t> background_children() const {
    std::vector<pid_t> pids;
    std::istringstream lines(read_file(pid_file()));
    for (long pid; lines >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
  }
  // Still the stand-in tool: the pid has not been taken by another process.
  // Its command line names the tool; /proc/PID/exe would not do, since under
  // an emulator it names the emulator.
  static bool is_tool(pid_t pid) {
    std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::istringstream arguments(line);
    for (std::string argument; std::getline(arguments, argument, '\0');) {
      // Compares whole arguments, so a process that merely has the path inside a longer argument
      // is not taken for the tool and killed.
      if (argument == TAVIOC_PATH) return true;
    }
    return false;
  }

  void expect_answers_in_time() {
    std::set<std::string> before = nm_test::open_descriptors();
    for (const QueryAnswer& a : kRecordAnswers) {
      Destination dest(128);
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(run_query(a.query, kUuid.c_str(), dest.bytes.data(), dest.size), 0)
          << query_name(a.query);
      // Well below both the 10 s bound and the 20 s for which the pipe stays open, so an answer in
      // this time can only have come from noticing the tool's end.
      EXPECT_LT(seconds_since(start), 5.0) << query_name(a.query);
      EXPECT_EQ(dest.bytes, dest.holding(a.want)) << query_name(a.query);
    }
    EXPECT_TRUE(has_no_child());
    EXPECT_EQ(nm_test::open_descriptors(), before);
    // The children were there, and held the pipe, all along.
    std::vector<pid_t> children = background_children();
    // One child for each query. The three queries take less than 15 s together when they pass, so
    // even the first child should still be within its 20 s and holding the pipe.
    EXPECT_EQ(children.size(), std::size(kRecordAnswers));
    for (pid_t pid : children) EXPECT_TRUE(is_tool(pid)) << pid;
  }
};

// The host's way with SIGCHLD: left alone, ignored (children reap
// themselves), or a handler that reaps every child, ours among them.
enum class Host { kDefault, kIgnoresSigchld, kReapsEveryChild };

const char* host_name(Host host) {
  switch (host) {
    case Host::kDefault:
      return "default";
    case Host::kIgnoresSigchld:
      return "ignores_sigchld";
    case Host::kReapsEveryChild:
      return "reaps_every_child";
  }
  return "";
}

void PrintTo(Host host, std::ostream* out) { *out << host_name(host); }

void reap_every_child(int) {
  // The handler may run between a failed call and the interrupted code's look at errno, and
  // waitpid sets errno itself.
  int saved = errno;
  // A loop, because signals that arrive close together merge into one, and a single call may have
  // to collect several children. The tool's status is then gone before the plug-in can ask for it.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

class HostSigchldTest : public BackgroundChildTest, public ::testing::WithParamInterface<Host> {};

TEST_P(HostSigchldTest, ToolEndedWhileItsChildHoldsThePipeIsAnsweredAtOnce) {
  struct sigaction host = {};
  // With SIG_IGN the kernel discards the status of ended children, and with the reaping handler
  // the test takes it first. In both cases the query can find no child to wait for and must still
  // see that the tool has ended.
  host.sa_handler = GetParam() == Host::kIgnoresSigchld    ? SIG_IGN
                    : GetParam() == Host::kReapsEveryChild ? reap_every_child
                                                           : SIG_DFL;
  struct sigaction saved;
  ASSERT_EQ(sigaction(SIGCHLD, &host, &saved), 0);
  expect_answers_in_time();
  struct sigaction after;
  // Puts the old action back and reads the current one in the same call, which shows whether the
  // queries changed what the test had installed.
  sigaction(SIGCHLD, &saved, &after);
  EXPECT_EQ(after.sa_handler, host.sa_handler) << "the host's SIGCHLD disposition kept";
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostSigchldTest,
                         ::testing::Values(Host::kDefault, Host::kIgnoresSigchld,
                                           Host::kReapsEveryChild),
                         [](const ::testing::TestParamInfo<Host>& info) {
                           return std::string(host_name(info.param));
                         });

#if defined(__x86_64__)
// A kernel without pidfd_open, as Linux before 5.3: the system call fails
// with ENOSYS for this process and its children.
bool refuse_pidfd_open() {
  // The first test lets calls of another architecture through, since their numbers mean other
  // calls. For x86-64 it jumps over that allowance, loads the call number and returns ENOSYS for
  // pidfd_open; any other number skips one instruction and is allowed.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  // The order matters: an unprivileged process may install a filter only after giving up new
  // privileges. The last call tries pidfd_open, so that true means the refusal was seen to work.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         syscall(SYS_pidfd_open, getpid(), 0) == -1 && errno == ENOSYS;
}

// The same answers without pidfds, in a child process of the test that the
// filter confines; it reports what failed on its standard error and by its
// exit status.
TEST_F(BackgroundChildTest, WithoutPidfdsTheToolsEndIsSeenAllTheSame) {
  // A seccomp filter cannot be removed again and passes to child processes, so it is installed in
  // a fork and not in the test itself. Failures recorded there stay in the child's memory, and its
  // exit status carries them back: 1 for a failed check, 2 if the filter could not be set up.
  pid_t child = nm_test::fork_child([&] {
    if (!refuse_pidfd_open()) {
      std::fprintf(stderr, "cannot refuse pidfd_open\n");
      return 2;
    }
    expect_answers_in_time();
    // The usual tool, which ends with its output.
    unsetenv("TAVIOC_BACKGROUND_MS");
    for (const QueryAnswer& a : kRecordAnswers) {
      Destination dest(128);
      EXPECT_EQ(run_query(a.query, kUuid.c_str(), dest.bytes.data(), dest.size), 0);
      EXPECT_EQ(dest.bytes, dest.holding(a.want)) << query_name(a.query);
    }
    EXPECT_TRUE(has_no_child());
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_GE(child, 0);
  EXPECT_EQ(nm_test::wait_exit_status(child), 0) << "failures above, from the child";
}
#endif

TEST_F(IdentityQueryTest, EightThreadsAtOnceEachGetTheirOwnAnswers) {
  unsetenv("TAVIOC_ARGV_FILE");
  // One directory instead of one output file, so that each tool picks the answer by its uuid and
  // the threads need no environment of their own.
  setenv("TAVIOC_OUTPUT_DIR", dir_.file("").c_str(), 1);
  constexpr int kThreads = 8;
  std::vector<std::string> uuids, records;
  for (int t = 0; t < kThreads; ++t) {
    uuids.push_back(uuid_from("thread-" + std::to_string(t) + "-"));
    // Answers of different lengths, so that a mix-up shows.
    std::string pad(static_cast<size_t>(t) * 17, ',');
    // The leading commas make empty runs, which are not counted, so field 5 and field 7 keep their
    // places while the id answer grows by 17 bytes per thread. The longest, for thread 7, is 119 +
    // 30 = 149 bytes and fits the 256 of id.
    records.push_back(pad + "f0,f1,f2,f3,f4,name-" + std::to_string(t) + ",f6,nic-" +
                      std::to_string(t));
    write_file(dir_.file(uuids.back()), records.back() + "\n");
  }
  // One counter per thread: different elements may be written at the same time without a lock, and
  // the assertions wait until the threads have been joined.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &uuids, &records, &wrong] {
      const std::string n = std::to_string(t);
      for (int i = 0; i < 60; ++i) {
        char name[32], nic[32], id[256];
        // The buffers start uninitialized, so the result is tested first and the text is compared
        // only after a success.
        if (api().device_name(uuids[t].c_str(), name, sizeof name) != 0 || name != "name-" + n) {
          ++wrong[t];
        }
        if (api().nat_nic(uuids[t].c_str(), nic, sizeof nic) != 0 || nic != "nic-" + n) ++wrong[t];
        if (api().uuid_to_id(uuids[t].c_str(), id, sizeof id) != 0 || id != records[t]) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_TRUE(has_no_child());
}

}  // namespace
