/*
 * Builds and reads record text by plain string work, without a JSON parser, so a comparison covers
 * the exact bytes; a timestamp read from a received record can go into the expected one.
 */
#include "record_text.h"

#include <vector>

#include "nm_test_support.h"

namespace plugin_test {

// user_json and source_json are inserted unchanged, so they must bring their own quotation marks
// and escapes.
std::string expected_record(const std::string& user_json, int protocol,
                            const std::string& timestamp, const std::string& source_json) {
  return "{\"log_type\":1,\"user_name\":" + user_json +
         ",\"protocol\":" + std::to_string(protocol) + ",\"timestamp\":" + timestamp +
         ",\"src_ip\":" + source_json + ",\"action\":-1}";
}

std::string timestamp_of(const std::string& record) {
  const std::string key = "\"timestamp\":";
  size_t at = record.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  size_t end = at;
  while (end < record.size() && record[end] >= '0' && record[end] <= '9') ++end;
  return record.substr(at, end - at);
}

std::string captured_calls(const std::string& capture_dir) {
  std::string calls;
  for (const std::string& call : nm_test::kept_requests(capture_dir)) calls += call + "\n";
  return calls;
}

}  // namespace plugin_test
