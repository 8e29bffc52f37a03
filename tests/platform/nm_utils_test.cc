// The utility library: device-information lookups, JSON text, splitting,
// the socket exchange's own refusals, and the logging set-up seen through a
// program that logs.
#include "nm_utils.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "nm_test_support.h"

using nm_test::TempDir;

namespace {

// Google Test builds this fixture anew for each test, so each one numbers its files from info1.
// The count goes up before it is used, which gives every file of a test a name of its own and lets
// several exist side by side.
class DeviceInfoTest : public ::testing::Test {
 protected:
  std::string file_with(const std::string& text) {
    std::string path = tmp_ / ("info" + std::to_string(++files_));
    nm_test::write_file(path, text);
    return path;
  }
  TempDir tmp_;
  int files_ = 0;
};

// The entries that must be passed over come before the good ones, so a lookup that stopped at the
// first odd entry would fail. Ids 0 and 256 lie just outside 1 to 255; 256 cut down to an unsigned
// char would be 0. The text "3" precedes the number 3 and must not be taken for it. Ids 1 and 3
// share eth1.
const char kGoodFile[] =
    R"({"wan": [{"id": 0, "ifname": "zero"}, {"id": 256, "ifname": "big"},)"
    R"( {"id": "3", "ifname": "text"}, {"id": 4}, 5, {"id": 1.5, "ifname": "half"},)"
    R"( {"id": 1, "ifname": "eth1"}, {"id": 255, "ifname": "ppp9"},)"
    R"( {"id": 3, "ifname": "eth1"}]})";

TEST_F(DeviceInfoTest, FindsEntriesAndSkipsThoseOfAnotherForm) {
  std::string path = file_with(kGoodFile);
  // A name held twice gives the first entry's id: eth1 gives 1, not 3. The names of entries with
  // an unusable id give -2, as does "ETH1", since case counts. The empty name must not match the
  // entry that has no ifname.
  const struct {
    const char* ifname;
    int result;
    unsigned char id;
  } by_name[] = {{"eth1", 0, 1},   {"ppp9", 0, 255}, {"zero", -2, 99}, {"big", -2, 99},
                 {"text", -2, 99}, {"half", -2, 99}, {"", -2, 99},     {"ETH1", -2, 99}};
  for (const auto& c : by_name) {
    SCOPED_TRACE(c.ifname);
    // 99 is the id of no entry, so finding it unchanged shows that a failed lookup wrote nothing.
    unsigned char id = 99;
    EXPECT_EQ(get_wan_id_by_ifname(id, c.ifname, path.c_str()), c.result);
    EXPECT_EQ(id, c.id);
  }
  // Id 4 has an entry but no ifname, and id 0 has an ifname but is out of range: both count as not
  // found.
  const struct {
    unsigned char id;
    int result;
    const char* ifname;
  } by_id[] = {{1, 0, "eth1"}, {3, 0, "eth1"}, {255, 0, "ppp9"}, {0, -2, "kept"}, {4, -2, "kept"}};
  for (const auto& c : by_id) {
    // Without the cast an unsigned char would be printed as a character, unreadable for ids such
    // as 1.
    SCOPED_TRACE(static_cast<int>(c.id));
    std::string ifname = "kept";
    EXPECT_EQ(get_wan_ifname_by_id(ifname, c.id, path.c_str()), c.result);
    EXPECT_EQ(ifname, c.ifname);
  }
}

TEST_F(DeviceInfoTest, FilesNotOfTheFormAreRefusedAndNothingIsWritten) {
  // One path for each way to fail: no file, a folder, no content, broken JSON, a root that is an
  // array, a "wan" that is no array, no "wan" at all, and nesting 100000 deep, where the parser's
  // refusal must still come back as -1 and not as an exception or an exhausted stack.
  const std::string paths[] = {tmp_ / "missing",
                               tmp_.path(),
                               file_with(""),
                               file_with("{\"wan\": [}"),
                               file_with("[{\"id\": 1, \"ifname\": \"eth1\"}]"),
                               file_with("{\"wan\": {\"id\": 1}}"),
                               file_with("{\"lan\": [{\"id\": 1, \"ifname\": \"eth1\"}]}"),
                               file_with("{\"wan\": " + std::string(100000, '['))};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    unsigned char id = 99;
    std::string ifname = "kept";
    // Id 1 and eth1 do occur in some of these files, in the wrong place, so a laxer reading would
    // find them. -1 means that the file is unusable, as against -2 for a usable file without the
    // entry.
    EXPECT_EQ(get_wan_id_by_ifname(id, "eth1", path.c_str()), -1);
    EXPECT_EQ(get_wan_ifname_by_id(ifname, 1, path.c_str()), -1);
    EXPECT_EQ(id, 99);
    EXPECT_EQ(ifname, "kept");
  }
}

// Up to 1 MiB a file is read whole; one byte more and it is refused unread.
TEST_F(DeviceInfoTest, ReadsFilesOfUpToOneMebibyte) {
  const std::string entries = R"({"wan": [{"id": 1, "ifname": "eth1"}]})";
  const size_t mebibyte = 1024 * 1024;
  // Spaces after the root value are valid JSON, so the two files differ in size alone: the 38
  // characters of entries are padded with 1048538 spaces to reach the bound and with 1048539 to
  // pass it.
  std::string at_bound = file_with(entries + std::string(mebibyte - entries.size(), ' '));
  std::string past_bound = file_with(entries + std::string(mebibyte + 1 - entries.size(), ' '));
  unsigned char id = 99;
  EXPECT_EQ(get_wan_id_by_ifname(id, "eth1", at_bound.c_str()), 0);
  EXPECT_EQ(id, 1);
  std::string ifname;
  EXPECT_EQ(get_wan_ifname_by_id(ifname, 1, at_bound.c_str()), 0);
  EXPECT_EQ(ifname, "eth1");
  // The lookups at the bound have changed both values; they are set back so that the refused
  // lookups can be seen to leave them alone.
  id = 99;
  ifname = "kept";
  EXPECT_EQ(get_wan_id_by_ifname(id, "eth1", past_bound.c_str()), -1);
  EXPECT_EQ(get_wan_ifname_by_id(ifname, 1, past_bound.c_str()), -1);
  EXPECT_EQ(id, 99);
  EXPECT_EQ(ifname, "kept");
}

TEST(JsonTextTest, IsCompactWithoutTrailingNewline) {
  Json::Value value(Json::objectValue);
  value["command"] = "add";
  value["id"] = 2;
  // A member that does not exist yet starts as null: append turns it into an array, and the second
  // index below turns "nested" into an object. JsonCpp writes members sorted by key, so the
  // expected text does not depend on the order of these assignments.
  value["list"].append(1);
  value["list"].append("two words");
  value["nested"]["ok"] = true;
  EXPECT_EQ(json_fast_write(value),
            R"({"command":"add","id":2,"list":[1,"two words"],"nested":{"ok":true}})");
  EXPECT_EQ(json_fast_write(Json::Value(Json::objectValue)), "{}");
  Json::Value quoted(Json::objectValue);
  quoted["text"] = "a\"b\\c\nd";
  EXPECT_EQ(json_fast_write(quoted), R"({"text":"a\"b\\c\nd"})");
}

// The client reads its options keeping comments; none may reach the request.
TEST(JsonTextTest, LeavesOutCommentsThatTheReaderKept) {
  // A comment after a value, before the root and after a comma: JsonCpp may attach each to a
  // different value. The // comments need the newline, or they would swallow the rest of the
  // object.
  const char* const texts[] = {"{\"a\":1 /* x */, \"b\":2}", "// lead\n{\"a\":1,\n\"b\":2}",
                               "{\"a\":1, // rest of the line\n\"b\":2}"};
  for (const char* text : texts) {
    Json::Reader reader;
    Json::Value value;
    // The third argument makes the reader keep comments. With false they would be gone before the
    // writer ran, and the test would prove nothing.
    ASSERT_TRUE(reader.parse(text, value, true)) << text;
    EXPECT_EQ(json_fast_write(value), R"({"a":1,"b":2})") << text;
  }
}

// A text with n delimiters has n + 1 pieces, empty ones included: "a//b/" has three slashes and
// gives "a", "", "b", "". So the empty text still gives one empty piece, and the returned count is
// never 0 here.
TEST(SplitTest, GivesThePiecesBetweenDelimitersInOrder) {
  const struct {
    const char* text;
    std::vector<std::string> parts;
  } cases[] = {
      {"/usr/sbin/nm-kestrad", {"", "usr", "sbin", "nm-kestrad"}},
      {"kestrad", {"kestrad"}},
      {"./kestrad", {".", "kestrad"}},
      {"a//b/", {"a", "", "b", ""}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> parts;
    EXPECT_EQ(split_into_vector(c.text, '/', parts), static_cast<int>(c.parts.size()));
    EXPECT_EQ(parts, c.parts);
  }
}

TEST(ConnectTest, RefusesUnknownTypesAndUnusablePaths) {
  std::string reply;
  EXPECT_EQ(connect_unix_cli(reply, 2, "{}", false, false), -4);
  EXPECT_EQ(connect_unix_cli(reply, 0, "{}", false, false), -4);
  // A Unix socket address holds a path of about a hundred bytes (108 on Linux), so 200 characters
  // cannot fit and must be refused, not cut short to some other path.
  setenv("KESTRAD_SOCKET", std::string(200, 'x').c_str(), 1);
  EXPECT_EQ(connect_unix_cli(reply, 1, "{}", false, false), -1);
  TempDir tmp;
  nm_test::write_file(tmp / "not-a-socket", "");
  setenv("KESTRAD_SOCKET", (tmp / "not-a-socket").c_str(), 1);
  EXPECT_EQ(connect_unix_cli(reply, 1, "{}", false, false), -1);
  // A socket left behind by a daemon that has gone: the connection is refused.
  std::string stale = tmp / "stale.sock";
  int fd = nm_test::bind_unix(stale, -1);
  ASSERT_GE(fd, 0);
  // Closing a bound Unix socket does not remove its path, so the name stays with nobody listening
  // behind it.
  close(fd);
  setenv("KESTRAD_SOCKET", stale.c_str(), 1);
  EXPECT_EQ(connect_unix_cli(reply, 1, "{}", false, false), -1);
  EXPECT_EQ(reply, "");
  // The environment belongs to the whole process: left set, the variable would send later tests to
  // a path in this test's folder.
  unsetenv("KESTRAD_SOCKET");
}

// A peer that hangs up while the request is still being written: the caller
// gets -2 and lives on (no SIGPIPE).
TEST(ConnectTest, PeerHangingUpDuringTheRequestGivesMinusTwo) {
  TempDir tmp;
  std::string path = tmp / "hangup.sock";
  int listener = nm_test::bind_unix(path, 4);
  ASSERT_GE(listener, 0);
  // The peer closes without reading a byte. The socket already listens before the thread starts,
  // so the client can connect even if accept has not been reached yet.
  std::thread peer([listener] {
    int conn = accept(listener, nullptr, nullptr);
    if (conn >= 0) close(conn);
  });
  // Far more than a socket buffer holds, so the peer's close comes first.
  const std::string request(8 * 1024 * 1024, 'q');
  setenv("KESTRAD_SOCKET", path.c_str(), 1);
  std::string reply;
  EXPECT_EQ(connect_unix_cli(reply, 1, request.c_str(), false, false), -2);
  unsetenv("KESTRAD_SOCKET");
  // The thread still uses the listener until accept returns, so it is joined before the descriptor
  // is closed; a thread destroyed unjoined would also end the program.
  peer.join();
  close(listener);
  EXPECT_EQ(reply, "");
}

// Runs log_probe as a separate program, so that each run goes through the logging set-up from the
// start with an environment chosen here, and the tests then judge the files it leaves and its
// standard error.
class LogSetupTest : public ::testing::Test {
 protected:
  // The folder has to exist before a probe starts: records meant for a missing log folder are
  // dropped.
  void SetUp() override { mkdir(log_dir().c_str(), 0755); }
  std::string log_dir() const { return tmp_ / "log"; }
  nm_test::Outcome probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {LOG_PROBE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return nm_test::run(argv, {{"NM_LOG_DIR", log_dir()}});
  }
  // count probes writing records each to shared.log, all at once; their statuses.
  std::vector<int> probes_at_once(int count, int records) {
    // The strings stay in named locals because argv and envp are only arrays of pointers, which
    // must remain valid until the last child has been forked.
    const std::vector<std::string> args = {LOG_PROBE_PATH, "shared", "fill",
                                           std::to_string(records)};
    // This is the child's whole environment, not an addition to it, so a NALOG set for the test
    // run cannot reach the probes and divert their records.
    const std::vector<std::string> env = {"NM_LOG_DIR=" + log_dir()};
    std::vector<char*> argv = nm_test::c_strings(args);
    std::vector<char*> envp = nm_test::c_strings(env);
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
      // All children are forked before the first is waited for, which is what makes them overlap.
      // execve returns only when it fails; 127 then stands out from the 0 that the tests expect.
      pids.push_back(nm_test::fork_child([&] {
        execve(argv[0], argv.data(), envp.data());
        return 127;
      }));
    }
    std::vector<int> statuses;
    // A failed fork is listed as -1, so the result has count entries in any case and cannot equal
    // a row of zeros.
    for (pid_t pid : pids) statuses.push_back(pid > 0 ? nm_test::wait_exit_status(pid) : -1);
    return statuses;
  }
  std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  TempDir tmp_;
};

// The message part of each line: what follows the function's "] ".
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> result;
  for (const std::string& line : lines) {
    // The first ")] " ends the function's signature: "... switch_records()] first" gives "first".
    // A line without it is passed on whole, so that a torn record shows up as a wrong message
    // instead of vanishing.
    std::string::size_type at = line.find(")] ");
    result.push_back(at == std::string::npos ? line : line.substr(at + 3));
  }
  return result;
}

TEST_F(LogSetupTest, NalogIsLookedUpAtEveryRecord) {
  nm_test::Outcome o = probe({"probe-wrapper", "switch"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  std::vector<std::string> file = nm_test::read_lines(log_dir() + "/probe-wrapper.log");
  std::vector<std::string> err = lines_of(o.err);
  // "second" is written while NALOG is set, though to an empty value, and goes to standard error
  // alone; once NALOG is unset the records go to the file again. The warning appears in neither
  // place.
  EXPECT_EQ(messages(file), (std::vector<std::string>{"first", "errno:2", "last"}));
  EXPECT_EQ(messages(err), (std::vector<std::string>{"second -7"}));
  ASSERT_EQ(file.size(), 3u);
  EXPECT_NE(file[0].find(" INFO [log_probe.cc:"), std::string::npos) << file[0];
  EXPECT_NE(file[1].find(" ERROR [log_probe.cc:"), std::string::npos) << file[1];
  // {anonymous} is GCC's spelling of an unnamed namespace; another compiler may print the
  // signature differently.
  EXPECT_NE(file[0].find(" void {anonymous}::switch_records()] "), std::string::npos) << file[0];
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find(" DEBUG [log_probe.cc:"), std::string::npos) << err[0];
}

TEST_F(LogSetupTest, LogFileRollsOverKeepingOneOldFile) {
  // About 1.8 MiB of records in each run: each run rolls over at least once.
  for (int run = 0; run < 3; ++run) {
    nm_test::Outcome o = probe({"big", "fill", "12000"});
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
  }
  struct stat current, old;
  ASSERT_EQ(stat((log_dir() + "/big.log").c_str(), &current), 0);
  ASSERT_EQ(stat((log_dir() + "/big.log.1").c_str(), &old), 0);
  // A file is moved once it has reached 1 MiB, so it may exceed that by its last record. The extra
  // 1024 bytes leave room for one record, here about 157 bytes long.
  const off_t bound = 1024 * 1024 + 1024;
  EXPECT_LE(current.st_size, bound);
  EXPECT_LE(old.st_size, bound);
  EXPECT_GE(old.st_size, 1024 * 1024);
  EXPECT_FALSE(nm_test::exists(log_dir() + "/big.log.2"));
  std::vector<std::string> old_lines = nm_test::read_lines(log_dir() + "/big.log.1");
  for (const std::string& message : messages(old_lines)) {
    ASSERT_EQ(message, std::string(100, 'x'));
  }
}

// Lines of text that are not records, of about the given size in all.
std::string history_of(std::size_t size) {
  // Each line is 100 bytes: 8 + 91 + the newline. The text is thus the largest multiple of 100
  // within size, so 1048276 gives 1048200 bytes, 376 short of 1 MiB.
  const std::string line = "history " + std::string(91, 'h') + "\n";
  std::string text;
  while (text.size() + line.size() <= size) text += line;
  return text;
}

// A log already past its bound when a program starts is moved to .1 whole,
// in the place of the older one, and not emptied.
TEST_F(LogSetupTest, LogPastItsBoundAtStartIsMovedWhole) {
  const std::string log = log_dir() + "/big.log";
  const std::string history = history_of(1024 * 1024 + 4096);
  nm_test::write_file(log, history);
  nm_test::write_file(log + ".1", "older\n");
  nm_test::Outcome o = probe({"big", "switch"});
  ASSERT_EQ(o.status, 0);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of a megabyte each.
  EXPECT_TRUE(nm_test::read_file(log + ".1") == history) << "the history was not kept";
  EXPECT_EQ(messages(nm_test::read_lines(log)),
            (std::vector<std::string>{"first", "errno:2", "last"}));
}

// Forty programs at once on a log just under its bound: one of them moves
// it, the others follow it; no record is lost, each is a whole line, and .1
// holds the whole history.
TEST_F(LogSetupTest, ProgramsWritingAtOnceLoseNothingAcrossTheRollOver) {
  const int kPrograms = 40;
  const int kRecordsEach = 5;
  const std::string log = log_dir() + "/shared.log";
  // The history leaves room for only a few records, so the roll-over falls in the middle of the
  // writing. The 200 records of a round are far from filling a second file, so there is just one
  // roll-over and none of them can be pushed out of .1.
  const std::string history = history_of(1024 * 1024 - 300);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Without this, a round that failed to roll over could pass on the .1 of the round before.
    unlink((log + ".1").c_str());
    nm_test::write_file(log, history);
    EXPECT_EQ(probes_at_once(kPrograms, kRecordsEach), std::vector<int>(kPrograms, 0));

    const std::string old_text = nm_test::read_file(log + ".1");
    ASSERT_TRUE(old_text.compare(0, history.size(), history) == 0)
        << "the history is not whole in .1, of " << old_text.size() << " bytes";
    // What follows the history in .1 are the records written before the move; with those in the
    // new log they must add up to 40 * 5 = 200. The assertion above guarantees that old_text is
    // long enough for substr.
    std::vector<std::string> lines = lines_of(old_text.substr(history.size()));
    for (const std::string& line : nm_test::read_lines(log)) lines.push_back(line);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kPrograms * kRecordsEach));
    for (const std::string& message : messages(lines)) {
      ASSERT_EQ(message, std::string(100, 'x'));
    }
    EXPECT_FALSE(nm_test::exists(log + ".2"));
  }
}

// Many roll-overs while forty programs write: each time one file is moved,
// so .1 is always a whole file that reached the bound, of whole records.
TEST_F(LogSetupTest, ProgramsWritingAtOnceKeepAWholeOldFileOverManyRollOvers) {
  const std::string log = log_dir() + "/shared.log";
  // About 7 MiB of records in all.
  EXPECT_EQ(probes_at_once(40, 1000), std::vector<int>(40, 0));
  struct stat old;
  ASSERT_EQ(stat((log + ".1").c_str(), &old), 0);
  // If two programs both moved the log for the same roll-over, the second would put a nearly empty
  // file in the place of the full one, and .1 would be short. Earlier records are lost by design
  // here, so their number is not checked.
  EXPECT_GE(old.st_size, 1024 * 1024);
  for (const std::string& message : messages(nm_test::read_lines(log + ".1"))) {
    ASSERT_EQ(message, std::string(100, 'x'));
  }
  EXPECT_FALSE(nm_test::exists(log + ".2"));
}

}  // namespace
