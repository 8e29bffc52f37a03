// The records that kestrad_cli and wrapper write, read back from a log.
#ifndef NM_TESTS_SUPPORT_LOG_RECORDS_H
#define NM_TESTS_SUPPORT_LOG_RECORDS_H

#include <string>
#include <vector>

namespace nm_test {

// One line of a log, where LINE is the site's line, a positive number:
//   2026-12-21 10:00:00,123 DEBUG [kestrad_cli:LINE int main(int, char**)] Enter
struct LogRecord {
  std::string level, file;
  int line = 0;
  std::string function, message;
};

// False when the line is not of that form.
bool parse_log_record(const std::string& line, LogRecord& record);

// Every line of text; one that is not a record gives the level "UNPARSED"
// and the whole line as its message, so that a comparison shows it.
std::vector<LogRecord> parse_log_records(const std::string& text);

}  // namespace nm_test

#endif
