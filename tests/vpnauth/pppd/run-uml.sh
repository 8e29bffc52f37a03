#!/bin/sh
# Boots a user-mode Linux kernel that runs real pppd pairs with the plug-in.
#
#   run-uml.sh BUILD CONF CASES RESULTS
#
# BUILD is a build folder; its project is installed with the prefix /usr
# into RESULTS/stage, which the kernel lays over its /usr. CONF sets the
# paths the cases use (DEZUVERIVA, UNIX_PEER); CASES is the file of cases,
# run by uml-init.sh inside the kernel; each case leaves its files in
# RESULTS/<case>/. UML_TIMEOUT (seconds, default 600) and UML_MEM (default
# 256M) bound the boot. Exits 0 when every case ran, and fails loudly when the
# kernel cannot be started or does not run the cases to the end.
set -u
build=$1
conf=$2
cases=$3
results=$4
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "run-uml: FAILED: $*" >&2
  exit 1
}

command -v linux >/dev/null 2>&1 ||
  fail "no user-mode Linux kernel ('linux' of the user-mode-linux package): real pppd cannot run"
case "$build$conf$cases$results$here" in
  *[[:space:]]*) fail "the paths must not hold white space: they pass the kernel command line" ;;
esac

rm -rf "$results"
mkdir -p "$results" || fail "cannot make $results"
# RESULTS/progress: one line saying how far the run is, for the test command
# to show; the cases inside the kernel write it from then on.
echo "installing the build for the kernel" >"$results/progress"
DESTDIR="$results/stage" cmake --install "$build" --prefix /usr >"$results/install.log" 2>&1 ||
  fail "the project could not be installed (see $results/install.log)"
{
  cat "$conf"
  echo "RESULTS=$results"
  echo "CASES=$cases"
  echo "PAIRS_LIB=$here/pppd-pairs.sh"
  echo "STAGE=$results/stage"
} >"$results/conf.sh"

# The kernel's own files, under a name of this run alone.
uml_dir=$(mktemp -d "${TMPDIR:-/tmp}/uml-pppd.XXXXXX") || fail "no temporary folder"
umid=pppd-$$
echo "booting user-mode Linux" >"$results/progress"
timeout -k 10 "${UML_TIMEOUT:-600}" linux mem="${UML_MEM:-256M}" rootfstype=hostfs rootflags=/ rw \
  init="$here/uml-init.sh" con=null con0=fd:0,fd:1 uml_dir="$uml_dir" umid="$umid" \
  PPPD_CONF="$results/conf.sh" </dev/null >"$results/console.log" 2>&1
status=$?
rm -rf "$uml_dir"

if [ ! -e "$results/finished" ]; then
  tail -n 30 "$results/console.log" >&2
  [ -s "$results/prepare.log" ] && cat "$results/prepare.log" >&2
  fail "user-mode Linux did not run the pppd cases to the end (status $status; see $results/console.log)"
fi
exit 0
