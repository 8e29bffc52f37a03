// What the pppd pairs inside user-mode Linux left in their folders (see
// cases.sh): pppd's logs, the records at the reference service, the
// environment of auth-up.
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nm_test_support.h"
#include "record_text.h"

namespace {

using nm_test::read_file;
using nm_test::read_lines;
using plugin_test::captured_calls;
using plugin_test::expected_record;
using plugin_test::timestamp_of;

class PppdCase {
 public:
  explicit PppdCase(const std::string& name) : dir_(std::string(UML_RESULTS) + "/" + name) {}

  std::string server_log() const { return read_file(dir_ + "/server.log"); }
  std::string client_log() const { return read_file(dir_ + "/client.log"); }
  std::vector<std::string> records() const { return read_lines(dir_ + "/records"); }
  std::string capture() const { return captured_calls(dir_ + "/capture"); }
  std::string leftovers() const { return read_file(dir_ + "/leftovers"); }
  std::string file(const std::string& name) const { return read_file(dir_ + "/" + name); }
  std::vector<std::string> lines(const std::string& name) const {
    return read_lines(dir_ + "/" + name);
  }
  bool has(const std::string& file) const { return access((dir_ + "/" + file).c_str(), F_OK) == 0; }
  long elapsed_ms() const { return std::stol("0" + read_file(dir_ + "/elapsed_ms")); }
  std::string auth_up_env() const { return read_file(dir_ + "/auth-up.env"); }
  bool auth_up_saw(const std::string& line) const {
    for (const std::string& l : read_lines(dir_ + "/auth-up.env")) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::string dir_;
};

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// pppd loaded the plug-in and the pair ran to its end.
void expect_pair_ran(const PppdCase& c) {
  std::string log = c.server_log();
  EXPECT_TRUE(holds(log, "Plugin vpnauth.so loaded.\nPlugin initialized.\n")) << log;
  EXPECT_TRUE(holds(log, "Connection terminated.")) << log;
  EXPECT_TRUE(c.has("status"));
}

void expect_accepted(const PppdCase& c, const std::string& line) {
  expect_pair_ran(c);
  EXPECT_TRUE(holds(c.server_log(), line)) << c.server_log();
  EXPECT_TRUE(c.auth_up_saw("TAVIO_TYPE=L2TP_SERVER")) << c.auth_up_env();
  EXPECT_TRUE(c.has("records"));
  EXPECT_TRUE(c.records().empty());
  EXPECT_FALSE(holds(c.server_log(), "add_server_connection_log")) << c.server_log();
  EXPECT_EQ(c.leftovers(), "");
}

// One record, exactly as the plug-in writes it, sent and logged.
void expect_one_record(const PppdCase& c, const std::string& user_json, int protocol,
                       const std::string& source_json) {
  std::vector<std::string> records = c.records();
  ASSERT_EQ(records.size(), 1u) << c.server_log();
  std::string timestamp = timestamp_of(records[0]);
  ASSERT_FALSE(timestamp.empty()) << records[0];
  EXPECT_EQ(records[0], expected_record(user_json, protocol, timestamp, source_json));
  EXPECT_TRUE(holds(c.server_log(), "add_server_connection_log: sending msg " + records[0] + "\n"))
      << c.server_log();
}

void expect_refused(const PppdCase& c, const std::string& line) {
  expect_pair_ran(c);
  EXPECT_TRUE(holds(c.server_log(), line)) << c.server_log();
  EXPECT_FALSE(c.has("auth-up.env"));
}

// The pairs that end in an answer: what the server's log (and, for CHAP,
// the client's) says, and for a refusal the one record it left.
struct AnswerCase {
  const char* name;  // the pair's folder, see cases.sh
  bool accepted;
  std::vector<std::string> server_lines;
  std::string client_line;  // empty: not looked at
  // A refusal's record: the user name as JSON text and as it decodes.
  std::string user_json, user_name;
  int protocol;
  std::string source_json;
};

AnswerCase accepted(const char* name, std::vector<std::string> server_lines,
                    std::string client_line = "") {
  return {name, true, std::move(server_lines), std::move(client_line), "", "", 0, ""};
}

AnswerCase refused(const char* name, std::vector<std::string> server_lines, std::string user_json,
                   std::string user_name, int protocol, std::string source_json) {
  return {name,
          false,
          std::move(server_lines),
          "",
          std::move(user_json),
          std::move(user_name),
          protocol,
          std::move(source_json)};
}

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class PppdAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PppdAnswer, ServerAnswersAndRecordsARefusal) {
  const AnswerCase& want = GetParam();
  PppdCase c(want.name);
  if (want.accepted) {
    expect_accepted(c, want.server_lines[0]);
  } else {
    expect_refused(c, want.server_lines[0]);
  }
  for (const std::string& line : want.server_lines) {
    EXPECT_TRUE(holds(c.server_log(), line)) << line << "\n" << c.server_log();
  }
  if (!want.client_line.empty()) {
    EXPECT_TRUE(holds(c.client_log(), want.client_line)) << c.client_log();
  }
  if (want.accepted) return;
  expect_one_record(c, want.user_json, want.protocol, want.source_json);
  // Whatever the name holds, the record stays one JSON object.
  std::vector<std::string> records = c.records();
  ASSERT_EQ(records.size(), 1u);
  json_error_t error;
  json_t* root = json_loads(records[0].c_str(), 0, &error);
  ASSERT_NE(root, nullptr) << error.text;
  EXPECT_TRUE(json_is_object(root));
  const char* user = json_string_value(json_object_get(root, "user_name"));
  EXPECT_EQ(user != nullptr ? user : "(none)", want.user_name);
  json_decref(root);
}

INSTANTIATE_TEST_SUITE_P(
    Pppd, PppdAnswer,
    ::testing::Values(accepted("pap_accepted", {"PAP peer authentication succeeded for alice"}),
                      refused("pap_refused", {"PAP peer authentication failed for alice"},
                              "\"alice\"", "alice", 1, "\"10.0.0.7\""),
                      accepted("chap_md5_accepted", {"sent [CHAP Success", "<auth chap MD5>"},
                               "CHAP authentication succeeded"),
                      refused("chap_md5_refused", {"Peer alice failed CHAP authentication"},
                              "\"alice\"", "alice", 1, "\"10.0.0.7\""),
                      refused("chap_without_secret",
                              {"No CHAP secret found for authenticating mallory\n",
                               "Peer mallory failed CHAP authentication"},
                              "\"mallory\"", "mallory", 1, "\"10.0.0.7\""),
                      accepted("mschap_v2_accepted", {"sent [CHAP Success", "<auth chap MS-v2>"},
                               "CHAP authentication succeeded"),
                      // The PPTP server's records carry protocol 2.
                      refused("pptp_refused", {"PAP peer authentication failed for alice"},
                              "\"alice\"", "alice", 2, "\"203.0.113.9\""),
                      // Another server type and no ipparam: protocol unknown, no source.
                      refused("other_type_without_ipparam",
                              {"PAP peer authentication failed for alice"}, "\"alice\"", "alice",
                              -1, "\"\""),
                      refused("quoted_name", {"PAP peer authentication failed for q\\\"u\\\\ote"},
                              "\"q\\\"u\\\\ote\"", "q\"u\\ote", 1, "\"10.0.0.7\"")),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// Credentials beyond ASCII log in, and are recorded, as typed; pppd's own
// lines show its visible form.
INSTANTIATE_TEST_SUITE_P(
    Credentials, PppdAnswer,
    ::testing::Values(
        accepted("pap_utf8_password", {"PAP peer authentication succeeded for alice"}),
        accepted("pap_utf8_name", {"PAP peer authentication succeeded for jM-CM-<rgen"}),
        refused("pap_utf8_name_refused", {"PAP peer authentication failed for jM-CM-<rgen"},
                "\"j\xC3\xBCrgen\"", "j\xC3\xBCrgen", 1, "\"10.0.0.7\""),
        accepted("pap_caret_password", {"PAP peer authentication succeeded for alice"}),
        accepted("pap_m_dash_password", {"PAP peer authentication succeeded for alice"}),
        accepted("pap_m_dash_c_password", {"PAP peer authentication succeeded for alice"}),
        // Sent as the byte 0xE4, checked against "pM-dss".
        accepted("pap_lone_high_byte", {"PAP peer authentication succeeded for alice"})),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(Pppd, WithoutTavioTypeRefusedUnrecorded) {
  PppdCase c("no_tavio_type");
  expect_refused(c, "No option `tavio_type'\n");
  EXPECT_TRUE(holds(c.server_log(), "PAP peer authentication failed for alice"));
  // Not even asked: neither a verification nor a record.
  EXPECT_FALSE(holds(c.server_log(), "verify_user_account"));
  EXPECT_FALSE(holds(c.server_log(), "add_server_connection_log"));
  EXPECT_TRUE(c.has("records"));
  EXPECT_TRUE(c.records().empty());
}

TEST(Pppd, ServiceStoppedRefusesAndPppdGoesOn) {
  PppdCase c("service_stopped");
  expect_refused(c, "PAP peer authentication failed for alice");
  EXPECT_TRUE(holds(c.server_log(), "add_server_connection_log: sending msg {\"log_type\":1,"));
  EXPECT_FALSE(c.has("records"));
  EXPECT_EQ(c.leftovers(), "");
}

TEST(Pppd, ServiceHungRefusesWithinTheBusTimeoutAndPppdGoesOn) {
  PppdCase c("service_hung");
  expect_refused(c, "PAP peer authentication failed for alice");
  // The verification waited for the bus's 5 s; pppd did not wait for the
  // record, whose send waits up to 60 s.
  EXPECT_GE(c.elapsed_ms(), 4000);
  EXPECT_LT(c.elapsed_ms(), 30000);
  std::string capture = c.capture();
  EXPECT_EQ(capture.rfind("VerifyUserAcct\n{\"user_name\":\"alice\",", 0), 0u) << capture;
  EXPECT_TRUE(
      holds(capture, "\nInsertLog\n{\"log_type\":1,\"user_name\":\"alice\",\"protocol\":1,"))
      << capture;
  // The record's child was still waiting for its answer, under a name of
  // its own, pppd's arguments wiped.
  EXPECT_EQ(c.leftovers().rfind("vpnauth-record ", 0), 0u) << c.leftovers();
  EXPECT_FALSE(holds(c.leftovers(), "pppd")) << c.leftovers();
}

// The value of one "Sig..." line of a /proc status file.
std::string signal_mask(const std::vector<std::string>& status, const std::string& key) {
  for (const std::string& line : status) {
    if (line.rfind(key + ":\t", 0) == 0) return line.substr(key.size() + 2);
  }
  return "(no " + key + ")";
}

TEST(Pppd, RecordChildEndsOnSigtermWhileTheServiceHangs) {
  PppdCase c("record_child_terminated");
  expect_refused(c, "PAP peer authentication failed for alice");
  EXPECT_TRUE(holds(c.capture(), "\nInsertLog\n{\"log_type\":1,\"user_name\":\"alice\","))
      << c.capture();
  ASSERT_TRUE(c.has("record-child.status")) << "no record child was found";
  // None of pppd's handlers, nothing blocked; SIGPIPE (13) ignored alone.
  const std::vector<std::string> status = c.lines("record-child.status");
  const std::string shown = c.file("record-child.status");
  EXPECT_EQ(signal_mask(status, "SigCgt"), "0000000000000000") << shown;
  EXPECT_EQ(signal_mask(status, "SigBlk"), "0000000000000000") << shown;
  EXPECT_EQ(signal_mask(status, "SigIgn"), "0000000000001000") << shown;
  // Looked at for 2 s after the signal.
  EXPECT_EQ(c.file("record-child.end"), "ended\n");
  EXPECT_EQ(c.leftovers(), "");
}

}  // namespace
