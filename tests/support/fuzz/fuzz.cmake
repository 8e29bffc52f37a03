# libFuzzer targets, each beside the part it fuzzes, in that part's fuzz/
# folder with its seeds in fuzz/corpus/<name>/. With -DNM_FUZZ=ON (clang) each
# target runs as one CTest test labelled "fuzz" for NM_FUZZ_SECONDS; any
# finding fails the test and leaves the input under fuzz-artifacts/ in the
# build folder. Every other build (gcc, the sanitizer build, the cross builds)
# links each target with replay_main.cc instead, and the test
# fuzz_replay.<name> runs it once on every seed.
#
# nm_add_fuzzer(NAME SOURCES src... [LIBRARIES lib...] [DEFINITIONS def...]
#               [INCLUDES dir...] [ARGS fuzzer-flag...])
# Its sources may include fuzz_check.h; NM_FUZZ_DICTS names the folder of the
# shared dictionaries.
set(NM_FUZZ_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR})
set(NM_FUZZ_DICTS ${CMAKE_CURRENT_LIST_DIR})
if(NOT NM_FUZZ)
  function(nm_add_fuzzer name)
    cmake_parse_arguments(arg "" "" "SOURCES;LIBRARIES;DEFINITIONS;INCLUDES;ARGS" ${ARGN})
    add_executable(fuzz_${name} ${arg_SOURCES} ${NM_FUZZ_SUPPORT_DIR}/replay_main.cc)
    target_link_libraries(fuzz_${name} PRIVATE ${arg_LIBRARIES})
    target_compile_definitions(fuzz_${name} PRIVATE ${arg_DEFINITIONS})
    target_include_directories(fuzz_${name} PRIVATE ${NM_FUZZ_SUPPORT_DIR} ${arg_INCLUDES})
    add_test(NAME fuzz_replay.${name}
             COMMAND fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endfunction()
else()
  set(NM_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz target runs in the test suite")
  set(NM_FUZZ_ARTIFACTS ${PROJECT_BINARY_DIR}/fuzz-artifacts)
  file(MAKE_DIRECTORY ${NM_FUZZ_ARTIFACTS})
  # The fuzzing build builds only this target: the fuzz targets and what they use.
  add_custom_target(fuzzers)

  # What the code under test prints is discarded (-close_fd_mask=3); the
  # fuzzer's and the sanitizers' reports still show.
  function(nm_add_fuzzer name)
    cmake_parse_arguments(arg "" "" "SOURCES;LIBRARIES;DEFINITIONS;INCLUDES;ARGS" ${ARGN})
    add_executable(fuzz_${name} ${arg_SOURCES})
    add_dependencies(fuzzers fuzz_${name})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${arg_LIBRARIES})
    target_compile_definitions(fuzz_${name} PRIVATE ${arg_DEFINITIONS})
    target_include_directories(fuzz_${name} PRIVATE ${NM_FUZZ_SUPPORT_DIR} ${arg_INCLUDES})
    # The seeds stay untouched: libFuzzer adds what it finds to the first
    # folder it is given, a working copy in the build folder.
    set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus-${name})
    add_test(NAME fuzz.${name}
             COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                     $<TARGET_FILE:fuzz_${name}> -max_total_time=${NM_FUZZ_SECONDS}
                     -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=3
                     ${arg_ARGS}
                     -artifact_prefix=${NM_FUZZ_ARTIFACTS}/${name}-
                     ${work} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    add_test(NAME fuzz.${name}.prepare COMMAND ${CMAKE_COMMAND} -E make_directory ${work})
    set_tests_properties(fuzz.${name}.prepare PROPERTIES FIXTURES_SETUP fuzz_${name} LABELS fuzz)
    set_tests_properties(fuzz.${name} PROPERTIES FIXTURES_REQUIRED fuzz_${name} LABELS fuzz
                         TIMEOUT 600)
  endfunction()
endif()
