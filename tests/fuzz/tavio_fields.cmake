# The identity queries' comma split of the VPN tool's output and their copy.
nm_add_fuzzer(tavio_fields
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_tavio_fields.cc
  INCLUDES ${PROJECT_SOURCE_DIR}/vpnauth
  LIBRARIES nm_posix
  DEFINITIONS TAVIOC_PATH="/nonexistent/tavioc")
