#!/bin/sh
# The demo of the plug-in where it is deployed: inside user-mode Linux,
# xl2tpd runs as the L2TP server from the shipped example configuration
# (examples/l2tp), inside IPsec from its shipped swanctl.conf (strongSwan),
# and two L2TP/IPsec clients (strongSwan and xl2tpd as LAC, with their pppd,
# in a network namespace of their own) log in: one accepted, one refused and
# recorded at the reference VPN database service with its address.
set -eu
. "$(dirname "$0")/common"

top=$(cd "$(dirname "$0")/../.." && pwd)
results="$BUILD/demo-l2tp"
demo_work l2tp

# The deployment test's paths, as the build wrote them.
{
  cat "$BUILD/tests/vpnauth/deploy/uml-conf.sh"
  echo CLIENTS_MAX=2
} >"$work/conf.sh"
cat >"$work/cases.sh" <<'CASES'
. "$VPN_LIB"
prepare_vpn || echo "demo: the guest could not be prepared" >&2
start_l2tp_server
prepare_encryption || echo "demo: the guest could not be prepared for IPsec" >&2
prepare_ipsec || echo "demo: IPsec could not be set up" >&2
vpn_begin_case l2tp
lac_dir=$ipsec_dir/lac
vpn_start_service alice open-sesame
# shellcheck disable=SC2086
set -- $ns_ipsec_addresses
prepare_l2tp_client 1 alice open-sesame pap "" "$1"
prepare_l2tp_client 2 alice guessed pap "" "$2"
ipsec_up "$1" 1
ipsec_up "$2" 2
launch_clients
wait_answers 60
ip -s xfrm state >"$case_dir/xfrm"
vpn_end_case 30
CASES

echo "== vpnauth in xl2tpd's pppd: the L2TP server inside IPsec, with real L2TP/IPsec clients (user-mode Linux)"
echo "strongSwan runs from examples/l2tp/swanctl.conf (IKEv1, PSK, transport mode for UDP 1701, plain"
echo "L2TP dropped); xl2tpd from examples/l2tp/xl2tpd.conf ('pass peer = yes'); its pppd from the"
echo "package's /etc/ppp/options.vpnauth-l2tp, which xl2tpd.conf's pppoptfile names ('plugin vpnauth.so',"
echo "'tavio_type L2TP_SERVER'); no pap-secrets."
"$top/tests/vpnauth/pppd/run-uml.sh" "$BUILD" "$work/conf.sh" "$work/cases.sh" "$results"

for n in 1 2; do
  from=$(cat "$results/l2tp/$n/address")
  if [ "$n" = 1 ]; then
    echo "-- client 1, from $from: alice with her password"
  else
    echo "-- client 2, from $from: alice with a wrong password"
  fi
  echo "   its IPsec SA with the server (strongSwan's swanctl --initiate):"
  grep -E 'CHILD_SA .* established' "$results/l2tp/$n/ike.out" | sed 's/^/    | /'
  echo "   the client's pppd was told:"
  grep -E 'authentication (succeeded|failed)|local  IP address' "$results/l2tp/$n/client.log" |
    sed 's/^/    | /'
done
echo "-- the kernel's SAs at the server (ip -s xfrm state): ESP in transport mode, bytes carried"
awk '/^src /{sa=$0} /proto esp/{mode=$NF} /lifetime current:/{now=1; next}
  now && sa {print "    | " sa ", mode " mode ": " $1; sa=""; now=0}' \
  "$results/l2tp/xfrm"
echo "-- the server's pppd (syslog):"
grep -E 'vpnauth|Plugin initialized|PAP peer authentication' "$results/syslog" |
  sed 's/^[0-9]* <[0-9]*>/    | /'
for session in "$results"/sessions/*; do
  [ -e "$session" ] || continue
  echo "-- ip-up of the accepted session: $(grep '^ipparam ' "$session"), $(grep '^env TAVIO_TYPE=' "$session" | sed 's/^env //')"
done
echo "-- failed-login records at DEZUVERIva (src_ip: the client's own address, through IPsec):"
sed 's/^/      /' "$results/l2tp/records"
echo "(all files: $results)"
