// The record parser that the client's and the supervisor's tests read logs with.
#include "log_records.h"

#include <gtest/gtest.h>

namespace {

// Ends with the space that the parser counts as part of the timestamp, so a case starts directly
// with its level.
const char kStamp[] = "2026-12-21 10:00:00,123 ";

// The function here holds spaces, colons and parentheses. It comes back whole because the line
// number ends at the first space after the first colon, and only "] " ends the function.
TEST(LogRecordParser, TakesEachFieldOfARecord) {
  nm_test::LogRecord record;
  ASSERT_TRUE(nm_test::parse_log_record(
      std::string(kStamp) +
          "DEBUG [wrapper:7 reg_child_sig_handler()::<lambda(int, siginfo_t*, void*)>] 4321 is "
          "terminated",
      record));
  EXPECT_EQ(record.level, "DEBUG");
  EXPECT_EQ(record.file, "wrapper");
  EXPECT_EQ(record.line, 7);
  EXPECT_EQ(record.function, "reg_child_sig_handler()::<lambda(int, siginfo_t*, void*)>");
  EXPECT_EQ(record.message, "4321 is terminated");
}

// A line field must be a source line: a positive number, as written.
TEST(LogRecordParser, RefusesWhatNoRecordSiteGives) {
  // The accepted rows mark the limits, one digit and nine; ten digits are refused.
  const struct {
    const char* after_stamp;
    bool record;
  } cases[] = {
      {"INFO [kestrad_cli:1 int main(int, char**)] Enter", true},
      {"ERROR [kestrad_cli:123456789 int main(int, char**)] Enter", true},
      {"INFO [kestrad_cli:0 int main(int, char**)] Enter", false},
      {"INFO [kestrad_cli:01 int main(int, char**)] Enter", false},
      {"INFO [kestrad_cli:-1 int main(int, char**)] Enter", false},
      {"INFO [kestrad_cli: int main(int, char**)] Enter", false},
      {"INFO [kestrad_cli:LINE int main(int, char**)] Enter", false},
      {"INFO [kestrad_cli:1234567890 int main(int, char**)] Enter", false},
      {"WARNING [kestrad_cli:1 int main(int, char**)] Enter", false},
      {"INFO kestrad_cli:1 int main(int, char**) Enter", false},
  };
  for (const auto& c : cases) {
    nm_test::LogRecord record;
    EXPECT_EQ(nm_test::parse_log_record(kStamp + std::string(c.after_stamp), record), c.record)
        << c.after_stamp;
  }
  // Without milliseconds, index 19 holds a space where the pattern wants a comma. The line is
  // longer than a timestamp, so the characters refuse it, not the length.
  nm_test::LogRecord record;
  EXPECT_FALSE(nm_test::parse_log_record("2026-12-21 10:00:00 INFO [kestrad_cli:1 f] m", record));
}

}  // namespace
