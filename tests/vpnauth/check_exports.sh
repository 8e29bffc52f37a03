#!/bin/sh
# Compares the dynamic symbols that a library defines with a list of
# "TYPE NAME" lines (nm's letters: T for a function); "#" lines are notes.
# usage: check_exports.sh LIBRARY EXPECTED_LIST
set -eu
lib=$1
expected=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nm -D --defined-only "$lib" | awk '{ print $2, $3 }' | sort >"$work/actual"
grep -v -e '^#' -e '^$' "$expected" | sort >"$work/expected"
if ! diff -u "$work/expected" "$work/actual" >"$work/diff"; then
  echo "exports of $lib differ from $expected (- listed, + found):" >&2
  tail -n +3 "$work/diff" >&2
  exit 1
fi
echo "exports of $lib: $(wc -l <"$work/actual"), as listed"
