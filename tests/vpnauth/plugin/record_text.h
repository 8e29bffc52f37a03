// Failed-login records, and the calls that a service never answering kept,
// as the tests read them.
#ifndef TESTS_PLUGIN_RECORD_TEXT_H
#define TESTS_PLUGIN_RECORD_TEXT_H

#include <string>

namespace plugin_test {

// The record that the plug-in writes for these values, timestamp given.
std::string expected_record(const std::string& user_json, int protocol,
                            const std::string& timestamp, const std::string& source_json);

// The digits of the record's "timestamp" member; "" when it has none.
std::string timestamp_of(const std::string& record);

// The calls that unix_peer in its "hang" mode kept in capture_dir (its
// --keep folder), in order, each followed by a line feed.
std::string captured_calls(const std::string& capture_dir);

}  // namespace plugin_test

#endif
