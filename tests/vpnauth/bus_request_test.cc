// verify_user_account and corbel_call against test services on a real bus:
// the bytes that arrive, and the status and stderr line of every reply.
#include "bus_request.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "bus_fault_injection.h"
#include "bus_peer.h"
#include "failed_login.h"
#include "nm_test_support.h"

using nm_test::read_file;

namespace {

// Sends requests over the bus in two ways, verify_user_account with a name and password and
// corbel_call with a ready request, and checks what arrives and what comes back. A typical test
// starts the peer service, sets its reply, calls through verify() or call(), which pair the status
// with the stderr text, and reads the request back with received(). The bus_fault flags and
// counters are globals shared by the tests: SetUp zeroes the counters, and TearDown clears the
// flags and requires as many bus objects freed as created.
const char kService[] = "DEZUVERIva";

std::string openssl_encode(const std::string& bytes) {
  // Four characters for each started group of three bytes, and one more for the zero byte that
  // EVP_EncodeBlock adds but does not count: 192 bytes need 4 * 64 + 1 = 257.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

// jansson's own account of a reply, as the failure lines print it.
std::string parser_record(const std::string& text) {
  json_error_t error;
  json_t* root = json_loads(text.c_str(), 0, &error);
  // root is null when the text does not parse, which json_decref accepts.
  json_decref(root);
  return std::to_string(error.line) + ": " + error.text;
}

// The line carries the password's full length, even where fewer bytes are sent: 300 for a password
// of 300 bytes.
std::string pw_line(size_t length) {
  return "verify_user_account: pw len: " + std::to_string(length) + "\n";
}

struct Result {
  int status;
  std::string log;
};

// GoogleTest builds a new fixture for each test, so each one has its own folder and its own
// service.
class BusRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The functions under test take no folder, so the environment names it. The last argument
    // replaces the value that an earlier test left.
    setenv("CORBEL_BUS_DIR", dir_.path().c_str(), 1);
    bus_fault::objects_created = bus_fault::objects_freed = 0;
  }

  void TearDown() override {
    // Cleared here as well as in the tests, because a test that stops at a failed ASSERT skips its
    // own clean-up while TearDown still runs.
    bus_fault::fail_create = bus_fault::fail_write = false;
    EXPECT_EQ(bus_fault::objects_created, bus_fault::objects_freed) << "bus objects not freed";
  }

  // Returns void because ASSERT_TRUE leaves the function by a plain return.
  void start_service(const std::string& mode = "answer") { ASSERT_TRUE(service_.start(mode)); }

  std::string reply_path() const { return service_.reply_path(); }
  void set_reply(const std::string& text) { service_.set_reply(text); }

  Result verify(const std::string& user, const std::string& password) {
    nm_test::StderrCapture capture;
    int status = verify_user_account(user.c_str(), password.c_str());
    return {status, capture.take()};
  }

  Result call(const char* method, const std::string& request, int timeout = 60, int flags = -1) {
    nm_test::StderrCapture capture;
    int status = corbel_call(kService, method, request.c_str(), timeout, flags);
    return {status, capture.take()};
  }

  // The request part of the last call the service received.
  std::string received(const std::string& method) {
    // The recorded call is the method, a line feed and the request: "InsertLog\n{}" gives "{}"
    // from position 10. When no call was recorded the check fails and the result is "", without
    // substr being asked for a position past the end.
    std::string text = service_.last_call();
    EXPECT_EQ(text.substr(0, method.size() + 1), method + "\n");
    return text.size() > method.size() ? text.substr(method.size() + 1) : "";
  }

  // Must stay declared before service_, which is built from its path. Destruction runs the other
  // way round, so the service goes before its folder does.
  nm_test::TempDir dir_;
  nm_test::BusPeer service_{dir_.path(), kService};
};

TEST_F(BusRequest, EscapesUserNamesAndKeepsOneObject) {
  start_service();
  set_reply("{\"error\":0}");
  struct Case {
    std::string name;
    std::string member;  // as the request must carry it
  };
  const Case cases[] = {
      {"alice", "alice"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\"\\\"", "\\\"\\\\\\\""},
      {"tab\there", "tab\\there"},
      {"line\nfeed\r", "line\\nfeed\\r"},
      {"\b\f", "\\b\\f"},
      {"ctl\x01\x1f", "ctl\\u0001\\u001f"},
      {"sol/idus\x7f", "sol/idus\x7f"},
      {"h\xc3\xa9", "h\xc3\xa9"},
      {"\xff\x80", "\xff\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Result r = verify(c.name, "pw");
    EXPECT_EQ(r.status, 0) << c.member;
    EXPECT_EQ(r.log, pw_line(2));
    std::string request = received("VerifyUserAcct");
    EXPECT_EQ(request, "{\"user_name\":\"" + c.member + "\",\"pw\":\"cHc=\",\"capability\":1}");
    // jansson takes UTF-8 only; the name with bytes that are not is still
    // sent unchanged, as the comparison above shows.
    if (c.name.find('\xff') != std::string::npos) {
      continue;
    }
    json_error_t error;
    json_t* root = json_loads(request.c_str(), 0, &error);
    ASSERT_TRUE(json_is_object(root)) << request << ": " << error.text;
    json_t* name = json_object_get(root, "user_name");
    ASSERT_TRUE(json_is_string(name));
    // Parsing must give back the original name, so the escapes are undone exactly.
    EXPECT_EQ(std::string(json_string_value(name), json_string_length(name)), c.name);
    // Exactly three members: a quote inside a name does not end the string and let the rest of the
    // name add members.
    EXPECT_EQ(json_object_size(root), 3u);
    json_decref(root);
  }
}

TEST_F(BusRequest, SendsAtMost192PasswordBytes) {
  start_service();
  set_reply("{\"error\":0}");
  struct Case {
    size_t length;
    size_t base64_length;
  };
  // 189 bytes are 63 full groups, so 252 characters. 190 and 191 start a 64th group, padded to
  // 256. From 193 on the cut at 192 keeps the length at 256.
  const Case cases[] = {{0, 0},     {1, 4},     {189, 252}, {190, 256},
                        {191, 256}, {192, 256}, {193, 256}, {300, 256}};
  for (const Case& c : cases) {
    std::string password;
    for (size_t i = 0; i < c.length; ++i) {
      // Values run from 1 to 255, since a zero byte would end the C string early. 53 shares no
      // factor with 255, so 255 bytes in a row all differ.
      password.push_back(static_cast<char>(1 + (i * 53) % 255));  // every byte but 0
    }
    Result r = verify("u", password);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.log, pw_line(c.length));
    std::string pw = openssl_encode(password.substr(0, 192));
    EXPECT_EQ(pw.size(), c.base64_length);
    EXPECT_EQ(received("VerifyUserAcct"),
              "{\"user_name\":\"u\",\"pw\":\"" + pw + "\",\"capability\":1}")
        << "password of " << c.length << " bytes";
  }
}

TEST_F(BusRequest, CutsTheRequestAt1023Characters) {
  start_service();
  set_reply("{\"error\":0}");
  const std::string head = "{\"user_name\":\"";
  struct Case {
    std::string name;
    std::string escaped;
  };
  // The head takes 14 characters. With 1008 more the backslash is character 1023 and the quote it
  // escapes is lost. With 990 the request ends just after the whole Base64 value, at the quote
  // that opens "capability".
  const Case cases[] = {
      {std::string(1100, 'x'), std::string(1100, 'x')},
      // The cut falls inside an escape and inside the "pw" member.
      {std::string(1008, 'y') + "\"", std::string(1008, 'y') + "\\\""},
      {std::string(990, 'z'), std::string(990, 'z')},
  };
  for (const Case& c : cases) {
    Result r = verify(c.name, "secret");
    // The peer gives its set reply whatever it receives, so a request that was cut still ends in
    // status 0.
    EXPECT_EQ(r.status, 0);
    std::string full = head + c.escaped + "\",\"pw\":\"c2VjcmV0\",\"capability\":1}";
    ASSERT_GT(full.size(), 1023u);
    EXPECT_EQ(received("VerifyUserAcct"), full.substr(0, 1023));
  }
}

TEST_F(BusRequest, CorbelCallSendsTheRequestUnchanged) {
  start_service();
  set_reply("{\"error\":0}");
  // corbel_call neither parses nor shortens: an empty text, one that is not JSON and one far
  // beyond 1023 characters arrive byte for byte.
  const std::string requests[] = {"{\"log_type\":1}", "", "not json\nat all \xff\x01",
                                  std::string(5000, 'r')};
  for (const std::string& request : requests) {
    Result r = call("InsertLog", request);
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(received("InsertLog"), request);
  }
}

TEST_F(BusRequest, StatusOfEveryKindOfReply) {
  start_service();
  // A refusal's line shows the reply printed anew with an indent of four, not the bytes as they
  // came.
  const std::string refused7 = "{\n    \"error\": 7\n}";
  struct Case {
    std::string reply;
    int verify_status;
    int call_status;
    std::string line;  // after the operation's name and ": "; empty for none
  };
  // A nonzero error gives -2011 from verify_user_account but -1 from corbel_call. 1099511627776 is
  // 2 to the 40th, whose low 32 bits are all zero: cut to an int it would pass for success.
  // Replies that parse but have the wrong shape show the record "-1: " without a message, while
  // those that jansson rejects show its line and text. Only the empty reply gets different codes
  // for a malformed answer, -2 and -15.
  const Case cases[] = {
      {"{\"error\":0}", 0, 0, ""},
      {"{\"error\":0,\"who\":\"x\",\"more\":[1,2]}", 0, 0, ""},
      {" {\"more\":{}, \"error\" : 0}\n", 0, 0, ""},
      {"{\"error\":7}", -2011, -1, "DEZUVERIva.%s failed " + refused7 + "\n"},
      {"{\"error\":-1,\"why\":\"no\"}", -2011, -1,
       "DEZUVERIva.%s failed {\n    \"error\": -1,\n    \"why\": \"no\"\n}\n"},
      {"{\"error\":1099511627776}", -2011, -1,
       "DEZUVERIva.%s failed {\n    \"error\": 1099511627776\n}\n"},
      {"{\"error\":\"0\"}", -2, -2, "val isn't an integer. -1: \n"},
      {"{\"error\":0.0}", -2, -2, "val isn't an integer. -1: \n"},
      {"{\"error\":null}", -2, -2, "val isn't an integer. -1: \n"},
      {"{\"error\":false}", -2, -2, "val isn't an integer. -1: \n"},
      {"{\"Error\":0}", -2, -2, "val isn't an integer. -1: \n"},
      {"{}", -2, -2, "val isn't an integer. -1: \n"},
      {"[0]", -2, -2, "root isn't an object. -1: \n"},
      {"0", -2, -2, "root isn't an object. " + parser_record("0") + "\n"},
      {"not json", -2, -2, "root isn't an object. " + parser_record("not json") + "\n"},
      {"{\"error\":0", -2, -2, "root isn't an object. " + parser_record("{\"error\":0") + "\n"},
      {"{\"error\":0}\n{}", -2, -2,
       "root isn't an object. " + parser_record("{\"error\":0}\n{}") + "\n"},
      {"", -2, -15, "root isn't an object. " + parser_record("") + "\n"},
  };
  for (const Case& c : cases) {
    set_reply(c.reply);
    Result v = verify("alice", "secret");
    EXPECT_EQ(v.status, c.verify_status) << c.reply;
    std::string line = c.line;
    // The %s stands for the method, which differs between the two calls made for each reply. Lines
    // without it serve both as they are.
    size_t method_at = line.find("%s");
    std::string verify_line = line;
    if (method_at != std::string::npos) {
      verify_line.replace(method_at, 2, "VerifyUserAcct");
      line.replace(method_at, 2, "InsertLog");
    }
    EXPECT_EQ(v.log, pw_line(6) + (c.line.empty() ? "" : "verify_user_account: " + verify_line))
        << c.reply;

    Result k = call("InsertLog", "{}");
    EXPECT_EQ(k.status, c.call_status) << c.reply;
    // An empty reply ends corbel_call before the parser, without a line.
    std::string call_line = c.line.empty() || c.call_status == -15 ? "" : "corbel_call: " + line;
    EXPECT_EQ(k.log, call_line) << c.reply;
  }
}

// The reply is judged on all of its bytes: a zero byte anywhere makes it a
// reply that does not parse, whatever comes before it, and the failure line
// tells where the byte is.
TEST_F(BusRequest, ReplyHoldingAZeroByteIsMalformed) {
  start_service();
  using namespace std::string_literals;
  struct Case {
    std::string reply;
    std::string record;  // the error record as the line shows it
  };
  const Case cases[] = {
      {"{\"error\":0}\0"s, "1: zero byte at offset 11"},
      {"{\"error\":0}\0{\"error\":7}"s, "1: zero byte at offset 11"},
      {"{\"error\":0}\0garbage"s, "1: zero byte at offset 11"},
      {"{\"error\":0}\n \0\n"s, "2: zero byte at offset 13"},
      {"\0{\"error\":0}"s, "1: zero byte at offset 0"},
      {"{\"error\":0\0}"s, "1: zero byte at offset 10"},
      {"{\n\"error\":0,\n\"who\":\"a\0b\"}"s, "3: zero byte at offset 21"},
      {"{\"error\":7}\0"s, "1: zero byte at offset 11"},
      {"\0"s, "1: zero byte at offset 0"},
  };
  for (const Case& c : cases) {
    const std::string shown = testing::PrintToString(c.reply);
    set_reply(c.reply);
    // Makes sure that the zero byte reached the reply file, so the statuses below are about the
    // whole reply.
    ASSERT_EQ(read_file(reply_path()), c.reply);
    Result v = verify("alice", "secret");
    EXPECT_EQ(v.status, -2) << shown;
    EXPECT_EQ(v.log, pw_line(6) + "verify_user_account: root isn't an object. " + c.record + "\n")
        << shown;
    Result k = call("InsertLog", "{}");
    EXPECT_EQ(k.status, -2) << shown;
    EXPECT_EQ(k.log, "corbel_call: root isn't an object. " + c.record + "\n") << shown;
  }
}

// The failed-login record's send reads its reply the same way.
TEST_F(BusRequest, FailedLoginSendRefusesAReplyHoldingAZeroByte) {
  start_service();
  const std::string record = "{\"log_type\":1,\"user_name\":\"mallory\"}";
  const std::string sending = "add_server_connection_log: sending msg " + record + "\n";
  struct Case {
    std::string reply;
    int status;
    std::string line;
  };
  // The length 12 takes in the 11 characters of the object and the zero byte after them.
  const Case cases[] = {
      {"{\"error\":0}", 0, ""},
      {std::string("{\"error\":0}\0", 12), -2,
       "corbel_call: root isn't an object. 1: zero byte at offset 11\n"},
  };
  for (const Case& c : cases) {
    set_reply(c.reply);
    nm_test::StderrCapture capture;
    // corbel_call's status comes through unchanged, and its failure line follows the line that
    // announces the message.
    int status = add_server_connection_log(record.c_str());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(capture.take(), sending + c.line);
    // Holds in the refused case too: the request had arrived before the reply was judged.
    EXPECT_EQ(received("InsertLog"), record);
  }
}

// The next three tests end in the same status -13. Only the ret value in verify_user_account's
// line tells them apart: -1 without a service, -3 when it closes unanswered, -2 when the time runs
// out. corbel_call writes no line here.
TEST_F(BusRequest, NoSuchService) {
  Result v = verify("alice", "secret");
  EXPECT_EQ(v.status, -13);
  EXPECT_EQ(v.log, pw_line(6) + "verify_user_account: cb_call failed ret:-1\n");
  Result k = call("InsertLog", "{}");
  EXPECT_EQ(k.status, -13);
  EXPECT_EQ(k.log, "");
}

TEST_F(BusRequest, ServiceThatClosesUnanswered) {
  start_service("drop");
  Result v = verify("alice", "secret");
  EXPECT_EQ(v.status, -13);
  EXPECT_EQ(v.log, pw_line(6) + "verify_user_account: cb_call failed ret:-3\n");
  EXPECT_EQ(call("InsertLog", "{}").status, -13);
}

TEST_F(BusRequest, ServiceThatNeverAnswersCostsTheTimeout) {
  start_service("hang");
  auto start = std::chrono::steady_clock::now();
  Result v = verify("alice", "secret");
  double took = nm_test::seconds_since(start);
  EXPECT_EQ(v.status, -13);
  EXPECT_EQ(v.log, pw_line(6) + "verify_user_account: cb_call failed ret:-2\n");
  // verify_user_account takes no timeout from its caller, so this measures its own, about five
  // seconds. The upper bounds are wide to allow for a busy machine.
  EXPECT_GE(took, 4.9);
  EXPECT_LT(took, 30.0);

  start = std::chrono::steady_clock::now();
  // A timeout of 1 must cost about one second, which shows the unit and that the argument is
  // heeded.
  Result k = call("InsertLog", "{}", 1, -1);
  took = nm_test::seconds_since(start);
  EXPECT_EQ(k.status, -13);
  EXPECT_EQ(k.log, "");
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 20.0);
}

TEST_F(BusRequest, BusRefusesFlagsAndNamesItDoesNotKnow) {
  start_service();
  set_reply("{\"error\":0}");
  EXPECT_EQ(call("InsertLog", "{}", 60, 0).status, 0);
  EXPECT_EQ(call("InsertLog", "{}", 60, 3).status, -13);
  // A line feed is also what parts the method from the request in the service's record of a call.
  EXPECT_EQ(call("Insert\nLog", "{}").status, -13);
  EXPECT_EQ(call("", "{}").status, -13);
  // call() has its service name fixed, so the cases with another or none go to corbel_call
  // directly, under one capture for all three.
  nm_test::StderrCapture capture;
  EXPECT_EQ(corbel_call("../DEZUVERIva", "InsertLog", "{}", 60, -1), -13);
  EXPECT_EQ(corbel_call(nullptr, "InsertLog", "{}", 60, -1), -13);
  EXPECT_EQ(corbel_call(kService, nullptr, "{}", 60, -1), -13);
  EXPECT_EQ(capture.take(), "");
}

TEST_F(BusRequest, RequestTooLargeForTheBusIsAFailedWrite) {
  start_service();
  set_reply("{\"error\":0}");
  // One byte over 1 MiB. The write is what fails, hence -16 and not the -13 of a failed call.
  Result k = call("InsertLog", std::string(1024 * 1024 + 1, 'x'));
  EXPECT_EQ(k.status, -16);
  EXPECT_EQ(k.log, "");
  EXPECT_EQ(service_.last_call(), "") << "nothing may reach the service";
  nm_test::StderrCapture capture;
  // Called directly because a null request cannot be passed as a std::string. It counts as a
  // failed write too.
  EXPECT_EQ(corbel_call(kService, "InsertLog", nullptr, 60, -1), -16);
  EXPECT_EQ(capture.take(), "");
}

TEST_F(BusRequest, FailuresOfTheBusLibrary) {
  start_service();
  set_reply("{\"error\":0}");
  bus_fault::fail_create = true;
  Result v = verify("alice", "secret");
  EXPECT_EQ(v.status, -14);
  // No password length line comes first: the object is created before that line is written.
  EXPECT_EQ(v.log, "verify_user_account: cb_io_create failed\n");
  Result k = call("InsertLog", "{}");
  EXPECT_EQ(k.status, -14);
  EXPECT_EQ(k.log, "");
  bus_fault::fail_create = false;

  bus_fault::fail_write = true;
  v = verify("alice", "secret");
  EXPECT_EQ(v.status, -16);
  EXPECT_EQ(v.log, pw_line(6) + "verify_user_account: cb_io_write failed\n");
  k = call("InsertLog", "{}");
  EXPECT_EQ(k.status, -16);
  EXPECT_EQ(k.log, "");
  EXPECT_EQ(service_.last_call(), "") << "nothing may reach the service";
  // The two calls with the failing write each made an object. The two refused creations made none
  // and are not counted, so TearDown's balance still holds.
  EXPECT_EQ(bus_fault::objects_created, 2);
}

// Every path that composed a request wipes the Base64 buffer and the
// request buffer, and the bus object wipes its copy when it is freed.
TEST_F(BusRequest, SecretsAreWipedOnEveryPath) {
  // A text distinctive enough that finding it, or its Base64 form, in a log or a wiped buffer can
  // only come from this request.
  const std::string password = "Pass-Marker-0123456789";
  const std::string base64 = openssl_encode(password);
  struct Case {
    const char* what;
    std::string reply;  // "" with mode "none": no service
    bool service;
    bool fail_write;
    int status;
  };
  const Case cases[] = {
      {"accepted", "{\"error\":0}", true, false, 0},
      {"refused", "{\"error\":7}", true, false, -2011},
      {"bad reply", "[]", true, false, -2},
      {"empty reply", "", true, false, -2},
      {"no service", "", false, false, -13},
      {"write failed", "{\"error\":0}", true, true, -16},
  };
  start_service();
  for (const Case& c : cases) {
    set_reply(c.reply);
    std::string socket = service_.socket();
    std::string hidden = socket + ".away";
    if (!c.service) {
      // With its socket renamed the running service cannot be found, which stands for no service
      // at all. The name is put back after the call so that the next case reaches it.
      ASSERT_EQ(rename(socket.c_str(), hidden.c_str()), 0);
    }
    bus_fault::fail_write = c.fail_write;
    // The list grows with each explicit_bzero in the process, so it is emptied to leave only the
    // wipes of this call.
    bus_fault::wipes.clear();
    Result r = verify("alice", password);
    bus_fault::fail_write = false;
    if (!c.service) {
      ASSERT_EQ(rename(hidden.c_str(), socket.c_str()), 0);
    }
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.log.find(base64), std::string::npos) << c.what;
    EXPECT_EQ(r.log.find(password), std::string::npos) << c.what;
    // The buffers are told apart by size: 257 is 256 Base64 characters and a zero byte, 1024 the
    // request of at most 1023 and its zero byte. A wipe of another size that held the password's
    // Base64 is the bus object's copy.
    bool base64_buffer = false, request_buffer = false, bus_copy = false;
    for (const bus_fault::Wipe& w : bus_fault::wipes) {
      bool holds = w.before.find(base64) != std::string::npos;
      base64_buffer |= holds && w.size == 257;
      request_buffer |= holds && w.size == 1024;
      bus_copy |= holds && w.size != 257 && w.size != 1024;
    }
    EXPECT_TRUE(base64_buffer) << c.what;
    EXPECT_TRUE(request_buffer) << c.what;
    // The injected failure returns before the library's cb_io_write runs, so the object never
    // received the request and has no copy to wipe.
    EXPECT_EQ(bus_copy, !c.fail_write) << c.what;
  }
}

TEST_F(BusRequest, DoLogWritesExactlyItsText) {
  nm_test::StderrCapture capture;
  do_log("%s: %d:%s", "f", -7, "");
  do_log("no line end");
  do_log("%c\n", 'z');
  // do_log adds neither a prefix nor a line feed, so the second and third texts run together.
  EXPECT_EQ(capture.take(), "f: -7:no line endz\n");
}

}  // namespace
