// What the pppd pairs inside user-mode Linux left in their folders (see
// cases.sh): pppd's logs, the records at the reference service, the
// environment of auth-up.
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "record_text.h"

namespace {

using plugin_test::expected_record;
using plugin_test::read_file;
using plugin_test::read_lines;
using plugin_test::timestamp_of;

// Reads the files of one case's folder; the pair has already run, so nothing here starts pppd. A
// file that is missing reads as "", just like an empty one, so tests that rely on emptiness also
// ask has() whether the file is there.
class PppdCase {
 public:
  explicit PppdCase(const std::string& name) : dir_(std::string(UML_RESULTS) + "/" + name) {}

  std::string server_log() const { return read_file(dir_ + "/server.log"); }
  std::string client_log() const { return read_file(dir_ + "/client.log"); }
  std::vector<std::string> records() const { return read_lines(dir_ + "/records"); }
  std::string capture() const { return read_file(dir_ + "/capture"); }
  std::string leftovers() const { return read_file(dir_ + "/leftovers"); }
  bool has(const std::string& file) const { return access((dir_ + "/" + file).c_str(), F_OK) == 0; }
  // The leading 0 makes a missing or empty file count as 0 where stol would throw; "0" before
  // "5012" still gives 5012, as stol reads base 10.
  long elapsed_ms() const { return std::stol("0" + read_file(dir_ + "/elapsed_ms")); }
  std::string auth_up_env() const { return read_file(dir_ + "/auth-up.env"); }
  bool auth_up_saw(const std::string& line) const {
    for (const std::string& l : read_lines(dir_ + "/auth-up.env"))
      if (l == line) return true;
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
  // Both checks are needed: without the first, a missing records file would pass for one without
  // records.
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
  // The time cannot be known beforehand, so it is taken from the record itself and put into the
  // expected text; everything else must match to the byte.
  std::string timestamp = timestamp_of(records[0]);
  ASSERT_FALSE(timestamp.empty()) << records[0];
  EXPECT_EQ(records[0], expected_record(user_json, protocol, timestamp, source_json));
  // The line break after the record shows that the logged message ends where the record does.
  EXPECT_TRUE(holds(c.server_log(), "add_server_connection_log: sending msg " + records[0] + "\n"))
      << c.server_log();
}

void expect_refused(const PppdCase& c, const std::string& line) {
  expect_pair_ran(c);
  EXPECT_TRUE(holds(c.server_log(), line)) << c.server_log();
  // pppd runs auth-up only once the peer has authenticated, so its environment file must not
  // exist.
  EXPECT_FALSE(c.has("auth-up.env"));
}

TEST(Pppd, PapAccepted) {
  expect_accepted(PppdCase("pap_accepted"), "PAP peer authentication succeeded for alice");
}

TEST(Pppd, PapRefusedIsRecorded) {
  PppdCase c("pap_refused");
  expect_refused(c, "PAP peer authentication failed for alice");
  expect_one_record(c, "\"alice\"", 1, "\"10.0.0.7\"");
}

TEST(Pppd, ChapMd5Accepted) {
  PppdCase c("chap_md5_accepted");
  expect_accepted(c, "sent [CHAP Success");
  // Shows which kind of CHAP was agreed on; a success alone could come from another one.
  EXPECT_TRUE(holds(c.server_log(), "<auth chap MD5>"));
  EXPECT_TRUE(holds(c.client_log(), "CHAP authentication succeeded"));
}

TEST(Pppd, ChapMd5RefusedIsRecorded) {
  PppdCase c("chap_md5_refused");
  expect_refused(c, "Peer alice failed CHAP authentication");
  expect_one_record(c, "\"alice\"", 1, "\"10.0.0.7\"");
}

TEST(Pppd, ChapPeerWithoutSecretIsNamedAndRecorded) {
  PppdCase c("chap_without_secret");
  expect_refused(c, "No CHAP secret found for authenticating mallory\n");
  EXPECT_TRUE(holds(c.server_log(), "Peer mallory failed CHAP authentication"));
  expect_one_record(c, "\"mallory\"", 1, "\"10.0.0.7\"");
}

TEST(Pppd, MsChapV2Accepted) {
  PppdCase c("mschap_v2_accepted");
  expect_accepted(c, "sent [CHAP Success");
  EXPECT_TRUE(holds(c.server_log(), "<auth chap MS-v2>"));
  EXPECT_TRUE(holds(c.client_log(), "CHAP authentication succeeded"));
}

TEST(Pppd, PptpServerRecordsProtocol2) {
  PppdCase c("pptp_refused");
  expect_refused(c, "PAP peer authentication failed for alice");
  // The protocol number follows the type of server: 2 here, 1 in the other refused cases, and -1
  // for a type that the plug-in does not know.
  expect_one_record(c, "\"alice\"", 2, "\"203.0.113.9\"");
}

TEST(Pppd, OtherServerTypeWithoutIpparamRecordsUnknownProtocolAndNoSource) {
  PppdCase c("other_type_without_ipparam");
  expect_refused(c, "PAP peer authentication failed for alice");
  // Without ipparam the source is still a member of the record, as an empty JSON string.
  expect_one_record(c, "\"alice\"", -1, "\"\"");
}

TEST(Pppd, WithoutTavioTypeRefusedUnrecorded) {
  PppdCase c("no_tavio_type");
  expect_refused(c, "No option `tavio_type'\n");
  EXPECT_TRUE(holds(c.server_log(), "PAP peer authentication failed for alice"));
  // Not even asked: neither a verification nor a record.
  EXPECT_FALSE(holds(c.server_log(), "verify_user_account"));
  EXPECT_FALSE(holds(c.server_log(), "add_server_connection_log"));
  // The records file exists although it is empty, so the absence of a record is not due to an
  // absent file.
  EXPECT_TRUE(c.has("records"));
  EXPECT_TRUE(c.records().empty());
}

TEST(Pppd, QuotedNameStaysOneJsonObject) {
  PppdCase c("quoted_name");
  // The name is q"u\ote. pppd's log escapes the quote and the backslash, and so does JSON, hence
  // the same q\"u\\ote in both expectations.
  expect_refused(c, "PAP peer authentication failed for q\\\"u\\\\ote");
  expect_one_record(c, "\"q\\\"u\\\\ote\"", 1, "\"10.0.0.7\"");
  std::vector<std::string> records = c.records();
  // Asserted again because a failed ASSERT in expect_one_record leaves only that function, and
  // records[0] would then be read from an empty list.
  ASSERT_EQ(records.size(), 1u);
  json_error_t error;
  json_t* root = json_loads(records[0].c_str(), 0, &error);
  ASSERT_NE(root, nullptr) << error.text;
  EXPECT_TRUE(json_is_object(root));
  // Parsing gives back the bare name, so the quote neither ended the string early nor added
  // members. The looked-up value is borrowed from root, so releasing root is enough.
  EXPECT_STREQ(json_string_value(json_object_get(root, "user_name")), "q\"u\\ote");
  json_decref(root);
}

TEST(Pppd, ServiceStoppedRefusesAndPppdGoesOn) {
  PppdCase c("service_stopped");
  expect_refused(c, "PAP peer authentication failed for alice");
  // Only the start is compared, since the timestamp is unknown and no stored record exists to take
  // it from.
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
  // rfind with position 0 can match only at the start, so the verification must be the first call
  // captured.
  EXPECT_EQ(capture.rfind("VerifyUserAcct\n{\"user_name\":\"alice\",", 0), 0u) << capture;
  EXPECT_TRUE(
      holds(capture, "\nInsertLog\n{\"log_type\":1,\"user_name\":\"alice\",\"protocol\":1,"))
      << capture;
  // The record's child was still waiting for its answer, under a name of
  // its own, pppd's arguments wiped.
  EXPECT_EQ(c.leftovers().rfind("vpnauth-record ", 0), 0u) << c.leftovers();
  EXPECT_FALSE(holds(c.leftovers(), "pppd")) << c.leftovers();
}

}  // namespace
