#!/bin/sh
# Every function that the plug-in's installed headers declare is one of its
# exports ("T NAME" in the list): what else its code shares belongs in a
# private header. Comments are taken out by the compiler's preprocessor.
# usage: check_header_exports.sh CXX EXPECTED_LIST HEADER...
set -eu
cxx=$1
expected=$2
shift 2
status=0
for header in "$@"; do
  declared=$("$cxx" -x c++ -fpreprocessed -dD -E -P "$header" | grep -v '^[[:space:]]*#' |
    tr '\n' ' ' | tr ';' '\n' |
    sed -n 's/^[^(]*[^A-Za-z0-9_(]\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p')
  for name in $declared; do
    if ! grep -qx "T $name" "$expected"; then
      echo "$header declares $name, which the plug-in does not export" >&2
      status=1
    fi
  done
done
[ "$status" -eq 0 ] && echo "the installed headers declare exports alone: $*"
exit "$status"
