// Files and failed-login records as the tests read them.
#ifndef TESTS_PLUGIN_RECORD_TEXT_H
#define TESTS_PLUGIN_RECORD_TEXT_H

#include <string>
#include <vector>

namespace plugin_test {

// The file's bytes; "" when it cannot be read.
std::string read_file(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);

// The record that the plug-in writes for these values, timestamp given.
std::string expected_record(const std::string& user_json, int protocol,
                            const std::string& timestamp, const std::string& source_json);

// The digits of the record's "timestamp" member; "" when it has none.
std::string timestamp_of(const std::string& record);

}  // namespace plugin_test

#endif
