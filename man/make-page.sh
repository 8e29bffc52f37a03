#!/bin/sh
# One manual page from its scdoc source, whose first line asks man to lay
# out tables with tbl: scdoc writes tables but not that line, and groff 1.23
# then warns of tables that no preprocessor laid out.
#
#   make-page.sh SCDOC SOURCE OUTPUT
set -eu
{
  printf '%s\n' "'\\\" t"
  "$1" <"$2"
} >"$3.new"
mv "$3.new" "$3"
