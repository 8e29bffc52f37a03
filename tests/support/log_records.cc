/*
 * Splits a log line into fields by looking for its separators from left to right, each search
 * starting where the last one ended. The caller's record is filled only after the last check has
 * passed, so a refused line leaves it as it was. Reading a whole text runs the same parser line by
 * line.
 */
#include "log_records.h"

#include <cctype>
#include <sstream>

namespace nm_test {

namespace {

// "YYYY-MM-DD HH:MM:SS,mmm ": digits where the pattern has 'd'.
bool has_timestamp(const std::string& line) {
  static const char pattern[] = "dddd-dd-dd dd:dd:dd,ddd ";
  if (line.size() < sizeof pattern - 1) return false;
  for (std::size_t i = 0; i + 1 < sizeof pattern; ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
  }
  return true;
}

// A source line is counted from 1.
bool is_line_number(const std::string& text) {
  // Nine digits at most, so that 999999999 still fits an int and std::stoi cannot throw. The test
  // for a leading zero refuses both "0" and "01".
  if (text.empty() || text.size() > 9 || text[0] == '0') return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool parse_log_record(const std::string& line, LogRecord& record) {
  if (!has_timestamp(line)) return false;
  // The length of the timestamp pattern with its last space; the two must change together.
  const std::size_t level_at = 24;
  std::size_t open = line.find(" [", level_at);
  if (open == std::string::npos) return false;
  std::size_t colon = line.find(':', open);
  std::size_t space = colon == std::string::npos ? colon : line.find(' ', colon);
  // The first "] " ends the function, so a later one stays in the message. A missing separator
  // carries npos down to the single test below.
  std::size_t close = space == std::string::npos ? space : line.find("] ", space);
  if (close == std::string::npos) return false;
  std::string level = line.substr(level_at, open - level_at);
  std::string number = line.substr(colon + 1, space - colon - 1);
  if ((level != "INFO" && level != "DEBUG" && level != "ERROR") || !is_line_number(number)) {
    return false;
  }
  record.level = level;
  record.file = line.substr(open + 2, colon - open - 2);
  record.line = std::stoi(number);
  record.function = line.substr(space + 1, close - space - 1);
  record.message = line.substr(close + 2);
  return true;
}

std::vector<LogRecord> parse_log_records(const std::string& text) {
  std::vector<LogRecord> records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    LogRecord record;
    if (!parse_log_record(line, record)) {
      record = LogRecord{"UNPARSED", "", 0, "", line};
    }
    records.push_back(record);
  }
  return records;
}

}  // namespace nm_test
