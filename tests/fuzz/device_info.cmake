# The utility library's device-information lookups on a file of fuzzed bytes.
nm_add_fuzzer(device_info
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_device_info.cc
  LIBRARIES pellor-utils
  ARGS -dict=${CMAKE_CURRENT_SOURCE_DIR}/json.dict)
