// What 200 PAP logins through real pppd in user-mode Linux left behind
// (pap-logins.sh): each answered as the reference service decided, and each
// refusal recorded once.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "record_text.h"

namespace {

const int kLogins = 200;
const std::string kDir = std::string(UML_RESULTS) + "/pap_logins";

// The user of login n, as pap-logins.sh chooses it.
std::string user_of(int n) {
  if (n % 4 == 0) return "bob";
  if (n % 10 == 5) return "carol";
  return "alice";
}

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(PppdLoad, EveryLoginIsAnsweredAsTheServiceDecides) {
  int accepted = 0;
  for (int n = 1; n <= kLogins; ++n) {
    SCOPED_TRACE("login " + std::to_string(n));
    const std::string log = plugin_test::read_file(kDir + "/" + std::to_string(n) + "/server.log");
    const std::string user = user_of(n);
    ASSERT_TRUE(holds(log, "Plugin initialized.\n")) << log;
    EXPECT_TRUE(holds(log, "Connection terminated.")) << log;
    // No line end looked for: pppd writes it apart, so the record child's
    // own line on the same standard error may come in between.
    const bool succeeded = holds(log, "PAP peer authentication succeeded for " + user);
    const bool failed = holds(log, "PAP peer authentication failed for " + user);
    EXPECT_NE(succeeded, failed) << log;
    EXPECT_EQ(succeeded, user == "alice") << log;
    EXPECT_EQ(holds(log, "add_server_connection_log: sending msg "), user != "alice") << log;
    accepted += succeeded;
  }
  EXPECT_EQ(accepted, 130);
}

TEST(PppdLoad, EveryRefusalIsRecordedOnceAndNothingIsLeftRunning) {
  std::map<std::string, int> expected;
  for (int n = 1; n <= kLogins; ++n)
    if (user_of(n) != "alice") ++expected[user_of(n)];

  std::map<std::string, int> recorded;
  for (const std::string& record : plugin_test::read_lines(kDir + "/records")) {
    const std::string timestamp = plugin_test::timestamp_of(record);
    ASSERT_FALSE(timestamp.empty()) << record;
    bool known = false;
    for (const auto& user : expected) {
      if (record ==
          plugin_test::expected_record("\"" + user.first + "\"", 1, timestamp, "\"10.0.0.7\"")) {
        ++recorded[user.first];
        known = true;
      }
    }
    EXPECT_TRUE(known) << record;
  }
  EXPECT_EQ(recorded, expected);
  EXPECT_EQ(plugin_test::read_file(kDir + "/leftovers"), "");
}

}  // namespace
