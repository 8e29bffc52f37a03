#!/bin/bash
# The bash completion of kestrad_cli: the command words, then the option
# members for the word given, inside the JSON object's text.
set -u
source "$1"
fail=0
# complete WORD... EXPECTED: completes the last word, compares the answers
# joined by "|".
check() {
  local expected=${@: -1}
  COMP_WORDS=("kestrad_cli" "${@:1:$#-1}")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _kestrad_cli
  local got
  got=$(IFS='|'; echo "${COMPREPLY[*]}")
  if [ "$got" != "$expected" ]; then
    echo "FAILED: kestrad_cli ${COMP_WORDS[*]:1}<TAB>: got [$got], expected [$expected]"
    fail=1
  fi
}
check "" "add|delete|reconfig|show|help|version"
check "re" "reconfig"
check "h" "help"
check "show" "" "'{\""
check "add" "'{\"i" "'{\"id\":|'{\"ifname\":|'{\"ip4_addr\":|'{\"ip4_prefix\":"
check "show" "'{\"i" ""
check "show" "'{\"debug\":true,\"n" "'{\"debug\":true,\"no_wait\":"
check "delete" "{\"d" "'{\"debug\":"
check "help" "" ""
check "version" "'{\"" ""
check "show" "{}" "x" ""
[ "$fail" -eq 0 ] && echo "completion as documented"
exit "$fail"
