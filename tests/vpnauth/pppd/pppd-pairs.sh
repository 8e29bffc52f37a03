# Functions for the cases that uml-init.sh runs. A case begins with
# begin_case, sets up pppd's secrets and the bus services it wants (PAP
# needs no pap-secrets line: the plug-in's hooks offer and decide it), runs one
# pair (a server pppd whose pty option starts the client pppd) and ends with
# end_case, which waits for what the pair left running and then ends it.
# A case's files: server.log and client.log (pppd's logs), status (the
# server's exit status), elapsed_ms (the pair's run time), auth-up.env (the
# environment of /etc/ppp/auth-up, when it ran), leftovers (processes still
# running when the case had to end them) and whatever its services write.

# The root is the host's own file system: /run (and so /var/run) and
# /etc/ppp get a tmpfs of this kernel first, and mount keeps no table (-n),
# so that the host's files stay untouched.
prepare_kernel() {
  mount -n -t tmpfs tmpfs /run || return 1
  mount -n -t tmpfs tmpfs /etc/ppp || return 1
  mount -n -t proc proc /proc || return 1
  mount -n -t sysfs sysfs /sys || return 1
  mkdir -p /dev/pts && mount -n -t devpts devpts /dev/pts || return 1
  modules=/usr/lib/uml/modules/$(uname -r)/kernel
  for module in drivers/net/slip/slhc lib/crc-ccitt drivers/net/ppp/ppp_generic \
    drivers/net/ppp/ppp_async; do
    insmod "$modules/$module.ko" || return 1
  done
  [ -c /dev/ppp ] || return 1
  install_stage
}

# STAGE holds the project installed with the prefix /usr: an overlay on /usr,
# for this kernel only, takes it in, so that pppd finds "plugin vpnauth.so"
# in its own plug-in folder as it would on the appliance.
install_stage() {
  [ -n "${STAGE:-}" ] || return 0
  insmod "$modules/fs/overlayfs/overlay.ko" || return 1
  mkdir -p /run/usr/upper /run/usr/work || return 1
  mount -n -t overlay overlay -o lowerdir=/usr,upperdir=/run/usr/upper,workdir=/run/usr/work /usr ||
    return 1
  cp -R "$STAGE/usr/." /usr/ || return 1
}

now_ms() { date +%s%3N; }

begin_case() {
  case_name=$1
  case_dir=$RESULTS/$1
  # The line that the test command shows while the kernel runs (replaced
  # whole, so that it is never read half written).
  echo "case $1" >"$RESULTS/progress.new" && mv "$RESULTS/progress.new" "$RESULTS/progress"
  mkdir -p "$case_dir"
  rm -rf /etc/ppp/* /run/case
  mkdir -p /run/case/bus
  bus_dir=/run/case/bus
  service_pid=
  # Scripts run without PATH; auth-up runs only after an accepted login.
  printf '#!/bin/sh\n/usr/bin/env >%s/auth-up.env\n' "$case_dir" >/etc/ppp/auth-up
  chmod 755 /etc/ppp/auth-up
  echo "== case $case_name ($(now_ms))"
}

# chap_secret CLIENT SECRET
chap_secret() {
  printf '%s server %s *\n' "$1" "$2" >>/etc/ppp/chap-secrets
  chmod 600 /etc/ppp/chap-secrets
}

# wait_for_file PATH SECONDS
wait_for_file() {
  tries=$(($2 * 10))
  while [ ! -e "$1" ] && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  [ -e "$1" ]
}

# wait_for_text PATH TEXT SECONDS: PATH a file, or a folder of files.
wait_for_text() {
  tries=$(($3 * 10))
  while ! grep -rqF -- "$2" "$1" 2>/dev/null && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
}

# write_accounts USER PASSWORD...: the reference service's accounts file,
# /run/case/accounts, with these accounts.
write_accounts() {
  : >/run/case/accounts
  while [ $# -ge 2 ]; do
    printf '%s:%s\n' "$1" "$(printf '%s\n' "$2" | "$DEZUVERIVA" -p)" >>/run/case/accounts
    shift 2
  done
}

# start_service USER PASSWORD...: the reference VPN database service with
# these accounts; its records go to the case's file "records".
start_service() {
  write_accounts "$@"
  : >"$case_dir/records"
  "$DEZUVERIVA" -a /run/case/accounts -l "$case_dir/records" -d "$bus_dir" \
    2>"$case_dir/service.log" &
  service_pid=$!
  wait_for_file "$bus_dir/DEZUVERIva.sock" 10
}

# A service that keeps each call in the case's folder "capture" (request.1,
# .2 and on) and never answers.
start_hung_service() {
  mkdir -p "$case_dir/capture"
  "$UNIX_PEER" "$bus_dir/DEZUVERIva.sock" hang --keep "$case_dir/capture" &
  service_pid=$!
  wait_for_file "$bus_dir/DEZUVERIva.sock" 10
}

# run_pair USER PASSWORD SERVER_OPTION...: the client logs in as USER with
# PASSWORD (given through an options file, so that it stays out of the logs).
run_pair() {
  user=$1
  printf 'password %s\n' "$2" >/run/case/client.options
  shift 2
  started=$(now_ms)
  CORBEL_BUS_DIR=$bus_dir pppd nodetach logfd 2 debug noip noipv6 noccp nodeflate nobsdcomp \
    novj lcp-restart 1 name server "$@" \
    pty "exec pppd nodetach notty logfd 2 debug noip noipv6 noccp nodeflate nobsdcomp novj \
lcp-restart 1 noauth remotename server file /run/case/client.options user '$user' 2>$case_dir/client.log" \
    >"$case_dir/server.out" 2>"$case_dir/server.log"
  echo $? >"$case_dir/status"
  echo $(($(now_ms) - started)) >"$case_dir/elapsed_ms"
}

# Sets record_child to the pid of the plug-in's record child, empty when
# none runs.
find_record_child() {
  record_child=
  for entry in /proc/[0-9]*; do
    read -r comm <"$entry/comm" 2>/dev/null || continue
    [ "$comm" = vpnauth-record ] && record_child=${entry#/proc/}
  done
  [ -n "$record_child" ]
}

# is_running PID: neither gone nor a zombie.
is_running() {
  read -r stat <"/proc/$1/stat" 2>/dev/null || return 1
  # shellcheck disable=SC2086
  set -- $stat
  [ "$3" != Z ]
}

# signal_record_child SIGNAL SECONDS: notes the record child's signal state
# in the case's file "record-child.status", sends it SIGNAL and writes to
# "record-child.end" whether it ended ("ended") within SECONDS or not.
signal_record_child() {
  find_record_child || return 0
  grep '^Sig' "/proc/$record_child/status" >"$case_dir/record-child.status"
  kill "-$1" "$record_child"
  tries=$(($2 * 10))
  while is_running "$record_child" && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  if is_running "$record_child"; then
    echo running >"$case_dir/record-child.end"
  else
    echo ended >"$case_dir/record-child.end"
  fi
}

# Sets lingering to the processes other than init and the services: the
# kernel's threads have kthreadd (2) as parent, zombies are done.
find_lingering() {
  lingering=
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    case " 1 2 $service_pid " in *" $pid "*) continue ;; esac
    read -r stat <"$entry/stat" 2>/dev/null || continue
    # shellcheck disable=SC2086
    set -- $stat
    [ "$4" = 2 ] && continue
    [ "$3" = Z ] && continue
    lingering="$lingering $pid"
  done
}

# wait_settled SECONDS: waits until nothing but init and the services runs.
wait_settled() {
  waited=0
  while find_lingering && [ -n "$lingering" ] && [ "$waited" -lt "$(($1 * 10))" ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
}

# end_case [SECONDS]: gives the pair's processes SECONDS (default 20) to end,
# notes and ends what is left, then stops the services.
end_case() {
  wait_settled "${1:-20}"
  : >"$case_dir/leftovers"
  for pid in $lingering; do
    tr '\0' ' ' <"/proc/$pid/cmdline" >>"$case_dir/leftovers" 2>/dev/null
    echo >>"$case_dir/leftovers"
  done
  kill -KILL -1 2>/dev/null
  wait
}
