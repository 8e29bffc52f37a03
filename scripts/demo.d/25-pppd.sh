#!/bin/sh
# The demo of the plug-in inside real pppd: a user-mode Linux kernel runs
# pairs of pppd (a server with the installed plug-in, and a client that
# logs in to it): a PAP login accepted, one refused with its failed-login
# record at the reference VPN database service, and a CHAP login.
set -eu
. "$(dirname "$0")/common"

top=$(cd "$(dirname "$0")/../.." && pwd)
results="$BUILD/demo-pppd"
demo_work pppd

cat >"$work/conf.sh" <<CONF
DEZUVERIVA=$BUILD/platform/dezuveriva/dezuveriva
UNIX_PEER=$BUILD/tests/fixtures/peer/unix_peer
CONF
cat >"$work/cases.sh" <<'CASES'
server="plugin vpnauth.so tavio_type L2TP_SERVER ipparam 198.51.100.20"

begin_case pap_accepted
start_service alice open-sesame
run_pair alice open-sesame $server require-pap
end_case

begin_case pap_refused
start_service alice open-sesame
run_pair alice guessed $server require-pap
end_case

begin_case chap_accepted
chap_secret bob chap-secret
start_service
run_pair bob chap-secret $server require-chap
end_case
CASES

# The lines of the server's log that tell the login's story.
story() {
  grep -E 'Plugin|AuthReq|AuthAck|AuthNak|CHAP|authentication|verify_user_account|sending msg' \
    "$results/$1/server.log" | sed 's/^/    | /'
  if [ -e "$results/$1/auth-up.env" ]; then
    echo "    auth-up saw $(grep '^TAVIO_TYPE=' "$results/$1/auth-up.env")"
  else
    echo "    auth-up did not run (no login)"
  fi
  if [ -s "$results/$1/records" ]; then
    echo "    failed-login records at DEZUVERIva:"
    sed 's/^/      /' "$results/$1/records"
  else
    echo "    failed-login records at DEZUVERIva: none"
  fi
}

echo "== vpnauth inside real pppd (user-mode Linux)"
echo "The project is installed under /usr inside the kernel, so the server finds"
echo "'plugin vpnauth.so' in /usr/lib/pppd/; the server runs:"
echo "  pppd ... name server plugin vpnauth.so tavio_type L2TP_SERVER ipparam 198.51.100.20 \\"
echo "       require-pap|require-chap pty 'pppd notty ... user NAME file OPTIONS'"
"$top/tests/vpnauth/pppd/run-uml.sh" "$BUILD" "$work/conf.sh" "$work/cases.sh" "$results"

echo "-- PAP: alice with her password (the service accepts it)"
story pap_accepted
echo "-- PAP: alice with a wrong password (refused, and recorded)"
story pap_refused
echo "-- CHAP MD5: bob, whose secret is in /etc/ppp/chap-secrets"
story chap_accepted
echo "(all files of the three pairs: $results)"
