#!/bin/sh
# Real pppd, given the plug-in by its path with "dryrun" (it reads its
# options, loads the plug-in and stops): this build's plug-in loads into the
# pppd it was built for without pppd's warning of a plug-in that names no
# version; and OTHER, a plug-in built for another pppd, is refused with
# pppd's message and its option-error status 2, never by a signal.
#
#   check-pppd-version.sh PLUGIN [OTHER]
set -eu
plugin=$1
other=${2:-}

[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: pppd loads a plug-in by its path for root only" && exit 77; }
command -v pppd >/dev/null || { echo "SKIPPED: no pppd (scripts/install-deps installs it)" && exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
this=$(pppd --version 2>&1 | sed -n 's/^pppd version \([0-9.]*\).*/\1/p')
fail=0
failed() {
  echo "FAILED: $*"
  fail=1
}

# Runs pppd with the plug-in at $1; its output in $work/pppd.log, its status
# in $status.
run_pppd() {
  status=0
  timeout 20 pppd notty dryrun nodetach logfd 2 plugin "$1" tavio_type L2TP_SERVER \
    </dev/null >"$work/pppd.log" 2>&1 || status=$?
}

run_pppd "$plugin"
[ "$status" -lt 124 ] || failed "pppd $this with $plugin ended with status $status"
grep -qxF "Plugin $plugin loaded." "$work/pppd.log" ||
  failed "pppd $this did not load $plugin: $(cat "$work/pppd.log")"
if grep -q "has no version information" "$work/pppd.log"; then
  failed "$plugin names no pppd version: $(cat "$work/pppd.log")"
fi

if [ -n "$other" ]; then
  run_pppd "$other"
  # pppd 2.5 puts its name before option errors.
  grep -q "^\(pppd: \)\{0,1\}Plugin $other is for pppd version [0-9.]*, this is $this\$" \
    "$work/pppd.log" ||
    failed "pppd $this did not refuse $other for its version: $(cat "$work/pppd.log")"
  grep -q "is for pppd version $this," "$work/pppd.log" &&
    failed "$other was built for this pppd ($this), not another one"
  [ "$status" -eq 2 ] || failed "pppd $this with $other: status $status, not 2"
fi
[ "$fail" -eq 0 ] && echo "pppd $this loads its own plug-in${other:+ and refuses one of another version}"
exit "$fail"
