#!/bin/sh
# The load benchmark of the plug-in in a real VPN server: one user-mode Linux
# boot runs SESSIONS L2TP sessions at once against xl2tpd whose pppd checks
# PAP with the plug-in, and against the same server whose pppd checks PAP
# from pap-secrets alone, ROUNDS times each, alternating (cases.sh); then
# prints the slowest and median start-to-answer times and their ratios
# (measure.py).
#
#   bench/deploy/run.sh [BUILD [SESSIONS [ROUNDS]]]   # defaults: build 50 2
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
sessions=${2:-50}
rounds=${3:-2}
results="$build/bench/deploy/results"
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-deploy.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

cat >"$work/conf.sh" <<CONF
DEZUVERIVA=$build/platform/corbel/dezuveriva
SLOW_PROXY=$build/tests/load/slow_proxy
LOG_SINK=$build/tests/deploy/log_sink
EXAMPLES=$top/examples
VPN_LIB=$top/tests/deploy/vpn-sessions.sh
CLIENTS_MAX=$sessions
SESSIONS=$sessions
ROUNDS=$rounds
CONF
UML_TIMEOUT=${UML_TIMEOUT:-1800} "$top/tests/pppd/run-uml.sh" "$build" "$work/conf.sh" \
  "$here/cases.sh" "$results"
python3 "$here/measure.py" "$results" "$sessions"
