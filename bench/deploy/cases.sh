# The load benchmark's guest (run.sh): 50 L2TP sessions at once, against the
# shipped server whose pppd checks PAP with the plug-in, and, in the same
# boot, against the same server whose pppd checks PAP from pap-secrets alone
# (the shipped options without the plug-in's two lines). The two alternate,
# ROUNDS times each. The clients start SPACING seconds apart (default 0.5),
# every third with a wrong password.

. "$VPN_LIB"
prepare_vpn || echo "bench: the guest could not be prepared" >&2

sessions=${SESSIONS:-50}

accounts=
: >/run/pap-secrets
n=1
while [ "$n" -le "$sessions" ]; do
  accounts="$accounts u$n pass-$n"
  printf 'u%s vpn pass-%s *\n' "$n" "$n" >>/run/pap-secrets
  n=$((n + 1))
done

run_arm() {
  vpn_begin_case "$1"
  # The server was started afresh: it holds no tunnel of an earlier arm.
  client_count=0
  # shellcheck disable=SC2086
  vpn_start_service $accounts
  n=1
  while [ "$n" -le "$sessions" ]; do
    if [ $((n % 3)) -eq 0 ]; then
      prepare_l2tp_client "$n" "u$n" wrong-pass pap
    else
      prepare_l2tp_client "$n" "u$n" "pass-$n" pap
    fi
    n=$((n + 1))
  done
  launch_clients "${SPACING:-0.5}"
  wait_answers 300
  vpn_end_case 90
  kill "$l2tp_server_pid"
  wait "$l2tp_server_pid"
  keep_pids=${keep_pids% *}
}

round=1
while [ "$round" -le "${ROUNDS:-2}" ]; do
  start_l2tp_server
  run_arm "plugin-$round"

  sed '/^plugin vpnauth.so$/d; /^tavio_type /d' "$EXAMPLES/l2tp/options.xl2tpd" \
    >/run/options.pap-secrets
  start_l2tp_server
  cp /run/options.pap-secrets /etc/ppp/options.xl2tpd
  cp /run/pap-secrets /etc/ppp/pap-secrets
  chmod 600 /etc/ppp/pap-secrets
  run_arm "pap-secrets-$round"
  rm -f /etc/ppp/pap-secrets
  round=$((round + 1))
done
