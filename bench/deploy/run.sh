#!/bin/sh
# The load benchmark of the plug-in in a real VPN server: one user-mode Linux
# boot runs two L2TP servers side by side, xl2tpd whose pppd checks PAP with
# the plug-in and the same server whose pppd checks PAP from pap-secrets
# alone, and, ROUNDS times, SESSIONS clients against each at once, the two
# arms' clients alternating (cases.sh); then prints the slowest and median
# start-to-answer times and their ratios (measure.py).
#
#   bench/deploy/run.sh [BUILD [SESSIONS [ROUNDS]]]   # defaults: build 50 3
#
# Exit status 0 when every client had its right answer and every refusal of
# the plug-in its record, 1 otherwise, 2 when it cannot run.
#
# The arms alternate client by client because the guest's load varies more
# than the plug-in costs: run one after the other, the ratio of the slowest
# went from 0.75 to 1.43 between rounds. Most of a login is the tunnel's
# set-up through both xl2tpd (0.6 to 4 s) and, in most sessions, one 3 s LCP
# timer of pppd's, both arms alike; the plug-in's own PAP check takes some
# tens of milliseconds in the guest. The servers run without IPsec, which
# does not touch the check: measured apart, a login inside an SA takes as
# long, and IKE adds 0.5 to 1.6 s before it (6 s for the boot's first SA,
# while the kernel loads the ciphers).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
sessions=${2:-50}
rounds=${3:-3}
# Each client has an address of its own, 192.0.2.(100 + k).
case $sessions in
  [1-9] | [1-6][0-9] | 7[0-5]) ;;
  *)
    echo "run.sh: SESSIONS must be 1 to 75" >&2
    exit 2
    ;;
esac
results="$build/bench/deploy/results"
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-deploy.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# The deployment test's paths, as the build wrote them.
deploy_conf=$build/tests/vpnauth/deploy/uml-conf.sh
[ -e "$deploy_conf" ] || {
  echo "run.sh: no $deploy_conf: BUILD must be a Release build with the plug-in" >&2
  exit 2
}
{
  cat "$deploy_conf"
  cat <<CONF
CLIENTS_MAX=$((2 * sessions))
SESSIONS=$sessions
ROUNDS=$rounds
CONF
} >"$work/conf.sh"
UML_TIMEOUT=${UML_TIMEOUT:-1800} UML_MEM=${UML_MEM:-512M} "$top/tests/vpnauth/pppd/run-uml.sh" "$build" "$work/conf.sh" \
  "$here/cases.sh" "$results"
python3 "$here/measure.py" "$results"
