// JSON text and string splitting.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nm_utils.h"

std::string json_fast_write(Json::Value value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // Comments that a reader kept from its input are no part of the value; a
  // "//" comment would even swallow the rest of the compact text.
  builder["commentStyle"] = "None";
  return Json::writeString(builder, value);
}

// Appends every piece between delimiters, empty ones included; returns their
// number.
int split_into_vector(std::string const& text, char delimiter, std::vector<std::string>& parts) {
  int count = 0;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type end = text.find(delimiter, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    ++count;
    if (end == std::string::npos) {
      return count;
    }
    start = end + 1;
  }
}
