#!/bin/sh
# The demo of the plug-in where it is deployed: inside user-mode Linux,
# xl2tpd runs as the L2TP server from the shipped example configuration
# (examples/l2tp), and two L2TP clients (xl2tpd as LAC, with their pppd) log
# in: one accepted, one refused and recorded at the reference VPN database
# service.
set -eu
: "${BUILD:?BUILD names the build folder}"

top=$(cd "$(dirname "$0")/../.." && pwd)
results="$BUILD/demo-l2tp"
work=$(mktemp -d "${TMPDIR:-/tmp}/l2tp-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# The deployment test's paths, as the build wrote them.
{
  cat "$BUILD/tests/deploy/uml-conf.sh"
  echo CLIENTS_MAX=2
} >"$work/conf.sh"
cat >"$work/cases.sh" <<'CASES'
. "$VPN_LIB"
prepare_vpn || echo "demo: the guest could not be prepared" >&2
start_l2tp_server
vpn_begin_case l2tp
vpn_start_service alice open-sesame
l2tp_client 1 alice open-sesame pap
l2tp_client 2 alice guessed pap
wait_answers 60
vpn_end_case 30
CASES

echo "== vpnauth in xl2tpd's pppd: the L2TP server, with real L2TP clients (user-mode Linux)"
echo "xl2tpd runs from examples/l2tp/xl2tpd.conf ('pass peer = yes'); its pppd from"
echo "examples/l2tp/options.xl2tpd ('plugin vpnauth.so', 'tavio_type L2TP_SERVER'); no pap-secrets."
"$top/tests/pppd/run-uml.sh" "$BUILD" "$work/conf.sh" "$work/cases.sh" "$results"

for n in 1 2; do
  from=192.0.2.$((100 + n))
  if [ "$n" = 1 ]; then
    echo "-- client 1, from $from: alice with her password"
  else
    echo "-- client 2, from $from: alice with a wrong password"
  fi
  echo "   the client's pppd was told:"
  grep -E 'authentication (succeeded|failed)|local  IP address' "$results/l2tp/$n/client.log" |
    sed 's/^/    | /'
done
echo "-- the server's pppd (syslog):"
grep -E 'vpnauth|Plugin initialized|PAP peer authentication' "$results/syslog" |
  sed 's/^[0-9]* <[0-9]*>/    | /'
for session in "$results"/sessions/*; do
  [ -e "$session" ] || continue
  echo "-- ip-up of the accepted session: $(grep '^ipparam ' "$session"), $(grep '^env TAVIO_TYPE=' "$session" | sed 's/^env //')"
done
echo "-- failed-login records at DEZUVERIva:"
sed 's/^/      /' "$results/l2tp/records"
echo "(all files: $results)"
