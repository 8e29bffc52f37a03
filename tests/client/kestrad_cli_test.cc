// kestrad_cli run as a whole process against the sample daemon.
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "log_records.h"
#include "nm_posix.h"
#include "nm_utils.h"
#include "sample_daemon.h"

using nm_test::Outcome;
using nm_test::SampleDaemon;
using nm_test::TempDir;

namespace {

// Runs the kestrad_cli program as a child process and checks what can be seen from outside: exit
// status, both output streams, log records and the request bytes that a sample daemon kept. The
// fixture gives a test its own temporary folder for the log, the device information and the
// default socket, and points the client there through environment variables. Table tests start a
// new daemon in a new folder for a case, so the first request kept is that case's. The log file is
// shared by a test's runs and grows with them, so tests that check it after several runs remove it
// in between or split its text.
const char kUsage[] =
    "CLI VERSION v1.0.0, 2022/10/24\n"
    "Usage: kestrad_cli [ COMMANDS ] [ OPTIONS ]\n"
    "\n"
    "COMMANDS := { add | delete | reconfig | show | help | version }\n"
    "\n"
    "OPTIONS: string which could be parsed into JSON object with the following arguments.\n"
    "         - debug (bool): to log socket details or not.\n"
    "         - id (uint8_t): WAN interface ID.\n"
    "         - ifname (string): WAN interface name.\n"
    "         - ip4_addr (string): WAN interface IPv4 address.\n"
    "         - ip4_prefix (string): WAN interface IPv4 prefix.\n"
    "         - no_wait (bool): do not wait for response from socket or wait for it.\n"
    "         - path (string): device information config file path.\n"
    "\n";
const char kVersion[] = "CLI VERSION v1.0.0, 2022/10/24\n";
// The entry with the id "7" carries it as a string, so a lookup of the name "skipped" must find
// nothing although the name is there. The id 255 is the top of the range that "add" accepts.
const char kDeviceInfo[] =
    R"({"wan": [{"id": 1, "ifname": "eth1"}, {"id": "7", "ifname": "skipped"},)"
    R"( {"id": 2, "ifname": "wwan0"}, {"id": 255, "ifname": "ppp9"}]})";

using Record = nm_test::LogRecord;
using nm_test::parse_log_records;

// Leaves out the records written from the library's two source files, so a run can be checked the
// same way whether or not the library logged errors or socket details. With debug on, for example,
// a run of "show" gives six records and three are left here.
std::vector<Record> client_records(const std::string& text) {
  std::vector<Record> mine;
  for (const Record& r : parse_log_records(text)) {
    if (r.file != "unix_cli.cc" && r.file != "device_info.cc") mine.push_back(r);
  }
  return mine;
}

// The records of a run: separator, "Enter" and "Exit " with the value. Their
// line may be any that an edit gives; the parser takes only positive ones.
void expect_run_records(const std::string& text, const std::string& exit_value) {
  std::vector<Record> records = client_records(text);
  // A failed ASSERT returns from this helper alone and the calling test goes on. It must stay
  // ahead of the loop, which indexes three records without a further check.
  ASSERT_EQ(records.size(), 3u) << text;
  const struct {
    std::string level, message;
  } expected[] = {{"INFO", SEPARATE_LINE}, {"DEBUG", "Enter"}, {"DEBUG", "Exit " + exit_value}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].level, expected[i].level) << text;
    EXPECT_EQ(records[i].file, "kestrad_cli") << text;
    EXPECT_EQ(records[i].function, "int main(int, char**)") << text;
    EXPECT_EQ(records[i].message, expected[i].message) << text;
  }
}

// Gives a value to compare by content, so member order and spacing do not matter, but jsoncpp also
// compares types: 2.0 does not equal 2. On text that does not parse, the failure is recorded and
// the test still goes on with whatever value was left.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
  return value;
}

// Text as a strict reader takes it: UTF-8 holding one JSON value and nothing
// else, no lone surrogate, no member twice. Zero characters are allowed, as
// JSON allows them.
using JsonPtr = std::unique_ptr<json_t, void (*)(json_t*)>;
// The pointer is null when the text is refused, so callers test it before use. The length is
// passed along, so a zero byte does not end the text early. Without JSON_DECODE_ANY jansson takes
// just an array or an object at the top level, and by default it refuses text after the value.
JsonPtr strict_parse(const std::string& text, size_t more_flags = 0) {
  json_error_t error;
  return JsonPtr(json_loadb(text.data(), text.size(),
                            JSON_REJECT_DUPLICATES | JSON_ALLOW_NUL | more_flags, &error),
                 [](json_t* value) { json_decref(value); });
}

// A daemon's socket whose listen queue is full: nothing is taken off it
// until serve_after() says so.
class FullListenQueue {
 public:
  // A failure leaves full_ false instead of being reported here, so a test must assert full()
  // before it relies on the queue.
  explicit FullListenQueue(const std::string& path) {
    listener_ = nm_test::bind_unix(path, 0);
    if (listener_ < 0 || !nm_posix::unix_address(path.c_str(), &addr_)) {
      return;
    }
    // A Unix socket's queue holds one connection more than its backlog.
    for (;;) {
      // The socket is non-blocking because a blocking connect to a full Unix queue would wait;
      // this way it fails at once with EAGAIN, which ends the loop. Connecting until that happens
      // spares the code from counting on an exact queue length.
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd >= 0 && connect(fd, address(), sizeof addr_) == 0) {
        waiting_.push_back(fd);
        continue;
      }
      // errno is read before close(), which may change it. Another error, or a queue that never
      // took a connection, does not count as full.
      full_ = errno == EAGAIN && !waiting_.empty();
      if (fd >= 0) close(fd);
      return;
    }
  }
  // The thread uses listener_ and the size of waiting_, so it is joined before the descriptors are
  // closed. Destroying a std::thread that is still joinable would end the whole test program.
  ~FullListenQueue() {
    if (server_.joinable()) server_.join();
    for (int fd : waiting_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  bool full() const { return full_; }

  // After delay, takes the waiting connections off the queue, then answers
  // the next one, keeping its request.
  void serve_after(std::chrono::milliseconds delay) {
    // The thread holds this, so the object must stay where it is until the join. Call it once per
    // object: assigning to a std::thread that is still joinable calls std::terminate.
    server_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      // Connections leave the queue in the order they came, so taking off as many as the
      // constructor made leaves the client's as the next one.
      for (size_t i = 0; i < waiting_.size(); ++i) close(accept(listener_, nullptr, nullptr));
      struct pollfd pfd = {listener_, POLLIN, 0};
      // The 35 s outlast the client's 30 s, so a client that is merely slow is still served, while
      // one that never comes cannot hang the join. In that case request_ stays empty.
      if (poll(&pfd, 1, 35000) != 1) return;
      int conn = accept(listener_, nullptr, nullptr);
      char buf[4096];
      // Reading goes on until end of file or an error, so the reply goes out after the client has
      // ended its sending side. A request may arrive in several pieces, which are joined in
      // request_.
      ssize_t n;
      while ((n = read(conn, buf, sizeof buf)) > 0) request_.append(buf, static_cast<size_t>(n));
      const char reply[] = "{\"error\":0}";
      // The size less one leaves out the string's closing zero, so 11 bytes are sent.
      EXPECT_EQ(write(conn, reply, sizeof reply - 1), static_cast<ssize_t>(sizeof reply - 1));
      close(conn);
    });
  }
  // The request served, once serve_after's thread has ended.
  std::string served_request() {
    // The join makes the thread's writes to request_ visible here. A second call finds nothing to
    // join and returns the same text.
    if (server_.joinable()) server_.join();
    return request_;
  }

 private:
  sockaddr* address() { return reinterpret_cast<sockaddr*>(&addr_); }
  struct sockaddr_un addr_;
  int listener_ = -1;
  std::vector<int> waiting_;
  bool full_ = false;
  std::thread server_;
  std::string request_;
};

// A test's own paths all lie under tmp_. client() talks to the default socket there, where
// daemon() puts its sample daemon; client_against() talks to a daemon in a folder of its own but
// still logs to the shared file.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The client does not create a missing log folder, as UnwritableLogFolderChangesNothingElse
    // checks, so it has to exist before the first run.
    mkdir(log_dir().c_str(), 0755);
    nm_test::write_file(device_info(), kDeviceInfo);
  }

  std::string log_dir() const { return tmp_ / "log"; }
  std::string log_file() const { return log_dir() + "/KESTRAD.log"; }
  std::string log() const { return nm_test::read_file(log_file()); }
  std::string device_info() const { return tmp_ / "device_info.json"; }

  std::map<std::string, std::string> env() const {
    return {{"NM_LOG_DIR", log_dir()}, {"KESTRAD_SOCKET", tmp_ / "kestrad.sock"}};
  }

  Outcome client(const std::vector<std::string>& args) const { return client_with(args, env()); }

  // Puts the program's path in front as argv[0], so args holds just what a user would type after
  // the command name.
  Outcome client_with(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment) const {
    std::vector<std::string> argv = {KESTRAD_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return nm_test::run(argv, environment);
  }

  std::unique_ptr<SampleDaemon> daemon(const std::vector<std::string>& mode = {}) {
    auto d = std::make_unique<SampleDaemon>(tmp_.path(), mode);
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one. The test goes on even if the daemon did not get ready.
    EXPECT_TRUE(d->ready());
    return d;
  }

  // A folder for one case's daemon, so that the requests it keeps are that
  // case's alone.
  std::string case_dir() {
    // The counter goes up before use, so the folders are case1, case2 and so on, and no two cases
    // of a test share one.
    std::string dir = tmp_ / ("case" + std::to_string(++cases_));
    mkdir(dir.c_str(), 0755);
    return dir;
  }

  Outcome client_against(const SampleDaemon& d, const std::vector<std::string>& args) const {
    auto environment = env();
    // Only the socket is replaced. The log folder stays that of the fixture, so a test that checks
    // the log for several cases has to remove the file before each run.
    environment["KESTRAD_SOCKET"] = d.socket();
    return client_with(args, environment);
  }

  // The one request that the daemon kept, parsed.
  Json::Value only_request(const SampleDaemon& d) {
    // A wrong count is recorded but does not stop the function, so the first request is still read
    // and compared.
    EXPECT_EQ(d.request_count(), 1);
    return parse(nm_test::read_file(d.request_path(1)));
  }

  // Replaces @PATH@ by the device-information file of the test.
  std::string with_path(std::string text) const {
    // Replaces the first mark alone, which is enough because no text in the tables holds two; 6 is
    // the length of the mark. The path goes into JSON text as it is, so it must hold no character
    // that JSON would need escaped.
    std::string::size_type at = text.find("@PATH@");
    if (at != std::string::npos) text.replace(at, 6, device_info());
    return text;
  }

  TempDir tmp_;
  int cases_ = 0;
};

TEST_F(ClientTest, NoArgumentsPrintsUsageAndExitsWithOne) {
  auto d = daemon();
  Outcome o = client({});
  EXPECT_EQ(o.out, kUsage);
  EXPECT_EQ(o.err, "");
  // The status and the logged value differ here: the process ends with 1 while the record says -2.
  // In the failed exchanges further down the two are the same number, seen as unsigned and as
  // signed byte.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(d->request_count(), 0);
  expect_run_records(log(), "-2");
}

TEST_F(ClientTest, HelpAndVersionAnswerThemselvesIgnoringFurtherArguments) {
  auto d = daemon();
  const struct {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"help"}, kUsage},
      {{"help", "{\"id\": 1}", "more"}, kUsage},
      {{"version"}, kVersion},
      {{"version", "not json", "more"}, kVersion},
  };
  for (const auto& c : cases) {
    // Without this the records of the earlier runs would still be in the file, and the check for
    // exactly three would fail from the second case on.
    unlink(log_file().c_str());
    Outcome o = client(c.args);
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    expect_run_records(log(), "0");
  }
  EXPECT_EQ(d->request_count(), 0);
}

TEST_F(ClientTest, WordsDifferingOnlyInCaseGoToTheDaemon) {
  auto d = daemon();
  Outcome o = client({"HELP"});
  // The command words are matched with their case, so "HELP" is no request for the usage text but
  // a word for the daemon, sent as written.
  EXPECT_EQ(o.out, "{\"error\":0}\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(only_request(*d), parse(R"({"command":"HELP"})"));
}

TEST_F(ClientTest, AddCompletesTheRequestFromTheDeviceInformation) {
  // An id that is absent or 0 counts as not given. With {"ifname":"wwan0"} the lookup finds the
  // entry with id 2 and adds it; with {"id":1} it adds "eth1". A lookup that finds nothing still
  // sends the request, with id 0 or an empty name. An empty object gains an id of 0, while no
  // options at all gain nothing.
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* request;
  } cases[] = {
      {"ifname only",
       {"add", R"({"ifname":"wwan0","path":"@PATH@"})"},
       R"({"command":"add","ifname":"wwan0","id":2,"path":"@PATH@"})"},
      {"id only",
       {"add", R"({"id":1,"path":"@PATH@"})"},
       R"({"command":"add","id":1,"ifname":"eth1","path":"@PATH@"})"},
      {"both: no lookup",
       {"add", R"({"id":1,"ifname":"other","path":"@PATH@"})"},
       R"({"command":"add","id":1,"ifname":"other","path":"@PATH@"})"},
      {"id 0 is looked up by name",
       {"add", R"({"id":0,"ifname":"ppp9","path":"@PATH@"})"},
       R"({"command":"add","id":255,"ifname":"ppp9","path":"@PATH@"})"},
      {"id 255",
       {"add", R"({"id":255,"path":"@PATH@"})"},
       R"({"command":"add","id":255,"ifname":"ppp9","path":"@PATH@"})"},
      {"a whole id written as a real",
       {"add", R"({"id":2.0,"path":"@PATH@"})"},
       R"({"command":"add","id":2.0,"ifname":"wwan0","path":"@PATH@"})"},
      {"name not found",
       {"add", R"({"ifname":"skipped","path":"@PATH@"})"},
       R"({"command":"add","id":0,"ifname":"skipped","path":"@PATH@"})"},
      {"id not found",
       {"add", R"({"id":9,"path":"@PATH@"})"},
       R"({"command":"add","id":9,"ifname":"","path":"@PATH@"})"},
      {"empty object", {"add", "{}"}, R"({"command":"add","id":0})"},
      {"no options", {"add"}, R"({"command":"add"})"},
      {"other members travel unchanged",
       {"add", R"({"id":1,"ifname":"eth1","ip4_addr":"10.0.0.2","ip4_prefix":"24","x":[1]})"},
       R"({"command":"add","id":1,"ifname":"eth1","ip4_addr":"10.0.0.2","ip4_prefix":"24",)"
       R"("x":[1]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SampleDaemon d(case_dir(), {});
    ASSERT_TRUE(d.ready());
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(with_path(a));
    Outcome o = client_against(d, args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "{\"error\":0}\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(only_request(d), parse(with_path(c.request)));
  }
}

TEST_F(ClientTest, OptionsThatAreNotAnObjectAreIgnoredWhole) {
  // Both nest far deeper than the 1000 levels that jsoncpp's reader allows by default, where it
  // throws rather than reporting a plain error. The client must still end normally and send the
  // bare command. The second text begins as an object, so its first character does not give it
  // away.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string too_deep_object = "{\"a\":" + std::string(5000, '[');
  const std::vector<std::string> texts = {"5",    "\"text\"",     "true", "[{\"id\":1}]",
                                          "null", "{\"id\": 1",   "",     "no json",
                                          deep,   too_deep_object};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    SampleDaemon d(case_dir(), {});
    ASSERT_TRUE(d.ready());
    Outcome o = client_against(d, {"add", text});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(only_request(d), parse(R"({"command":"add"})"));
  }
}

// Debian 12's jsoncpp does not parse a number past a double's range, and
// Debian 13's reads it as infinity, which it writes as 1e+9999: such options
// count as not parsing on both. Every other number is read alike by both and
// sent as the double or 64-bit whole number that jsoncpp holds.
TEST_F(ClientTest, NumbersAreSentAlikeWhicheverJsoncpp) {
  // The rows sit on the edges where a number changes its form. -9223372036854775808 still fits a
  // signed 64-bit integer and keeps its digits; one less becomes a real, -9.2233720368547758e+18.
  // 18446744073709551615 is the largest unsigned one, and one more turns real as well. The integer
  // -0 loses its sign, the real -0.0 keeps it.
  const struct {
    const char* options;
    const char* request;  // the request's exact text
  } cases[] = {
      {R"({"n":-0})", R"({"command":"show","n":0})"},
      {R"({"n":-0.0})", R"({"command":"show","n":-0.0})"},
      {R"({"n":1e-400})", R"({"command":"show","n":0.0})"},
      {R"({"n":-1e-400})", R"({"command":"show","n":-0.0})"},
      {R"({"n":0.1})", R"({"command":"show","n":0.10000000000000001})"},
      {R"({"n":4.9e-324})", R"({"command":"show","n":4.9406564584124654e-324})"},
      {R"({"n":1.7976931348623157e308})", R"({"command":"show","n":1.7976931348623157e+308})"},
      {R"({"n":-9223372036854775808})", R"({"command":"show","n":-9223372036854775808})"},
      {R"({"n":-9223372036854775809})", R"({"command":"show","n":-9.2233720368547758e+18})"},
      {R"({"n":18446744073709551615})", R"({"command":"show","n":18446744073709551615})"},
      {R"({"n":18446744073709551616})", R"({"command":"show","n":1.8446744073709552e+19})"},
      {R"({"n":123456789012345678901234567890})",
       R"({"command":"show","n":1.2345678901234568e+29})"},
      // Past the range: "command" alone.
      {R"({"n":1.7976931348623159e308})", R"({"command":"show"})"},
      {R"({"ifname":"eth1","n":1e400})", R"({"command":"show"})"},
      {R"({"a":{"b":[1.5,-1e3500]}})", R"({"command":"show"})"},
      {R"({"a":{"b":[1.5,-0.0,1e340,"\u0000x",null,true]}})", R"({"command":"show"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    SampleDaemon d(case_dir(), {});
    ASSERT_TRUE(d.ready());
    Outcome o = client_against(d, {"show", c.options});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(d.request_count(), 1);
    std::string sent = nm_test::read_file(d.request_path(1));
    // Compared as text, because parsing both sides would hide how the number was written, which is
    // the point here.
    EXPECT_EQ(sent, c.request);
    // As reals, since jansson's integers stop at 63 bits.
    JsonPtr strict = strict_parse(sent, JSON_DECODE_INT_AS_REAL);
    EXPECT_TRUE(strict != nullptr && json_is_object(strict.get())) << sent;
  }
}

TEST_F(ClientTest, OtherWordsAreSentWithoutLookups) {
  for (const char* word : {"delete", "reconfig", "show", "anything"}) {
    SCOPED_TRACE(word);
    SampleDaemon d(case_dir(), {});
    ASSERT_TRUE(d.ready());
    // The options show two rules at once: the word on the command line replaces a "command" member
    // that the user wrote, and the id -3, which "add" would refuse, travels untouched with other
    // words.
    Outcome o = client_against(
        d, {word, with_path(R"({"command":"replaced","ifname":"eth1","id":-3,"path":"@PATH@"})")});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "{\"error\":0}\n");
    EXPECT_EQ(only_request(d), parse(with_path(std::string(R"({"command":")") + word +
                                               R"(","ifname":"eth1","id":-3,"path":"@PATH@"})")));
  }
}

TEST_F(ClientTest, NoWaitSendsButPrintsNoReply) {
  auto d = daemon();
  Outcome o = client({"show", R"({"no_wait":true,"debug":false})"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  // With no_wait the client may end before the daemon has stored the request, so the file has to
  // be awaited before requests are counted and read.
  ASSERT_TRUE(nm_test::wait_for(d->request_path(1)));
  EXPECT_EQ(only_request(*d), parse(R"({"command":"show","no_wait":true,"debug":false})"));
}

TEST_F(ClientTest, ReplyIsPrintedWholeUpToOneMebibyte) {
  // Exactly 1048576 bytes, the largest reply accepted; the next test sends one byte more and
  // expects a failure. The zero byte inside shows that the reply is printed by its length and not
  // as a C string.
  std::string reply(1024 * 1024, 'r');
  reply[10] = '\0';
  nm_test::write_file(tmp_ / "reply", reply);
  auto d = daemon({"answer", "--reply", tmp_ / "reply"});
  Outcome o = client({"show"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, reply + "\n");
}

TEST_F(ClientTest, FailedExchangesShowInTheStatusOnly) {
  const std::string big(1024 * 1024 + 1, 'r');
  nm_test::write_file(tmp_ / "big", big);
  nm_test::write_file(tmp_ / "empty", "");
  const struct {
    const char* what;
    std::vector<std::string> mode;
    int status;
  } cases[] = {
      {"no daemon", {"none"}, 255},
      {"closes without a reply", {"close"}, 0},
      {"empty reply", {"answer", "--reply", tmp_ / "empty"}, 0},
      {"reply over 1 MiB", {"answer", "--reply", tmp_ / "big"}, 253},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SampleDaemon> d;
    if (c.mode[0] != "none") d = daemon(c.mode);
    unlink(log_file().c_str());
    Outcome o = client({"show"});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    // The log holds the value before the system cuts it to an unsigned byte: 253 becomes -3 and
    // 255 becomes -1. The cast gives that back, and std::to_string prints it as a number.
    expect_run_records(log(), std::to_string(static_cast<signed char>(c.status)));
  }
}

// With FullListenQueueIsWaitedForUntilTheDeadline, one of the two tests that
// wait out the exchange's whole 30 s.
TEST_F(ClientTest, DaemonThatNeverAnswersTimesOut) {
  auto d = daemon({"hang"});
  auto start = std::chrono::steady_clock::now();
  Outcome o = client({"show"});
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.status, 253);
  EXPECT_EQ(o.out, "");
  EXPECT_GE(waited, std::chrono::seconds(29));
  // The request did arrive, so the time ran out while waiting for the reply and not while
  // connecting. Both cases end with the same status.
  EXPECT_EQ(only_request(*d), parse(R"({"command":"show"})"));
}

// The connect counts against the exchange's 30 s: a daemon whose listen
// queue stays full is a timeout at the deadline, one whose queue frees in
// time is served.
TEST_F(ClientTest, FullListenQueueIsWaitedForUntilTheDeadline) {
  using Clock = std::chrono::steady_clock;
  {
    FullListenQueue queue(tmp_ / "kestrad.sock");
    ASSERT_TRUE(queue.full());
    // The second's delay lets the client start and meet the full queue, so its connect really has
    // to wait before it is served.
    queue.serve_after(std::chrono::milliseconds(1000));
    Outcome o = client({"show"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "{\"error\":0}\n");
    EXPECT_EQ(queue.served_request(), R"({"command":"show"})");
  }
  // The first queue is gone by now, its thread joined and its listener closed at the end of the
  // block. Closing a Unix socket leaves its file behind, and a bind to a path that exists fails.
  unlink((tmp_ / "kestrad.sock").c_str());
  unlink(log_file().c_str());
  // serve_after() is not called this time, so nothing ever leaves the queue and the connect itself
  // must run into the deadline.
  FullListenQueue queue(tmp_ / "kestrad.sock");
  ASSERT_TRUE(queue.full());
  auto start = Clock::now();
  Outcome o = client({"show"});
  auto waited = Clock::now() - start;
  EXPECT_EQ(o.status, 253);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  // A bound on the deadline kept, not a speed target: the client starts
  // its clock a little after the test does, later still when an emulator
  // must start first.
#ifdef NM_UNDER_EMULATION
  const auto start_up = std::chrono::milliseconds(3000);
#else
  const auto start_up = std::chrono::milliseconds(500);
#endif
  EXPECT_GE(waited, std::chrono::seconds(30));
  EXPECT_LE(waited, std::chrono::seconds(30) + start_up);
  std::string text = log();
  EXPECT_NE(text.find("] connect " + (tmp_ / "kestrad.sock") + ": timed out\n"), std::string::npos)
      << text;
  expect_run_records(text, "-3");
}

TEST_F(ClientTest, FailuresNameTheSocketAndReasonUnderNalog) {
  auto environment = env();
  environment["NALOG"] = "1";
  Outcome o = client_with({"show"}, environment);
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.out, "");
  std::vector<Record> records = parse_log_records(o.err);
  // No daemon was started, so the socket's file does not exist. The four records are the
  // separator, "Enter", the library's error and "Exit -1", which makes index 2 the error.
  ASSERT_EQ(records.size(), 4u) << o.err;
  EXPECT_EQ(records[2].level, "ERROR");
  EXPECT_NE(records[2].message.find(tmp_ / "kestrad.sock"), std::string::npos) << o.err;
  EXPECT_NE(records[2].message.find("No such file or directory"), std::string::npos) << o.err;
  EXPECT_EQ(records[3].message, "Exit -1");
}

TEST_F(ClientTest, NalogPresentEvenEmptySendsRecordsToStandardError) {
  auto d = daemon();
  for (const char* value : {"", "1", "no"}) {
    SCOPED_TRACE(value);
    unlink(log_file().c_str());
    auto environment = env();
    environment["NALOG"] = value;
    Outcome o = client_with({"show", R"({"debug":true})"}, environment);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "{\"error\":0}\n");
    expect_run_records(o.err, "0");
    // debug adds the library's socket details, also on standard error.
    std::vector<Record> all = parse_log_records(o.err);
    // The order is separator, "Enter", three records of the library about the socket, then "Exit
    // 0". expect_run_records() above saw three of these six, since it drops the library's.
    ASSERT_EQ(all.size(), 6u) << o.err;
    EXPECT_NE(all[2].message.find(d->socket()), std::string::npos) << o.err;
    const std::string sent = R"({"command":"show","debug":true})";
    // One daemon serves the three rounds, so the latest request has the number of the current
    // count. Its text is 31 bytes long, which is what the "sent" record must say.
    EXPECT_EQ(nm_test::read_file(d->request_path(d->request_count())), sent);
    EXPECT_EQ(all[3].message, "sent " + std::to_string(sent.size()) + " bytes to " + d->socket());
    EXPECT_EQ(all[4].message, "received 11 bytes from " + d->socket());
    EXPECT_EQ(log(), "");
  }
}

TEST_F(ClientTest, NalogAbsentSendsRecordsToTheLogFile) {
  auto d = daemon();
  Outcome first = client({"show"});
  Outcome second = client({"version"});
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(second.err, "");
  std::string text = log();
  // 7 is the length of "Exit 0" with its newline, so half is where the first run's records end.
  // That both halves are complete shows that the second run appended to the file.
  std::string::size_type half = text.find("Exit 0\n") + 7;
  expect_run_records(text.substr(0, half), "0");
  expect_run_records(text.substr(half), "0");
}

TEST_F(ClientTest, UnwritableLogFolderChangesNothingElse) {
  auto d = daemon();
  nm_test::write_file(tmp_ / "plain-file", "");
  // The folder exists, but the log file's name in it is taken by a directory and cannot be opened
  // for writing. Like the other three places, this fails even for root, whom permission bits would
  // not stop.
  mkdir((tmp_ / "blocked").c_str(), 0755);
  mkdir((tmp_ / "blocked/KESTRAD.log").c_str(), 0755);
  for (const std::string& dir :
       {tmp_ / "plain-file", tmp_ / "missing", tmp_ / "blocked", std::string("/proc")}) {
    SCOPED_TRACE(dir);
    auto environment = env();
    environment["NM_LOG_DIR"] = dir;
    Outcome o = client_with({"show", R"({"debug":true})"}, environment);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "{\"error\":0}\n");
    EXPECT_EQ(o.err, "");
  }
  EXPECT_FALSE(nm_test::exists(tmp_ / "missing"));
}

TEST_F(ClientTest, NothingIsCreatedInTheWorkingDirectory) {
  auto d = daemon();
  TempDir cwd;
  auto with_nalog = env();
  with_nalog["NALOG"] = "";
  const struct {
    std::vector<std::string> args;
    int status;
  } runs[] = {{{}, 1}, {{"version"}, 0}, {{"show", R"({"debug":true})"}, 0}, {{"add", "{}"}, 0}};
  // Both destinations of the log are tried, the file and standard error, since either could leave
  // something behind in the working directory.
  for (const auto& environment : {env(), with_nalog}) {
    for (const auto& r : runs) {
      std::vector<std::string> argv = {KESTRAD_CLI_PATH};
      argv.insert(argv.end(), r.args.begin(), r.args.end());
      EXPECT_EQ(nm_test::run(argv, environment, cwd.path()).status, r.status);
    }
  }
  // rmdir() succeeds on an empty folder alone, so the removal is itself the check. The folder is
  // then made again because cwd still holds its path.
  EXPECT_EQ(rmdir(cwd.path().c_str()), 0) << "the working directory is not empty";
  mkdir(cwd.path().c_str(), 0700);
}

TEST_F(ClientTest, RefusedMembersAreReportedAndNothingIsSent) {
  // One fault is reported per run: with both no_wait and id wrong, the line names no_wait. The ids
  // 256 and 300 would become 0 and 44 if they were cut to eight bits, so they must be refused
  // before any conversion. The boolean members are checked for other words than "add" too.
  const struct {
    const char* command;
    const char* options;
    const char* line;
  } cases[] = {
      {"show", R"({"debug":"yes"})", "kestrad_cli: option \"debug\" must be a boolean\n"},
      {"show", R"({"debug":{}})", "kestrad_cli: option \"debug\" must be a boolean\n"},
      {"delete", R"({"no_wait":[true]})", "kestrad_cli: option \"no_wait\" must be a boolean\n"},
      {"add", R"({"no_wait":"1","id":-1})", "kestrad_cli: option \"no_wait\" must be a boolean\n"},
      {"add", R"({"path":["/x"]})", "kestrad_cli: option \"path\" must be a string\n"},
      {"add", R"({"ifname":{"a":1}})", "kestrad_cli: option \"ifname\" must be a string\n"},
      {"add", R"({"id":-1})", "kestrad_cli: option \"id\" must be a whole number from 0 to 255\n"},
      {"add", R"({"id":"1"})", "kestrad_cli: option \"id\" must be a whole number from 0 to 255\n"},
      {"add", R"({"id":1.5})", "kestrad_cli: option \"id\" must be a whole number from 0 to 255\n"},
      {"add", R"({"id":256})", "kestrad_cli: option \"id\" must be a whole number from 0 to 255\n"},
      {"add", R"({"id":300})", "kestrad_cli: option \"id\" must be a whole number from 0 to 255\n"},
      {"add", R"({"id":1e30})",
       "kestrad_cli: option \"id\" must be a whole number from 0 to 255\n"},
      {"add", R"({"id":[1]})", "kestrad_cli: option \"id\" must be a whole number from 0 to 255\n"},
  };
  // One daemon is enough for the whole table, since no case may reach it; the count after the loop
  // covers them together.
  auto d = daemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    unlink(log_file().c_str());
    Outcome o = client({c.command, c.options});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.line);
    expect_run_records(log(), "2");
  }
  EXPECT_EQ(d->request_count(), 0);
}

// What is sent is what the user wrote, as strict JSON; text that cannot be
// sent so is refused with one line, and nothing is sent.
TEST_F(ClientTest, RequestsAreStrictJsonOrRefused) {
  const char kLone[] = "kestrad_cli: options hold a lone surrogate escape: ";
  const char kNotUtf8[] = "kestrad_cli: options are not valid UTF-8\n";
  const struct {
    std::string command, options;
    const char* request;       // the request expected, or nullptr: refused
    std::string refusal = "";  // the line on standard error when refused
  } cases[] = {
      // Sent.
      {"show", R"({"ifname":"wän0","x":"日本語"})",
       R"({"command":"show","ifname":"wän0","x":"日本語"})"},
      {"show", R"({"x":"\ud83d\ude00","\u00e9":"\u20AC"})",
       R"({"command":"show","x":"😀","é":"€"})"},
      {"show", R"({"x":"\\udc00","y":"\"\\"})", R"({"command":"show","x":"\\udc00","y":"\"\\"})"},
      {"show", R"({"x":"a\u0000b","path":"\u0000","ifname":"\u0000"})",
       R"({"command":"show","x":"a\u0000b","path":"\u0000","ifname":"\u0000"})"},
      {"add", R"({"id":1,"ifname":"eth1","x":"\u0000"})",
       R"({"command":"add","id":1,"ifname":"eth1","x":"\u0000"})"},
      {"show", "{\"x\":\"tab\there\",\"y\":\"\x7f\"}",
       R"({"command":"show","x":"tab\there","y":"\u007f"})"},
      {"show", R"({"x":1 /* "\udc00" in a comment */} // "\ud800")", R"({"command":"show","x":1})"},
      {"show", R"({"x":"y"} text after the object)", R"({"command":"show","x":"y"})"},
      {"show", R"({"x": )", R"({"command":"show"})"},
      {"añadir", R"({"x":1})", R"({"command":"añadir","x":1})"},
      // Refused.
      {"add", R"({"ifname":"eth1\u0000x"})", nullptr,
       "kestrad_cli: option \"ifname\" must be a string without NUL characters\n"},
      {"add", R"({"ifname":"eth1","path":"/tmp\u0000/x"})", nullptr,
       "kestrad_cli: option \"path\" must be a string without NUL characters\n"},
      {"show", R"({"x":"\udc00"})", nullptr, kLone + std::string("\\udc00\n")},
      {"show", R"({"\uDFFF":1})", nullptr, kLone + std::string("\\uDFFF\n")},
      {"show", R"({"x":"\ud800"})", nullptr, kLone + std::string("\\ud800\n")},
      {"show", R"({"x":"\ud800\u0041"})", nullptr, kLone + std::string("\\ud800\n")},
      {"show", R"({"x":"\udbff\udbff\udc00"})", nullptr, kLone + std::string("\\udbff\n")},
      {"show", R"({"x":"\udc00\ud800"})", nullptr, kLone + std::string("\\udc00\n")},
      {"show", R"({"x":"\"\udc00"})", nullptr, kLone + std::string("\\udc00\n")},
      {"show", R"({"x":"y"} "\udc00")", nullptr, kLone + std::string("\\udc00\n")},
      {"show", R"(not json "\udc00")", nullptr, kLone + std::string("\\udc00\n")},
      {"show", "{\"x\":\"caf\xe9\"}", nullptr, kNotUtf8},
      {"show", "{\"x\":\"\xc0\xaf\"}", nullptr, kNotUtf8},
      {"show", "{\"x\":\"\xed\xb0\x80\"}", nullptr, kNotUtf8},
      {"show", "{\"x\":\"\xf4\x90\x80\x80\"}", nullptr, kNotUtf8},
      {"show", "{\"x\":\"\xe2\x82\"}", nullptr, kNotUtf8},
      {"show", "{\"x\":1} /* \xff */", nullptr, kNotUtf8},
      {"show", "\xff", nullptr, kNotUtf8},
      {"sh\xffow", "{}", nullptr, "kestrad_cli: command word is not valid UTF-8\n"},
      {"\xc3", "{}", nullptr, "kestrad_cli: command word is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.options);
    SampleDaemon d(case_dir(), {});
    ASSERT_TRUE(d.ready());
    unlink(log_file().c_str());
    Outcome o = client_against(d, {c.command, c.options});
    // A refusal must leave no trace at the daemon, so the count is checked besides the status and
    // the message. The rest of the loop body is for requests that were sent.
    if (c.request == nullptr) {
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, c.refusal);
      EXPECT_EQ(d.request_count(), 0);
      expect_run_records(log(), "2");
      continue;
    }
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(d.request_count(), 1);
    std::string sent = nm_test::read_file(d.request_path(1));
    JsonPtr request = strict_parse(sent);
    JsonPtr expected = strict_parse(c.request);
    ASSERT_TRUE(expected) << c.request;
    ASSERT_TRUE(request) << sent;
    EXPECT_TRUE(json_is_object(request.get())) << sent;
    // Compares decoded values, so it does not matter whether a character was sent as UTF-8 or as
    // an escape, nor in which order the members stand.
    EXPECT_TRUE(json_equal(request.get(), expected.get())) << sent;
  }
}

TEST_F(ClientTest, MembersTheConversionsAcceptAreSent) {
  // The counterpart of the refused members. jsoncpp converts null and numbers to a boolean, null
  // and true to a whole number, and 7 to a string, so these values pass. With "show" the id, path
  // and ifname are not checked at all. The path that does not exist makes a lookup find nothing,
  // and the request is still sent.
  const struct {
    const char* command;
    const char* options;
  } cases[] = {
      {"show", R"({"debug":1,"no_wait":null})"},
      {"show", R"({"id":-1,"path":[],"ifname":{}})"},
      {"add", R"({"debug":0.0,"id":null,"ifname":"eth1","path":"/nonexistent"})"},
      {"add", R"({"id":true,"ifname":7,"path":"/nonexistent"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    SampleDaemon d(case_dir(), {});
    ASSERT_TRUE(d.ready());
    Outcome o = client_against(d, {c.command, c.options});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(only_request(d)["command"], c.command);
  }
}

}  // namespace
