# kestrad_cli from its options text to the request that it would send.
set(kestrad_cli_source ${PROJECT_SOURCE_DIR}/client/kestrad_cli.cc)
set_source_files_properties(${kestrad_cli_source} PROPERTIES
  COMPILE_DEFINITIONS main=kestrad_cli_main)
nm_add_fuzzer(kestrad_cli
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_kestrad_cli.cc ${kestrad_cli_source}
  LIBRARIES pellor-utils PkgConfig::JANSSON
  INCLUDES ${PROJECT_SOURCE_DIR}/client
  ARGS -dict=${CMAKE_CURRENT_SOURCE_DIR}/json.dict)
