# The bus requests against a libcorbel that serves the fuzzed bytes as reply.
set(vpnauth_dir ${PROJECT_SOURCE_DIR}/vpnauth)
nm_add_fuzzer(bus_reply
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_bus_reply.cc ${CMAKE_CURRENT_SOURCE_DIR}/served_corbel.cc
          ${vpnauth_dir}/bus_request.cc ${vpnauth_dir}/base64.cc
  INCLUDES ${vpnauth_dir} ${PROJECT_SOURCE_DIR}/platform/corbel
  LIBRARIES PkgConfig::JANSSON
  ARGS -dict=${CMAKE_CURRENT_SOURCE_DIR}/json.dict)
