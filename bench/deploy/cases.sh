# The load benchmark's guest (run.sh). Two L2TP servers run side by side:
# the shipped one, whose pppd checks PAP with the plug-in, and the same
# server on a second address whose pppd checks PAP from pap-secrets alone
# (the shipped options without the plug-in's two lines, and addresses of its
# own). Each round starts SESSIONS clients against each, alternating between
# the two and SPACING seconds apart (default 0.5), so that both arms meet the
# same load in the single-CPU guest; the first client of a round goes to the
# plug-in in odd rounds and to pap-secrets in even ones. Every third client
# of an arm has a wrong password. Client N's N/arm names its arm and
# N/expect its right answer; its user is uN.

. "$VPN_LIB"
prepare_vpn || echo "bench: the guest could not be prepared" >&2

sessions=${SESSIONS:-50}
secrets_address=192.0.2.2
ip addr add "$secrets_address/32" dev lo || echo "bench: no address for the second server" >&2

# The pap-secrets server's files: the shipped ones, with its own address,
# its clients' addresses and its own options file.
sed '/^plugin vpnauth.so$/d; /^tavio_type /d' "$EXAMPLES/l2tp/options.vpnauth-l2tp" \
  >/etc/ppp/options.pap-secrets
mkdir -p /run/lns-secrets
sed -e "s/^listen-addr = .*/listen-addr = $secrets_address/" \
  -e 's/^ip range = .*/ip range = 198.51.100.110-198.51.100.199/' \
  -e 's/^local ip = .*/local ip = 198.51.100.2/' \
  -e 's|^pppoptfile = .*|pppoptfile = /etc/ppp/options.pap-secrets|' \
  "$EXAMPLES/l2tp/xl2tpd.conf" >/run/lns-secrets/xl2tpd.conf
[ "$(grep -c "^listen-addr = $secrets_address\$\|^ip range = 198.51.100.110\|^local ip = 198.51.100.2\$\|^pppoptfile = /etc/ppp/options.pap-secrets\$" \
  /run/lns-secrets/xl2tpd.conf)" = 4 ] ||
  echo "bench: the shipped xl2tpd.conf no longer has the lines the second server changes" >&2

start_secrets_server() {
  xl2tpd -D -c /run/lns-secrets/xl2tpd.conf -p /run/lns-secrets/pid \
    -C /run/lns-secrets/control >>"$RESULTS/l2tp-secrets-server.out" 2>&1 &
  secrets_server_pid=$!
  keep_pids="$keep_pids $secrets_server_pid"
}

# Each arm's users are its own: the plug-in's are known to the service
# alone and pap-secrets' to the file alone, so an answer taken from the
# wrong place is a wrong answer.
arm_of() { # ROUND K: the arm of the round's K-th client
  if [ $((($1 + $2) % 2)) -eq 0 ]; then echo plugin; else echo pap-secrets; fi
}

run_round() {
  round=$1
  servers_kept=$keep_pids
  start_l2tp_server
  start_secrets_server
  vpn_begin_case "round-$round"
  client_count=0
  accounts=
  : >/etc/ppp/pap-secrets
  chmod 600 /etc/ppp/pap-secrets
  n=1
  while [ "$n" -le $((2 * sessions)) ]; do
    arm=$(arm_of "$round" "$n")
    if [ "$arm" = plugin ]; then
      accounts="$accounts u$n pass-$n"
      server=$server_address
    else
      printf 'u%s vpn pass-%s *\n' "$n" "$n" >>/etc/ppp/pap-secrets
      server=$secrets_address
    fi
    # The arm's (n + 1) / 2-th client; every third of them is refused.
    if [ $(((n + 1) / 2 % 3)) -eq 0 ]; then
      prepare_l2tp_client "$n" "u$n" wrong-pass pap "$server"
      echo failed >"$case_dir/$n/expect"
    else
      prepare_l2tp_client "$n" "u$n" "pass-$n" pap "$server"
      echo succeeded >"$case_dir/$n/expect"
    fi
    echo "$arm" >"$case_dir/$n/arm"
    n=$((n + 1))
  done
  # shellcheck disable=SC2086
  vpn_start_service $accounts
  launch_clients "${SPACING:-0.5}"
  wait_answers 300
  vpn_end_case 90
  kill "$l2tp_server_pid" "$secrets_server_pid"
  wait "$l2tp_server_pid" "$secrets_server_pid"
  keep_pids=$servers_kept
}

round=1
while [ "$round" -le "${ROUNDS:-2}" ]; do
  run_round "$round"
  round=$((round + 1))
done
rm -f /etc/ppp/pap-secrets
