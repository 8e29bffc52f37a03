// How the plug-in's fuzz targets read the JSON texts that it makes.
#ifndef TESTS_VPNAUTH_FUZZ_JSON_MEMBERS_H
#define TESTS_VPNAUTH_FUZZ_JSON_MEMBERS_H

#include <jansson.h>

#include <string>

// Bytes from 0x80 up travel unchanged and are no part of any escape; the
// parser wants UTF-8, so both sides get the same plain byte in their place.
inline std::string plain(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return text;
}

// The member is a string of exactly these bytes, zero bytes counted.
inline bool string_member_is(json_t* root, const char* key, const std::string& value) {
  json_t* member = json_object_get(root, key);
  return json_is_string(member) &&
         std::string(json_string_value(member), json_string_length(member)) == value;
}

inline bool integer_member_is(json_t* root, const char* key, json_int_t value) {
  json_t* member = json_object_get(root, key);
  return json_is_integer(member) && json_integer_value(member) == value;
}

#endif
