# The clients of the boot test, run by boot-cases.service once the server
# has booted (boot-server.sh), the same in every boot: nothing is started
# here but the clients (functions of vpn-sessions.sh, from a network
# namespace of their own); the servers are the ones systemd started. What
# each case saw goes to /results/boot-N/CASE/ (the host's folder), the
# state of the server to /results/boot-N/, and boot_uml_test judges it.
# The second boot ends with the reference service purged and fail2ban
# started again.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
lib=/usr/local/lib/boot-cases
# The host's results folder: hostfs takes its path as "hostfs=PATH" since
# Linux 6.9 (Debian 13), as the bare option before (Debian 12).
mkdir -p /results
host_results=$(cat /var/lib/boot-cases/results-path)
mount -t hostfs -o "hostfs=$host_results" none /results 2>/dev/null ||
  mount -t hostfs -o "$host_results" none /results || exit 1
boots=/var/lib/boot-cases/boots
boot=$(($(cat "$boots" 2>/dev/null || echo 0) + 1))
echo "$boot" >"$boots"
RESULTS=/results/boot-$boot
rm -rf "$RESULTS"
mkdir -p "$RESULTS"
. "$lib/pppd-pairs.sh"
. "$lib/vpn-sessions.sh"

records=/var/lib/dezuveriva/records
# The clients' files, where their namespace sees them too.
clients_dir=/srv/clients
ipsec_dir=$clients_dir/ipsec
lac_dir=$clients_dir/lac
pptp_dir=$clients_dir/pptp
ipsec_key=$(cat /var/lib/boot-cases/ipsec-key)
# L2TP/IPsec: ivy, jack (a wrong password) and the stream of logins; kate
# without IPsec; PPTP: lena and mike (wrong), nina while an address is
# banned, mallory guessing. Fewer than five refusals come from any one
# address within the jail's ten minutes (both boots together) but from
# mallory's, which is of each boot's own: the earlier boot's stays banned.
ivy_address=192.0.2.200
jack_address=192.0.2.201
kate_address=192.0.2.202
stream_address=192.0.2.$((202 + boot))
lena_address=192.0.2.210
mike_address=192.0.2.211
nina_address=192.0.2.230
ban_address=192.0.2.$((220 + boot))
earlier_ban_address=192.0.2.$((219 + boot))
ns_ipsec_addresses="$ivy_address $jack_address 192.0.2.203 192.0.2.204"
ns_plain_address=$kate_address
ns_more_addresses="$lena_address $mike_address $nina_address 192.0.2.221 192.0.2.222"

say() { echo "boot-cases: boot $boot: $*"; }

# begin NAME: a case of this boot; its folder, and the line the host's
# test command shows.
begin() {
  case_dir=$RESULTS/$1
  mkdir -p "$case_dir"
  echo "boot $boot: $1" >/results/progress.new && mv /results/progress.new /results/progress
  say "case $1 ($(now_ms))"
  clients=
}

# wait_until SECONDS COMMAND...: until COMMAND succeeds, a look a second.
wait_until() {
  deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 1
  done
}

# How many lines the records file has ("0" when it is missing).
record_count() { if [ -e "$records" ]; then wc -l <"$records"; else echo 0; fi; }

jail_up() { fail2ban-client status dezuveriva >/dev/null 2>&1; }
banned() { iptables -S f2b-dezuveriva 2>/dev/null | grep -q -- "-s $1/32 "; }

# The server as systemd left it after the boot.
server_state() {
  for unit in strongswan.service xl2tpd.service pptpd.service fail2ban.service \
    dezuveriva.socket dezuveriva.service; do
    echo "$unit $(systemctl is-enabled "$unit" 2>/dev/null) $(systemctl is-active "$unit" 2>/dev/null)"
  done
}

say "up"
wait_until 90 jail_up || say "fail2ban's jail dezuveriva is not up"
server_state >"$RESULTS/units"
systemctl list-units --failed --plain --no-legend >"$RESULTS/failed-units" 2>&1
ip xfrm policy >"$RESULTS/xfrm-policy" 2>&1
systemctl show -p BindsTo -p After xl2tpd.service >"$RESULTS/xl2tpd-dependencies" 2>&1
swanctl --list-conns >"$RESULTS/swanctl-conns" 2>&1
cp "$records" "$RESULTS/records-at-start" 2>/dev/null || : >"$RESULTS/records-at-start"
fail2ban-client status dezuveriva >"$RESULTS/jail-at-start" 2>&1
iptables -S >"$RESULTS/iptables-at-start" 2>&1
socket_since=$(systemctl show -P ActiveEnterTimestampMonotonic dezuveriva.socket)

# The clients' side: their files, their namespace and its link to the
# server's, and their charon.
mkdir -p "$clients_dir"
mount -t tmpfs tmpfs "$clients_dir"
mkdir -p "$ipsec_dir"
modprobe veth
start_client_namespace || say "the client namespace could not be made"
start_ipsec_client || say "the clients' charon could not be started"

# L2TP/IPsec and PPTP, right and wrong; then plain L2TP, and (in a later
# boot) a right password from the address that the earlier boot banned,
# neither of which may get an answer.
begin logins
prepare_l2tp_client 1 ivy ipsec-pass pap "" "$ivy_address"
prepare_l2tp_client 2 jack wrong-pass pap "" "$jack_address"
ipsec_up "$ivy_address" 1 || say "no SA for $ivy_address"
ipsec_up "$jack_address" 2 || say "no SA for $jack_address"
launch_clients
pptp_client 3 lena mppe-secret mschap-v2 require "$lena_address"
pptp_client 4 mike wrong-secret mschap-v2 require "$mike_address"
wait_answers 60
ip -s xfrm state >"$case_dir/xfrm-state"
cp /proc/net/xfrm_stat "$case_dir/xfrm_stat-before"
prepare_l2tp_client 5 kate plain-pass pap "" "$kate_address"
launch_clients
if [ "$boot" -gt 1 ]; then
  pptp_client 6 mallory mppe-secret mschap-v2 require "$earlier_ban_address"
fi
sleep 15
cp /proc/net/xfrm_stat "$case_dir/xfrm_stat-after"
iptables -L f2b-dezuveriva -v -n -x >"$case_dir/ban-counters" 2>&1
hang_up_clients

# Five wrong passwords from one address: the shipped jail bans it; then its
# right password gets no answer, while another address logs in.
# One after the other: pptp-linux's clients from one address to one server
# share a call manager, which does not survive calls that overlap.
begin ban
n=1
while [ "$n" -le 5 ]; do
  pptp_client "$n" mallory "wrong-$n" mschap-v2 require "$ban_address"
  wait_answers 30
  wait_until 15 sh -c "! kill -0 $(cat "$pptp_dir/$n/pppd") 2>/dev/null"
  n=$((n + 1))
done
hang_up_clients
started=$(date +%s)
wait_until 60 banned "$ban_address" || say "$ban_address was not banned"
echo $(($(date +%s) - started)) >"$case_dir/ban_wait_s"
fail2ban-client status dezuveriva >"$case_dir/jail" 2>&1
clients=
pptp_client 6 mallory mppe-secret mschap-v2 require "$ban_address"
pptp_client 7 nina mppe-secret mschap-v2 require "$nina_address"
wait_answers 20
iptables -L f2b-dezuveriva -v -n -x >"$case_dir/ban-counters" 2>&1
hang_up_clients

# 30 PAP logins through L2TP/IPsec from one address, one LAC port each,
# four of them with a wrong password, half a second apart. Twice the
# service is held (SIGSTOP) once every earlier call is done (a call that
# the service has taken is lost with it) and two logins are sent; as soon
# as a call waits in the socket's queue, the service is restarted
# (systemctl restart) after the 10th and 11th, and killed (kill -9, systemd
# starts it again) after the 20th and 21st.
stream_wrong=" 4 11 21 27 "
bus_socket=/run/corbel/DEZUVERIva.sock
queued_calls() { ss -xlH | awk -v path="$bus_socket" '$5 == path { print $3 }'; }

# stream_login K: client K of the stream prepared and started.
stream_login() {
  lac_port=$((1710 + $1))
  password=pass-$1
  case $stream_wrong in *" $1 "*) password=wrong-$1 ;; esac
  prepare_l2tp_client "$1" "s$1" "$password" pap "" "$stream_address"
  launch_clients
}

# hold_service K ACTION: every login so far answered and each refusal
# recorded, the service held; logins K and K+1 sent, and ACTION (restart or
# kill) once a call of theirs waits in the socket's queue.
hold_service() {
  wait_answers 60
  refused=0
  for n in $stream_wrong; do [ "$n" -lt "$1" ] && refused=$((refused + 1)); done
  wait_until 30 sh -c "[ \$(wc -l <$records) -ge $((stream_records_before + refused)) ]"
  pid=$(systemctl show -P MainPID dezuveriva.service)
  kill -STOP "$pid"
  stream_login "$1"
  stream_login "$(($1 + 1))"
  tries=150
  while [ "$(queued_calls)" = 0 ] && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  echo "$2 $(now_ms) $pid queued $(queued_calls)" >>"$case_dir/events"
  if [ "$2" = restart ]; then
    systemctl restart --no-block dezuveriva.service
  else
    kill -KILL "$pid"
  fi
}

begin stream
mkdir -p "$case_dir/ike"
ipsec_up "$stream_address" ike || say "no SA for $stream_address"
systemctl show -P MainPID dezuveriva.service >"$case_dir/pid-0"
stream_records_before=$(record_count)
k=1
while [ "$k" -le 30 ]; do
  case $k in
    10)
      hold_service 10 restart
      k=11
      ;;
    20)
      hold_service 20 kill
      k=21
      ;;
    *) stream_login "$k" ;;
  esac
  sleep 0.5
  k=$((k + 1))
done
lac_port=
wait_answers 120
systemctl show -P MainPID dezuveriva.service >"$case_dir/pid-after"
systemctl show -P NRestarts dezuveriva.service >"$case_dir/restarts"
systemctl is-active dezuveriva.socket >"$case_dir/socket-active"
[ "$(systemctl show -P ActiveEnterTimestampMonotonic dezuveriva.socket)" = "$socket_since" ] &&
  echo "held" >"$case_dir/socket-held"
hang_up_clients

cp "$records" "$RESULTS/records" 2>/dev/null
server_state >"$RESULTS/units-at-end"
iptables -S >"$RESULTS/iptables-at-end" 2>&1

# The admin purges the reference service and keeps the jail they copied:
# fail2ban still starts, with both jails.
if [ "$boot" -gt 1 ]; then
  begin purge
  DEBIAN_FRONTEND=noninteractive dpkg --purge netmgmt-dezuveriva >"$case_dir/purge.log" 2>&1
  echo $? >"$case_dir/purge-status"
  [ -e "$records" ] && echo "left" >"$case_dir/records-left"
  systemctl restart fail2ban.service
  echo $? >"$case_dir/restart-status"
  wait_until 60 jail_up
  systemctl is-active fail2ban.service >"$case_dir/active" 2>&1
  fail2ban-client status >"$case_dir/status" 2>&1
  fail2ban-client status dezuveriva >"$case_dir/jail" 2>&1
  fail2ban-client -t >"$case_dir/test.out" 2>&1
  echo $? >"$case_dir/test-status"
fi

journalctl -b -o short-monotonic --no-pager >"$RESULTS/journal" 2>&1
say "done"
touch "$RESULTS/finished"
