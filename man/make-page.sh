#!/bin/sh
# One manual page from its scdoc source. The source's literal blocks are
# written as they are typed; the sed script doubles their backslashes, which
# scdoc would otherwise hand to roff as escapes. The first line asks man to
# lay out tables with tbl: scdoc writes tables but not that line, and groff
# 1.23 then warns of tables that no preprocessor laid out.
#
#   make-page.sh SCDOC LITERAL-BLOCKS.SED SOURCE OUTPUT
set -eu
{
  printf '%s\n' "'\\\" t"
  sed -f "$2" "$3" | "$1"
} >"$4.new"
mv "$4.new" "$4"
