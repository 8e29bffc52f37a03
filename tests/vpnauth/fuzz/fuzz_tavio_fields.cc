// The VPN tool's output as the identity queries take it apart: the comma
// split that finds a field, and the copy of a result into the caller's
// buffer. Both are internal to the plug-in (tavio_tool.h).
//
// Input: one byte choosing the field, one byte the destination's size, then
// the tool's output, of which the queries read the first 2048 bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tavio_query.h"
#include "tavio_tool.h"

namespace {

using tavio::copy_result;
using tavio::find_field;
using tavio::kOutputMax;
using tavio::ToolOutput;

const char kUntouched = '\xA5';

// The non-empty runs between commas, with their offsets in the text.
struct Field {
  size_t offset;
  std::string text;
};

std::vector<Field> fields_of(const std::string& text) {
  std::vector<Field> fields;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    if (end > start) {
      fields.push_back({start, text.substr(start, end - start)});
    }
    start = end + 1;
  }
  return fields;
}

// At most size - 1 characters, zero bytes to the end, one final line feed
// dropped; a size of 0 leaves the buffer as it was.
void check_copy(const std::string& result, size_t size) {
  std::unique_ptr<char[]> dest(new char[size + 1]);
  std::memset(dest.get(), kUntouched, size + 1);
  copy_result(result.data(), result.size(), dest.get(), size);
  FUZZ_CHECK(dest[size] == kUntouched, "nothing written beyond the destination");
  if (size == 0) {
    return;
  }
  std::string expected = result.substr(0, size - 1);
  if (!expected.empty() && expected.back() == '\n') {
    expected.pop_back();
  }
  expected.resize(size, '\0');
  FUZZ_CHECK(std::string(dest.get(), size) == expected, "copied, cut, zero-filled");
}

void check_uuid_form(const char* text) {
  size_t length = std::strlen(text);
  bool expected = length == 35 && std::strcmp(text + 32, "%T?") == 0;
  FUZZ_CHECK(is_tavio_uuid(text) == (expected ? 1 : 0), "uuid form test");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_keep_report_stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  int index = data[0] % 10;
  size_t dest_size = data[1];
  ToolOutput out;
  out.length = size - 2 < kOutputMax ? size - 2 : kOutputMax;
  std::memcpy(out.text, data + 2, out.length);
  out.text[out.length] = '\0';
  std::string text = out.text;  // a zero byte ends the text

  std::vector<Field> fields = fields_of(text);
  const char* start = nullptr;
  size_t length = 0;
  bool found = find_field(out.text, index, &start, &length);
  FUZZ_CHECK(found == (static_cast<size_t>(index) < fields.size()), "field found if it exists");
  if (found) {
    const Field& field = fields[index];
    FUZZ_CHECK(start == out.text + field.offset && length == field.text.size(),
               "the field-th non-empty run between commas");
    check_copy(field.text, dest_size);
  }
  check_copy(text, dest_size);
  check_uuid_form(out.text);
  return 0;
}
