# The "ipparam" walk over the own command line, and the record it goes into.
set(vpnauth_dir ${PROJECT_SOURCE_DIR}/vpnauth)
nm_add_fuzzer(ipparam
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ipparam.cc ${CMAKE_CURRENT_SOURCE_DIR}/served_corbel.cc
          ${vpnauth_dir}/bus_request.cc ${vpnauth_dir}/base64.cc
  INCLUDES ${vpnauth_dir} ${PROJECT_SOURCE_DIR}/platform/corbel
  LIBRARIES PkgConfig::JANSSON
  ARGS -dict=${CMAKE_CURRENT_SOURCE_DIR}/ipparam.dict)
