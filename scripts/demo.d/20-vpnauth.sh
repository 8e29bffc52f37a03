#!/bin/sh
# The demo of the plug-in's bus requests: the reference VPN database service
# on a bus in a temporary folder, PAP-style checks through
# verify_user_account (accepted, refused, unknown user, a long password), and
# a failed-login record through corbel_call's InsertLog, and an account
# locked, unlocked and removed with dezuveriva-passwd while the service runs.
set -eu
. "$(dirname "$0")/common"

service="$BUILD/platform/dezuveriva/dezuveriva"
passwd="$BUILD/platform/dezuveriva/dezuveriva-passwd"
bus="$BUILD/vpnauth/tools/vpnauth_bus"
demo_work vpnauth

echo "== vpnauth: PAP-style checks with the reference VPN database service"
export CORBEL_BUS_DIR="$work/bus"
mkdir "$CORBEL_BUS_DIR"
# The accounts file keeps crypt(3) hashes; dezuveriva-passwd writes them, the
# password on its standard input (on a terminal it would ask twice). It
# makes no file: the package makes the real one, mode 640.
install -m 600 /dev/null "$work/accounts"
printf 'open sesame\n' | "$passwd" -f "$work/accounts" alice
printf 'hunter2\n' | "$passwd" -f "$work/accounts" bob
echo "accounts file (name:hash):"
sed 's/^\([^:]*\):\(.\{16\}\).*/  \1:\2.../' "$work/accounts"

"$service" -a "$work/accounts" -l "$work/records" -v 2> "$work/service.err" &
background_pid=$!
while [ ! -S "$CORBEL_BUS_DIR/DEZUVERIva.sock" ]; do sleep 0.05; done

# Runs one check and shows its output, its stderr lines and its status.
check() {
  user=$1
  password=$2
  echo "\$ echo '$password' | vpnauth_bus verify '$user'"
  status=0
  printf '%s\n' "$password" | "$bus" verify "$user" > "$work/out" 2> "$work/err" || status=$?
  sed 's/^/  stdout: /' "$work/out"
  sed 's/^/  stderr: /' "$work/err"
  echo "  exit status: $status"
}

check alice 'open sesame'
check alice 'open sesamE'
check mallory 'open sesame'
check bob 'hunter2'

echo "== vpnauth: an account locked, unlocked and removed while the service runs"
# Runs dezuveriva-passwd and shows its command line and status.
account() {
  echo "\$ dezuveriva-passwd $*"
  status=0
  "$passwd" -f "$work/accounts" "$@" > "$work/out" 2>&1 || status=$?
  sed 's/^/  /' "$work/out"
  echo "  exit status: $status"
}
account -l bob
check bob 'hunter2'
account -l bob
account -u bob
check bob 'hunter2'
account -d bob
check bob 'hunter2'

echo "== vpnauth: a failed-login record sent to InsertLog"
record='{"log_type":1,"user_name":"mallory","protocol":1,"timestamp":1766300000,"src_ip":"198.51.100.7","action":-1}'
echo "\$ vpnauth_bus insert-log '$record'"
"$bus" insert-log "$record" 2>&1 | sed 's/^/  /'
echo "records file now holds:"
sed 's/^/  /' "$work/records"

kill "$background_pid"
wait "$background_pid" 2>/dev/null || true
background_pid=""
echo "service's own lines (its -v):"
sed 's/^/  /' "$work/service.err"
