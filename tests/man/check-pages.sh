#!/bin/sh
# Renders each built manual page as man shows it, in the C and the UTF-8
# locale, and checks that every line of its literal blocks, and every command
# it shows in bold (one of our programs, systemctl, printf), reads exactly as
# its .scd source has it: what a reader pastes from the page is what the
# source says. Each page must also render without a warning of groff at 80
# columns, as lintian renders it (groff 1.23, on Debian 13, warns of lines
# it cannot adjust, such as narrow table columns, as the old tables of
# wrapper(8) and kestrad_cli(1) had; 1.22 does not).
#
#   check-pages.sh SOURCE_DIR PAGE_DIR PAGE...
#
# PAGE_DIR may hold the pages compressed, as installed (PAGE.gz).
set -eu
command -v man >/dev/null || {
  echo "SKIPPED: man is missing (scripts/install-deps installs it)"
  exit 77
}
source_dir=$1
page_dir=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/man-pages.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
failed() {
  printf 'FAILED: %s\n' "$*"
  fail=1
}

# The lines between the fences of the literal blocks, leading blanks cut.
literal_lines() {
  awk '/^[[:space:]]*```/ { literal = !literal; next }
       literal { sub(/^[[:space:]]+/, ""); if ($0 != "") print }' "$1"
}

# The bold spans outside literal blocks that start with a command name, on
# one line each: source line breaks as spaces, scdoc's escapes resolved.
bold_commands() {
  awk '/^[[:space:]]*```/ { literal = !literal; next }
       !literal { gsub(/\t/, " "); text = text " " $0 }
       END { print text }' "$1" |
    grep -oE '\*(kestrad_cli|wrapper|dezuveriva|vpnauth|pppd|systemctl|printf) ([^*\\]|\\.)*\*' |
    sed 's/^\*//; s/\*$//; s/\\\(.\)/\1/g; s/  */ /g' || true
}

for page in "$@"; do
  source="$source_dir/$page.scd"
  rendered="$page_dir/$page"
  [ -f "$rendered" ] || rendered="$rendered.gz"
  [ -f "$rendered" ] || {
    failed "no page $page in $page_dir"
    continue
  }
  literal_lines "$source" >"$work/$page.literal"
  bold_commands "$source" >"$work/$page.bold"
  [ -s "$work/$page.literal" ] || failed "$page: no literal block in $source"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$rendered" \
    2>"$work/$page.warnings" >/dev/null || failed "$page: man --warnings: $(cat "$work/$page.warnings")"
  [ ! -s "$work/$page.warnings" ] || failed "$page: groff warns at 80 columns: $(cat "$work/$page.warnings")"
  for locale in C C.UTF-8; do
    LC_ALL=$locale MANWIDTH=1000 MANPAGER=cat man --no-hyphenation --no-justification \
      -l "$rendered" 2>"$work/man.err" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//' \
      >"$work/$page.$locale" || failed "$page: man -l: $(cat "$work/man.err")"
    while IFS= read -r line; do
      grep -qxF -- "$line" "$work/$page.$locale" ||
        failed "$page ($locale) does not show the literal line: $line"
    done <"$work/$page.literal"
    tr '\n' ' ' <"$work/$page.$locale" | sed 's/  */ /g' >"$work/$page.$locale.joined"
    while IFS= read -r command; do
      grep -qF -- "$command" "$work/$page.$locale.joined" ||
        failed "$page ($locale) does not show the command: $command"
    done <"$work/$page.bold"
  done
done
[ "$fail" -eq 0 ] && echo "every page shows its literal lines and commands as written"
exit "$fail"
