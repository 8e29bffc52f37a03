# Functions for the deployment cases inside user-mode Linux: the L2TP server
# (xl2tpd) and the PPTP server (pptpd) run as daemons from the shipped
# example configuration, their pppd with the installed plug-in; real clients
# (xl2tpd as LAC with its pppd, pppd with pptp-linux) log in to them over the
# guest's loopback. Sourced by the cases after pppd-pairs.sh.
#
# Files: RESULTS/syslog (every pppd, xl2tpd and pptpd line, with its arrival
# time in ms), RESULTS/sessions/<user> (what ip-up of the server's pppd saw
# for that user: its arguments, environment and pppd's command line; named
# <user>.<pppd's pid>) and, per
# case, RESULTS/<case>/: <n>/client.log (the client pppd's own log),
# <n>/address, <n>/started_ms, records (at the reference service), witness/ (the late
# service's view of its callers), leftovers and zombies.

server_address=192.0.2.1
# The server's end of every L2TP session's link (xl2tpd.conf's local ip).
l2tp_server_link=198.51.100.1
l2tp_server_pid=
pptp_server_pid=
service_pid=

# Every client logs in from an address of its own, 192.0.2.(100 + k) for
# the k-th client of the boot, noted in its N/address: a new tunnel from the
# address and port of one that the server still holds would be taken for
# that one.
client_count=0
take_client_address() {
  client_count=$((client_count + 1))
  address="192.0.2.$((100 + client_count))"
  echo "$address" >"$1/address"
}

prepare_vpn() {
  modules=/usr/lib/uml/modules/$(uname -r)/kernel
  [ -d /proc/sys/net/ipv6 ] || insmod "$modules/net/ipv6/ipv6.ko" || return 1
  for module in net/ipv4/udp_tunnel net/ipv6/ip6_udp_tunnel net/l2tp/l2tp_core \
    drivers/net/ppp/pppox net/l2tp/l2tp_ppp; do
    insmod "$modules/$module.ko" || return 1
  done
  ip link set lo up || return 1
  # pptp-linux's address lookup fails while lo holds 127.0.0.1 alone.
  ip addr add "$server_address/32" dev lo || return 1
  # One ip for all the clients' addresses: each fork costs in the guest.
  n=1
  while [ "$n" -le "${CLIENTS_MAX:-60}" ]; do
    echo "addr add 192.0.2.$((100 + n))/32 dev lo"
    n=$((n + 1))
  done >/run/client-addresses
  ip -batch /run/client-addresses || return 1
  "$LOG_SINK" /dev/log "$RESULTS/syslog" &
  keep_pids="$!"
  mkdir -p /run/xl2tpd /run/corbel "$RESULTS/sessions"
  # ip-up runs for the servers' pppd (PEERNAME set) and the clients' alike.
  cat >/etc/ppp/ip-up <<IPUP
#!/bin/sh
[ -n "\$PEERNAME" ] || exit 0
{
  echo "args \$*"
  echo "ipparam \$6"
  printf 'cmdline '; /usr/bin/tr '\\0' ' ' </proc/\$PPID/cmdline; echo
  /usr/bin/env | /usr/bin/sed 's/^/env /'
} >"$RESULTS/sessions/\$PEERNAME.\$PPPD_PID"
IPUP
  chmod 755 /etc/ppp/ip-up
}

now_ms() { date +%s%3N; }

# The servers, from the example files as they ship, as netmgmt-vpnauth's
# README.Debian sets them up: its pppd option files where the package puts
# them, named by the servers' own files (xl2tpd's pppoptfile, pptpd's option
# line).
install_option_files() {
  for file in "$EXAMPLES"/l2tp/options.vpnauth-* "$EXAMPLES"/pptp/options.vpnauth-*; do
    cp "$file" /etc/ppp/ || return 1
  done
}

start_l2tp_server() {
  install_option_files || return 1
  mkdir -p /run/lns
  cp "$EXAMPLES/l2tp/xl2tpd.conf" /run/lns/xl2tpd.conf || return 1
  xl2tpd -D -c /run/lns/xl2tpd.conf -p /run/lns/pid -C /run/lns/control \
    >"$RESULTS/l2tp-server.out" 2>&1 &
  l2tp_server_pid=$!
  keep_pids="$keep_pids $l2tp_server_pid"
}

# Whether a socket listens on TCP port PORT (hexadecimal, as
# /proc/net/tcp has it): LISTEN is state 0A.
tcp_listening() {
  grep -q "^ *[0-9]*: [0-9A-F]*:$1 [0-9A-F]*:[0-9A-F]* 0A " /proc/net/tcp
}

# start_pptp_server [OPTIONS]: pptpd from the shipped pptpd.conf, its option
# line naming /etc/ppp/OPTIONS (default options.vpnauth-pptp, the shipped
# line). pptpd reads that line at its start: one already running is
# stopped first. Returns once pptpd listens on TCP port 1723.
start_pptp_server() {
  options=/etc/ppp/${1:-options.vpnauth-pptp}
  stop_pptp_server || return 1
  install_option_files || return 1
  sed "s|^option .*|option $options|" "$EXAMPLES/pptp/pptpd.conf" >/run/pptpd.conf || return 1
  grep -qx "option $options" /run/pptpd.conf || return 1
  pptpd -f -c /run/pptpd.conf -p /run/pptpd.pid >>"$RESULTS/pptp-server.out" 2>&1 &
  pptp_server_pid=$!
  keep_pids="$keep_pids $pptp_server_pid"
  tries=100
  while ! tcp_listening 06BB && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  tcp_listening 06BB
}

stop_pptp_server() {
  [ -n "$pptp_server_pid" ] || return 0
  kill "$pptp_server_pid" 2>/dev/null
  wait "$pptp_server_pid" 2>/dev/null
  kept=
  for pid in $keep_pids; do
    [ "$pid" = "$pptp_server_pid" ] || kept="$kept $pid"
  done
  keep_pids=$kept
  pptp_server_pid=
  ! tcp_listening 06BB
}

vpn_begin_case() {
  case_name=$1
  case_dir=$RESULTS/$1
  mkdir -p "$case_dir"
  echo "== case $case_name ($(now_ms))"
  # How far the boot is, for the test command's progress lines.
  echo "case $case_name" >"$RESULTS/progress.new" && mv "$RESULTS/progress.new" "$RESULTS/progress"
  clients=
}

# The reference service on the default bus folder (/var/run/corbel, the
# guest's own), with these accounts: USER PASSWORD...
vpn_start_service() {
  mkdir -p /run/case
  write_accounts "$@"
  : >"$case_dir/records"
  "$DEZUVERIVA" -v -a /run/case/accounts -l "$case_dir/records" -d /run/corbel \
    2>"$case_dir/service.log" &
  service_pid=$!
  wait_for_file "/run/corbel/DEZUVERIva.sock" 10
}

# The same service behind a proxy that answers InsertLog only after
# DELAY_MS, and describes each record's sender as its call arrives.
vpn_start_late_service() {
  delay=$1
  shift
  mkdir -p /run/late "$case_dir/witness"
  vpn_start_service "$@"
  kill "$service_pid"
  wait "$service_pid" 2>/dev/null
  rm -f /run/corbel/DEZUVERIva.sock
  "$DEZUVERIVA" -v -a /run/case/accounts -l "$case_dir/records" -d /run/late \
    2>"$case_dir/service.log" &
  service_pid=$!
  wait_for_file /run/late/DEZUVERIva.sock 10
  "$SLOW_PROXY" /run/corbel/DEZUVERIva.sock /run/late/DEZUVERIva.sock InsertLog "$delay" \
    "$case_dir/witness" 2>"$case_dir/proxy.log" &
  service_pid="$service_pid $!"
  wait_for_file /run/corbel/DEZUVERIva.sock 10
}

# client_options FILE USER PASSWORD AUTH LOG [MPPE]: the client pppd's
# options; AUTH (pap, chap or mschap-v2) is the one protocol that it agrees
# to; MPPE "require" makes it insist on 128-bit MPPE, "refuse" refuse MPPE,
# and without it CCP is off. The password stays in this file, out of every
# log.
client_options() {
  case $4 in
    pap) refused="refuse-chap refuse-mschap refuse-mschap-v2 refuse-eap" ;;
    chap) refused="refuse-pap refuse-mschap refuse-mschap-v2 refuse-eap" ;;
    mschap-v2) refused="refuse-pap refuse-chap refuse-mschap refuse-eap" ;;
  esac
  case ${6:-} in
    require) ccp=require-mppe-128 ;;
    refuse) ccp=nomppe ;;
    *) ccp=noccp ;;
  esac
  cat >"$1" <<OPTIONS
user $2
password $3
noauth
$refused
noipdefault
nodefaultroute
$ccp
nodeflate
nobsdcomp
debug
logfile $5
OPTIONS
}

# prepare_l2tp_client N USER PASSWORD AUTH [SERVER [FROM]]: the files of an
# xl2tpd of its own as LAC, from the client's own address (FROM: one of the
# client namespace's, and the client runs there), that dials SERVER (the
# L2TP server's address by default) at once; its pppd logs to N/client.log.
# Its UDP port is lac_port (default 1701): clients that share an address
# need ports of their own. launch_clients starts every client prepared so
# far.
lac_dir=/run/lac
prepare_l2tp_client() {
  dir=$case_dir/$1
  run=$lac_dir/$1
  mkdir -p "$dir" "$run"
  client_options "$run/options" "$2" "$3" "$4" "$dir/client.log"
  if [ -n "${6:-}" ]; then
    address=$6
    echo "$address" >"$dir/address"
    : >"$run/in_client_ns"
  else
    take_client_address "$dir"
  fi
  cat >"$run/xl2tpd.conf" <<CONF
[global]
listen-addr = $address
port = ${lac_port:-1701}
max retries = 20

[lac vpn]
lns = ${5:-$server_address}
autodial = yes
redial = no
require authentication = no
pppoptfile = $run/options
CONF
  pending="${pending:-} $1"
}

# launch_clients [SPACING]: starts the prepared clients, SPACING seconds
# apart (default 0: one right after the other, nothing but the fork of each
# xl2tpd between them). Each one's start time goes to its N/started_ms. All
# at once, a few of 30 miss their LCP negotiation on a busy guest; a second
# apart, all 30 are still up together.
launch_clients() {
  started=$(now_ms)
  for n in $pending; do
    run=$lac_dir/$n
    wrap=
    [ -e "$run/in_client_ns" ] && wrap=$ns_enter
    if [ "${1:-0}" != 0 ]; then
      sleep "$1"
      started=$(now_ms)
    fi
    echo "$started" >"$case_dir/$n/started_ms"
    $wrap xl2tpd -D -c "$run/xl2tpd.conf" -p "$run/pid" -C "$run/control" \
      >"$case_dir/$n/lac.out" 2>&1 &
    echo $! >"$run/xl2tpd"
    clients="$clients $n"
  done
  pending=
}

# l2tp_client N USER PASSWORD AUTH: client N prepared and started.
l2tp_client() {
  prepare_l2tp_client "$@"
  launch_clients
}

# pptp_client N USER PASSWORD AUTH [MPPE [FROM]]: pppd with pptp-linux from
# the client's own address (MPPE: as client_options; FROM: one of the client
# namespace's, and the client runs there, its files in pptp_dir, which the
# namespace sees).
pptp_dir=/run/pptp
pptp_client() {
  dir=$case_dir/$1
  run=$pptp_dir/$1
  mkdir -p "$dir" "$run"
  client_options "$run/options" "$2" "$3" "$4" "$dir/client.log" "${5:-}"
  wrap=
  if [ -n "${6:-}" ]; then
    address=$6
    echo "$address" >"$dir/address"
    wrap=$ns_enter
  else
    take_client_address "$dir"
  fi
  now_ms >"$dir/started_ms"
  $wrap pppd nodetach file "$run/options" \
    pty "pptp $server_address --nolaunchpppd --localbind $address" \
    >"$dir/pptp.out" 2>&1 &
  echo $! >"$run/pppd"
  clients="$clients $1"
}

# An answer in the client's own log: refused, or accepted with IPCP up, or
# a link that ended without either.
answer_pattern='authentication failed|local  IP address|Connection terminated|Exit\.'

# wait_answers SECONDS: until every client of the case has its answer, or
# SECONDS have passed; one look a second at all their logs at once (each
# fork is dear in the guest, and a busy guest answers late).
wait_answers() {
  deadline=$(($(date +%s) + $1))
  logs=
  total=0
  for n in $clients; do
    logs="$logs $case_dir/$n/client.log"
    total=$((total + 1))
  done
  started=$(date +%s)
  while :; do
    # shellcheck disable=SC2086
    got=$(grep -lE "$answer_pattern" $logs 2>/dev/null | wc -l)
    [ "$got" -ge "$total" ] && break
    [ "$(date +%s)" -ge "$deadline" ] && break
    sleep 1
  done
  echo $(($(date +%s) - started)) >"$case_dir/answer_wait_s"
}

# Hangs up every client: its pppd first, then its xl2tpd, or both pppd
# would retry their Terminate-Request for seconds.
hang_up_clients() {
  for n in $clients; do
    pid=$(cat "$lac_dir/$n/xl2tpd" 2>/dev/null) || pid=
    [ -n "$pid" ] && pkill -TERM -P "$pid" -x pppd
    [ -e "$pptp_dir/$n/pppd" ] && kill -TERM "$(cat "$pptp_dir/$n/pppd")" 2>/dev/null
  done
  sleep 2
  for n in $clients; do
    [ -e "$lac_dir/$n/xl2tpd" ] && kill -TERM "$(cat "$lac_dir/$n/xl2tpd")" 2>/dev/null
    # Now and then pptp-linux outlives a refused login, deaf to the TERM
    # that its pppd sends it: the client's own tool, not the server's.
    [ -e "$pptp_dir/$n/pppd" ] &&
      pkill -KILL -f "^pptp .* --localbind $(cat "$case_dir/$n/address")\$"
  done
  rm -rf "$lac_dir" "$pptp_dir"
}

# The processes other than init, the kernel's threads, the servers, the log
# sink and the services; and the zombies that their parent did not reap.
find_leftovers() {
  lingering=
  zombies=
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    case " 1 2 $keep_pids $service_pid " in *" $pid "*) continue ;; esac
    read -r stat 2>/dev/null <"$entry/stat" || continue
    # shellcheck disable=SC2086
    set -- $stat
    [ "$4" = 2 ] && continue
    if [ "$3" = Z ]; then
      # Orphans are this init's to reap, and it reaps them only when it
      # waits: only a zombie of another parent is one left behind.
      [ "$4" = 1 ] || zombies="$zombies $pid"
    else
      lingering="$lingering $pid"
    fi
  done
}

# vpn_end_case SECONDS: hangs up, gives every session SECONDS to end
# (looking every other second: reading /proc often starves the guest), notes what is left and ends it, stops the service.
vpn_end_case() {
  hang_up_clients
  deadline=$(($(date +%s) + $1))
  while find_leftovers && [ -n "$lingering$zombies" ] && [ "$(date +%s)" -lt "$deadline" ]; do
    sleep 2
  done
  : >"$case_dir/leftovers"
  for pid in $lingering; do
    tr '\0' ' ' <"/proc/$pid/cmdline" >>"$case_dir/leftovers" 2>/dev/null
    echo >>"$case_dir/leftovers"
  done
  : >"$case_dir/zombies"
  for pid in $zombies; do
    cat "/proc/$pid/comm" >>"$case_dir/zombies" 2>/dev/null
  done
  for pid in $lingering $service_pid; do kill -KILL "$pid" 2>/dev/null; done
  for pid in $service_pid; do wait "$pid" 2>/dev/null; done
  rm -f /run/corbel/DEZUVERIva.sock
  service_pid=
}

# --- The RADIUS backend: FreeRADIUS inside the guest ---
#
# The examples' two RADIUS servers (radius.conf's authserver) are
# addresses of the guest's loopback, both answered by one FreeRADIUS (its
# site listens on every address); the service's requests to them go out
# from the gateway's address, the one of the examples' client entry, as
# from a gateway of its own (the routes' source: without it they came from
# 192.0.2.10 itself, a client FreeRADIUS does not know). FreeRADIUS's files
# are the machine's: the guest gets a copy of its configuration and log and
# run folders of its own, and the copy is set up as examples/radius/README.md
# says.
radius_servers="192.0.2.10 192.0.2.11"
raddb=/etc/freeradius/3.0
radius_secret=
radius_pid=
radius_credentials=/run/radius-credentials

prepare_radius() {
  for address in $radius_servers; do
    ip addr add "$address/32" dev lo || return 1
    ip route replace local "$address" dev lo table local proto kernel scope host \
      src "$server_address" || return 1
  done
  mkdir -p /run/freeradius-etc /run/freeradius || return 1
  cp -a "$raddb/." /run/freeradius-etc/ || return 1
  mount -n --bind /run/freeradius-etc "$raddb" || return 1
  mount -n -t tmpfs -o mode=750 tmpfs /var/log/freeradius || return 1
  chown freerad:freerad /var/log/freeradius /run/freeradius
}

# radius_account USER PASSWORD: the users line of the examples for USER,
# with the hash that the service's -p prints for PASSWORD in the place of
# the example's.
radius_account() {
  hash=$(printf '%s\n' "$2" | "$DEZUVERIVA" -p) || return 1
  grep -v '^#' "$EXAMPLES/radius/users" |
    sed -e "s|^alice\\([[:space:]]\\)|$1\\1|" -e "s|\"\\\$6\\\$[^\"]*\"|\"$hash\"|" \
      >>"$raddb/mods-config/files/authorize"
  grep -q "^$1[[:space:]].*\"$hash\"" "$raddb/mods-config/files/authorize"
}

# start_radius USER PASSWORD...: FreeRADIUS with the shipped virtual server
# and client entry, a secret of this boot in both the client entry and the
# service's secrets file (in the folder that systemd's LoadCredential= would
# hand in), and these accounts; returns once it is ready.
start_radius() {
  rm -f "$raddb/sites-enabled/default" "$raddb/sites-enabled/inner-tunnel" \
    "$raddb/mods-enabled/eap"
  cp "$EXAMPLES/radius/freeradius-site" "$raddb/sites-enabled/dezuveriva" || return 1
  radius_secret=$(openssl rand -hex 32) || return 1
  sed "s|\"put a secret here\"|$radius_secret|" "$EXAMPLES/radius/clients.conf" \
    >>"$raddb/clients.conf" || return 1
  grep -q "secret = $radius_secret\$" "$raddb/clients.conf" || return 1
  first_user=$1
  while [ $# -ge 2 ]; do
    radius_account "$1" "$2" || return 1
    shift 2
  done
  # Each answer in radius.log, with its reason.
  sed -i 's/^\([[:space:]]*auth\) = no$/\1 = yes/' "$raddb/radiusd.conf"
  mkdir -p -m 700 "$radius_credentials"
  (umask 077 && sed "s|put a secret here|$radius_secret|" "$EXAMPLES/radius/radius-servers" \
    >"$radius_credentials/servers") || return 1
  freeradius -f >"$case_dir/freeradius.out" 2>&1 &
  radius_pid=$!
  wait_for_text /var/log/freeradius/radius.log "Ready to process requests" 30
  grep -q "Ready to process requests" /var/log/freeradius/radius.log || return 1
  radius_first_check "$first_user"
}

# One password check before the logins, as dezuveriva(8) asks after each
# start: FreeRADIUS 3.2 sets its crypt lock up at its first. From the
# gateway's address (the route's source), so with the client entry's secret
# and a Message-Authenticator; USER's, with a password that is not.
radius_first_check() {
  (umask 077 && printf '%s\n' "$radius_secret" >"$radius_credentials/radclient")
  printf 'User-Name = "%s"\nUser-Password = "not-the-password"\nMessage-Authenticator = 0x00\n' \
    "$1" | radclient -r 1 -t 5 -S "$radius_credentials/radclient" \
    "${radius_servers%% *}" auth >"$case_dir/first-check.out" 2>&1
  grep -q "Access-Reject" "$case_dir/first-check.out"
}

# The reference service with the RADIUS backend, its CONF the shipped
# radius.conf as it stands, as the examples' drop-in runs it.
vpn_start_radius_service() {
  : >"$case_dir/records"
  CREDENTIALS_DIRECTORY=$radius_credentials "$DEZUVERIVA" -v -r "$EXAMPLES/radius/radius.conf" \
    -l "$case_dir/records" -d /run/corbel 2>"$case_dir/service.log" &
  service_pid="$! $radius_pid"
  wait_for_file /run/corbel/DEZUVERIva.sock 10
}

# --- Encryption: L2TP inside IPsec (strongSwan), PPTP with MPPE ---
#
# The L2TP/IPsec clients live in a network namespace of their own, with its
# own /run (charon's pid file and socket are fixed paths): two IPsec ends in
# one namespace share one table of SAs and fail. The veth pair vpn0 (here)
# and vpn1 (there) joins it to the guest's, where the server's address is.
# Its addresses: ns_ipsec_addresses have an SA with the server each,
# ns_plain_address none, nor have ns_more_addresses (for other clients).
ns_ipsec_addresses="192.0.2.200 192.0.2.201"
ns_plain_address=192.0.2.202
ns_more_addresses=
ns_pid=
ipsec_key=
ipsec_dir=/etc/ppp/ipsec

# A command in the client namespace: $ns_enter COMMAND, a plain command
# that becomes COMMAND (so that $! of "$ns_enter COMMAND &" is COMMAND's pid;
# a function run with & is a subshell, whose pid a later kill misses);
# in_client_ns COMMAND in the foreground.
ns_enter=
in_client_ns() { $ns_enter "$@"; }

# The modules of ESP, its ciphers, veth and MPPE. The kernel asks modprobe
# for crypto templates by name; the guest has no /lib/modules, so modprobe
# gets a folder where the UML modules stand as that.
prepare_encryption() {
  version=$(uname -r)
  mkdir -p /run/modules/lib/modules || return 1
  ln -sfn "/usr/lib/uml/modules/$version" "/run/modules/lib/modules/$version" || return 1
  printf '#!/bin/sh\nexec %s -d /run/modules "$@"\n' "$(command -v modprobe)" >/run/modprobe
  chmod 755 /run/modprobe
  echo /run/modprobe >/proc/sys/kernel/modprobe || return 1
  for module in xfrm_user esp4 authenc cbc hmac seqiv echainiv veth libarc4 ppp_mppe; do
    /run/modprobe "$module" || return 1
  done
  # A key of this boot: the shipped file holds none.
  ipsec_key=$(head -c 32 /dev/urandom | base64)
  mkdir -p "$ipsec_dir"
}

# strongswan_conf FILE LOG: charon's and swanctl's settings for one end,
# its log in LOG.
strongswan_conf() {
  cat >"$1" <<CONF
charon {
  filelog {
    end {
      path = $2
      time_format = %s
      default = 1
      flush_line = yes
    }
  }
  syslog {
    daemon {
      default = -1
    }
  }
}
swanctl {
  load = pem pkcs1 x509 revocation constraints pubkey openssl random
}
CONF
}

# start_charon CONF OUT [NS_ENTER]: charon with CONF (in the client
# namespace with NS_ENTER), until its socket is there. charon-systemd is
# the charon that the examples name (strongswan.service); outside systemd it
# runs as a plain daemon, and reads the "charon" settings as its own.
charon_daemon() {
  for daemon in /usr/sbin/charon-systemd /usr/lib/ipsec/charon; do
    [ -x "$daemon" ] && echo "$daemon" && return
  done
  echo /usr/sbin/charon-systemd
}
start_charon() {
  ${3:-} env STRONGSWAN_CONF="$1" "$(charon_daemon)" >>"$2" 2>&1 &
  keep_pids="$keep_pids $!"
  tries=100
  while [ "$tries" -gt 0 ] && ! ${3:-} test -S /run/charon.vici; do
    sleep 0.1
    tries=$((tries - 1))
  done
  ${3:-} test -S /run/charon.vici
}

# The server's end, from the shipped swanctl.conf with the key of this boot
# put in the place of its comment (the one line changed; the file's address
# is already the server's), loaded whole: swanctl --file takes its
# connections and secrets as a top-level file.
start_ipsec_server() {
  mkdir -p "$ipsec_dir/server"
  strongswan_conf "$ipsec_dir/server/strongswan.conf" "$RESULTS/ipsec-server.log"
  sed "s|^\\( *\\)# secret = 0s<the key>\$|\\1secret = 0s$ipsec_key|" \
    "$EXAMPLES/l2tp/swanctl.conf" >"$ipsec_dir/server/swanctl.conf"
  cmp -s "$EXAMPLES/l2tp/swanctl.conf" "$ipsec_dir/server/swanctl.conf" &&
    echo "deploy: the shipped swanctl.conf has no key line to fill in" >&2
  start_charon "$ipsec_dir/server/strongswan.conf" "$RESULTS/ipsec-server.out" || return 1
  env STRONGSWAN_CONF="$ipsec_dir/server/strongswan.conf" swanctl --load-all --noprompt \
    --file "$ipsec_dir/server/swanctl.conf" >"$RESULTS/ipsec-server-load.out" 2>&1
}

# The client namespace, its link to the guest's, and its addresses. The
# veth ends need no address of their own: a host route with a source on
# each side gives ARP and both directions.
start_client_namespace() {
  rm -f "$RESULTS/ns-ready"
  unshare -n -m sh -c 'mount -n -t tmpfs tmpfs /run && mkdir -p /run/xl2tpd && : >"$0" &&
    exec sleep 100000' "$RESULTS/ns-ready" &
  ns_pid=$!
  ns_enter="nsenter -t $ns_pid -n -m"
  keep_pids="$keep_pids $ns_pid"
  wait_for_file "$RESULTS/ns-ready" 10 || return 1
  ip link add vpn0 type veth peer name vpn1 netns "$ns_pid" || return 1
  ip link set vpn0 up || return 1
  first=${ns_ipsec_addresses%% *}
  {
    echo "link set lo up"
    echo "link set vpn1 up"
    for address in $ns_ipsec_addresses $ns_plain_address $ns_more_addresses; do
      echo "addr add $address/32 dev vpn1"
    done
    echo "route add $server_address/32 dev vpn1 src $first"
  } >"$ipsec_dir/ns-links"
  in_client_ns ip -batch "$ipsec_dir/ns-links" || return 1
  for address in $ns_ipsec_addresses $ns_plain_address $ns_more_addresses; do
    ip route add "$address/32" dev vpn0 src "$server_address" || return 1
  done
}

# The clients' end: one IKEv1 connection with the server per address of
# ns_ipsec_addresses (c<last byte>), transport mode for L2TP, the boot's key.
start_ipsec_client() {
  mkdir -p "$ipsec_dir/client"
  strongswan_conf "$ipsec_dir/client/strongswan.conf" "$RESULTS/ipsec-client.log"
  {
    echo "connections {"
    for address in $ns_ipsec_addresses; do
      cat <<CONN
  c${address##*.} {
    version = 1
    local_addrs = $address
    remote_addrs = $server_address
    proposals = aes256-sha256-modp2048
    local {
      auth = psk
    }
    remote {
      auth = psk
    }
    children {
      l${address##*.} {
        mode = transport
        local_ts = dynamic[udp]
        remote_ts = dynamic[udp/1701]
        esp_proposals = aes256-sha256
      }
    }
  }
CONN
    done
    echo "}"
    echo "secrets {"
    echo "  ike-l2tp {"
    echo "    secret = 0s$ipsec_key"
    echo "  }"
    echo "}"
  } >"$ipsec_dir/client/swanctl.conf"
  start_charon "$ipsec_dir/client/strongswan.conf" "$RESULTS/ipsec-client.out" "$ns_enter" ||
    return 1
  in_client_ns env STRONGSWAN_CONF="$ipsec_dir/client/strongswan.conf" swanctl --load-all --noprompt \
    --file "$ipsec_dir/client/swanctl.conf" >"$RESULTS/ipsec-client-load.out" 2>&1
}

# ipsec_up ADDRESS N: the SA of ADDRESS with the server, as a native client
# sets it up before its L2TP starts; the time it took in N/ike_ms.
ipsec_up() {
  started=$(now_ms)
  in_client_ns env STRONGSWAN_CONF="$ipsec_dir/client/strongswan.conf" swanctl --initiate \
    --ike "c${1##*.}" --child "l${1##*.}" --timeout 30 >"$case_dir/$2/ike.out" 2>&1
  status=$?
  echo $(($(now_ms) - started)) >"$case_dir/$2/ike_ms"
  return $status
}

# Both IPsec ends and the namespace between them (after
# prepare_encryption). From here on the server drops plain L2TP: cases of
# plain L2TP go first.
prepare_ipsec() {
  start_ipsec_server || return 1
  start_client_namespace || return 1
  start_ipsec_client
}

# send_over_link COUNT: COUNT UDP datagrams of 200 bytes over the client
# namespace's one PPP link that is up, to the server's end of it.
send_over_link() {
  in_client_ns python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(int(sys.argv[2])):
    s.sendto(b"x" * 200, (sys.argv[1], 9))
' "$l2tp_server_link" "$1"
}
