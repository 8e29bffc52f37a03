// Failed-login records as the tests read them.
#ifndef TESTS_PLUGIN_RECORD_TEXT_H
#define TESTS_PLUGIN_RECORD_TEXT_H

#include <string>

#include "nm_test_support.h"

namespace plugin_test {

// Still named here by the load and deployment tests.
using nm_test::read_file;
using nm_test::read_lines;

// The record that the plug-in writes for these values, timestamp given.
std::string expected_record(const std::string& user_json, int protocol,
                            const std::string& timestamp, const std::string& source_json);

// The digits of the record's "timestamp" member; "" when it has none.
std::string timestamp_of(const std::string& record);

}  // namespace plugin_test

#endif
