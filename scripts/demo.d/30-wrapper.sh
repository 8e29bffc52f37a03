#!/bin/sh
# The demo of wrapper: a sample daemon (the tests' reporting daemon, installed
# as nm-sampled where this build's wrapper looks for its daemons) started
# through a link named "sampled", restarted when it exits, sent SIGHUP through
# the wrapper, and stopped with the wrapper on SIGTERM; then the records.
set -eu
: "${BUILD:?BUILD names the build folder}"

wrapper="$BUILD/supervisor/wrapper"
daemons=$(sed -n 's/^WRAPPER_DAEMON_DIR:STRING=//p' "$BUILD/CMakeCache.txt")
work=$(mktemp -d "${TMPDIR:-/tmp}/wrapper-demo.XXXXXX")
wrapper_pid=""
cleanup() {
  [ -n "$wrapper_pid" ] && kill -KILL "$wrapper_pid" 2>/dev/null
  rm -f "${daemons}nm-sampled"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$daemons"
cp "$BUILD/tests/fixtures/supervisor/wrapper_probe_daemon" "${daemons}nm-sampled"
ln -s "$wrapper" "$work/sampled"
export NM_LOG_DIR="$work"
export PROBE_REPORT="$work/report"
report="$work/report"

# The daemon's pid in its n-th start line, once it is ready for signals.
daemon_pid() {
  n=$1
  while :; do
    pid=$(awk '$2 == "start" { s++; if (s == '"$n"') print $1 }' "$report" 2>/dev/null || true)
    if [ -n "$pid" ] && grep -q "^$pid ready" "$report"; then
      echo "$pid"
      return
    fi
    sleep 0.05
  done
}

show_daemon() {
  grep "^$1 " "$report" | grep -v ' env ' | sed 's/^/  daemon reported: /'
}

echo "== wrapper: supervising the sample daemon"
echo "\$ sampled --interval 5 &     (a link to wrapper named after the daemon)"
"$work/sampled" --interval 5 &
wrapper_pid=$!
first=$(daemon_pid 1)
echo "  wrapper pid $wrapper_pid runs ${daemons}nm-sampled as pid $first"
show_daemon "$first"

echo "\$ kill -TERM $first     (the daemon itself ends)"
kill -TERM "$first"
second=$(daemon_pid 2)
echo "  started again at once: pid $second"
show_daemon "$second" | grep -v argv

echo "\$ kill -HUP $wrapper_pid     (to the wrapper: forwarded, nothing logged)"
kill -HUP "$wrapper_pid"
while ! grep -q "^$second signal 1 " "$report"; do sleep 0.05; done
grep "^$second signal 1 " "$report" | sed 's/^/  daemon reported: /'

echo "\$ kill -TERM $wrapper_pid     (to the wrapper: forwarded, then it stops with the daemon)"
kill -TERM "$wrapper_pid"
status=0
wait "$wrapper_pid" || status=$?
wrapper_pid=""
grep "^$second signal 15\|^$second end" "$report" | sed 's/^/  daemon reported: /'
echo "  wrapper exit status: $status"

echo "-- records in sampled-wrapper.log"
sed 's/^/  /' "$work/sampled-wrapper.log"
