#!/bin/sh
# The demo of kestrad_cli: the sample WAN-address daemon in a temporary folder,
# and one client run for each kind of request, each shown with its output, its
# exit status and the log lines it wrote.
set -eu
. "$(dirname "$0")/common"

cli="$BUILD/client/kestrad_cli"
daemon="$BUILD/tests/fixtures/peer/unix_peer"
demo_work kestrad

mkdir "$work/log" "$work/requests"
export NM_LOG_DIR="$work/log"
export KESTRAD_SOCKET="$work/kestrad.sock"
log="$NM_LOG_DIR/KESTRAD.log"
cat > "$work/device_info.json" <<JSON
{"wan": [{"id": 1, "ifname": "eth1"}, {"id": 2, "ifname": "wwan0"}]}
JSON
printf '{"error":0,"wan":[{"id":1,"ifname":"eth1","ip4_addr":"192.0.2.10"}]}' > "$work/reply"

start_daemon() {
  "$daemon" "$KESTRAD_SOCKET" answer --keep "$work/requests" --reply "$work/reply" &
  background_pid=$!
  while [ ! -S "$KESTRAD_SOCKET" ]; do sleep 0.05; done
}

stop_daemon() {
  kill "$background_pid"
  wait "$background_pid" 2>/dev/null || true
  background_pid=""
}

# Runs kestrad_cli with the arguments given and shows what happened.
show() {
  echo "\$ kestrad_cli $(for a in "$@"; do printf "'%s' " "$a"; done)"
  before=0
  [ -f "$log" ] && before=$(wc -l < "$log")
  before_requests=$(ls "$work/requests" | wc -l)
  status=0
  "$cli" "$@" > "$work/out" 2> "$work/err" || status=$?
  sed 's/^/  stdout: /' "$work/out"
  sed 's/^/  stderr: /' "$work/err"
  echo "  exit status: $status"
  # With no_wait the client may end before the daemon has kept the request.
  tries=0
  while [ "$status" = 0 ] && [ "$1" != help ] && [ "$1" != version ] && [ "$tries" -lt 40 ] &&
    [ "$(ls "$work/requests" | wc -l)" = "$before_requests" ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  after_requests=$(ls "$work/requests" | wc -l)
  if [ "$after_requests" -gt "$before_requests" ]; then
    sed 's/^/  daemon received: /; $a\' "$work/requests/request.$after_requests"
  fi
  tail -n "+$((before + 1))" "$log" | sed 's/^/  log: /'
  echo
}

echo "== kestrad_cli: the client of the WAN-address daemon"
echo "   (sample daemon on $KESTRAD_SOCKET, log file $log)"
echo
start_daemon
show help
show version
show add "{\"ifname\": \"wwan0\", \"path\": \"$work/device_info.json\"}"
show add "{\"id\": 1, \"path\": \"$work/device_info.json\", \"ip4_addr\": \"192.0.2.10\"}"
show show
show show '{"no_wait": true}'
echo "-- NALOG set: the records go to standard error"
echo
(
  export NALOG=
  show show '{"debug": true}'
)
echo "-- options that are not a JSON object are ignored"
echo
show delete 'not json'
echo "-- options that cannot be read: nothing is sent"
echo
show show '{"debug": "yes"}'
show add '{"id": 300}'
stop_daemon
echo "-- with no daemon running"
echo
show show
