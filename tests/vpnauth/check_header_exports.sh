#!/bin/sh
# Every function that the plug-in's installed headers declare is one of its
# exports ("T NAME" in the list): what else its code shares belongs in a
# private header. A header's declarations are what comes before each
# semicolon once comments and preprocessor lines are taken out; the name is
# the one in front of the first parenthesis.
# usage: check_header_exports.sh EXPECTED_LIST HEADER...
set -eu
expected=$1
shift
status=0
count=0
for header in "$@"; do
  text=$(perl -0777 -pe 's{/\*.*?\*/}{ }gs; s{//[^\n]*}{}g' "$header") || exit 2
  declared=$(printf '%s\n' "$text" | grep -v '^[[:space:]]*#' | tr '\n' ' ' | tr ';' '\n' |
    sed -n 's/^[^(]*[^A-Za-z0-9_(]\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p')
  for name in $declared; do
    count=$((count + 1))
    if ! grep -qx "T $name" "$expected"; then
      echo "$header declares $name, which the plug-in does not export" >&2
      status=1
    fi
  done
done
if [ "$count" -eq 0 ]; then
  echo "no declaration found in $*" >&2
  exit 1
fi
[ "$status" -eq 0 ] && echo "the installed headers declare $count functions, exports all: $*"
exit "$status"
