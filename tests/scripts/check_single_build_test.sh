#!/bin/sh
# scripts/check-single-build: small trees, each with the report it must give
# (none for the forms the tree keeps), and the tree itself.
# Usage: check_single_build_test.sh SOURCE_DIR WORK_DIR
set -u
top=$1
tool=$top/scripts/check-single-build
work=$2
. "$(dirname "$0")/script-test.sh"

# tree NAME FILE=TEXT...: a git work tree of those files (TEXT with \n).
tree() {
  dir=$work/$1
  shift
  mkdir -p "$dir"
  git -C "$dir" init -q
  for file in "$@"; do
    mkdir -p "$dir/$(dirname "${file%%=*}")"
    printf '%b\n' "${file#*=}" >"$dir/${file%%=*}"
  done
}

# expect NAME "LINE|..." : the checker's report on the tree NAME is exactly
# the lines given (empty: no report, status 0).
expect() {
  report=$("$tool" "$work/$1" | tr '\n' '|')
  status=$("$tool" "$work/$1" >/dev/null; echo $?)
  expect_report "$1" "$2" "$report" "$status"
}

part='vpnauth/CMakeLists.txt=# base64.cc in a comment counts for nothing\nadd_library(core STATIC base64.cc\n  tavio.cc)'
tree kept "$part" 'vpnauth/base64.cc=' 'vpnauth/tavio.cc=' \
  'tests/CMakeLists.txt=add_executable(t t.cc)\ntarget_link_libraries(t PRIVATE core)' \
  'tests/t.cc=#include "base64.h"' 'platform/utils/elpp.cc=#include "easylogging++.cc"' \
  'platform/utils/CMakeLists.txt=add_library(u OBJECT elpp.cc)'
expect kept ""

tree listed_again "$part" 'vpnauth/base64.cc=' 'vpnauth/tavio.cc=' \
  'tests/CMakeLists.txt=set(dir ${PROJECT_SOURCE_DIR}/vpnauth)\nadd_executable(t t.cc ${dir}/base64.cc)' \
  'vpnauth/tools/CMakeLists.txt=add_executable(b b.cc ../tavio.cc)' \
  'bench/CMakeLists.txt=add_executable(c c.cc ${CMAKE_CURRENT_SOURCE_DIR}/../vpnauth/tavio.cc)'
expect listed_again "vpnauth/base64.cc: named 2 times, by tests/CMakeLists.txt vpnauth/CMakeLists.txt |vpnauth/tavio.cc: named 3 times, by bench/CMakeLists.txt vpnauth/CMakeLists.txt vpnauth/tools/CMakeLists.txt "

tree included "$part" 'vpnauth/base64.cc=' 'vpnauth/tavio.cc=' \
  'tests/fuzz.cc=#include <cstdint>\n  #  include "tavio.cc"'
expect included "tests/fuzz.cc:2: includes the product source tavio.cc"

tree unbuilt "$part" 'vpnauth/base64.cc=' 'vpnauth/tavio.cc=' 'client/main.cc='
expect unbuilt "client/main.cc: named by no CMake file"

# The tree as it stands.
report=$("$tool" "$top") || fail "the tree: $report"

finish check_single_build
