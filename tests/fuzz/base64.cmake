# The Base64 codec: decoder and size function on any text, encoder round trip.
nm_add_fuzzer(base64
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_base64.cc ${PROJECT_SOURCE_DIR}/vpnauth/base64.cc
  INCLUDES ${PROJECT_SOURCE_DIR}/vpnauth)
