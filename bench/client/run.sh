#!/bin/sh
# The client's start-up benchmark: one "kestrad_cli show" round trip against the
# sample daemon, as a whole process, side by side with a minimal C client
# doing the same exchange and with a program that only loads kestrad_cli's
# libraries. Prints the medians (runs interleaved), the ratios and
# kestrad_cli's peak resident memory.
#
#   bench/client/run.sh [BUILD [RUNS]]     (BUILD: a Release build folder)
#
# Counted with callgrind, a "show" is 3.5 million instructions against the
# floor's 3.0; of main's 0.45 million, the log set-up takes 0.25, which is
# why the second logger is made only at its first record (both configured
# at the start cost a ratio of about 1.25).
set -eu
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${2:-2000}
minimal="$BUILD/bench/client/bench_client_minimal"
floor="$BUILD/bench/client/bench_client_floor"
daemon="$BUILD/tests/fixtures/peer/unix_peer"

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrad-bench.XXXXXX")
daemon_pid=""
cleanup() {
  [ -z "$daemon_pid" ] || kill "$daemon_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# kestrad_cli as installed: in the build tree CMake leaves an empty entry in
# its run path (room for the installed one), which costs library look-ups.
cmake --install "$BUILD" --prefix "$work/prefix" >/dev/null
cli="$work/prefix/bin/kestrad_cli"

# The floor must load exactly what kestrad_cli loads.
libs() { ldd "$1" | awk '{ print $1 }' | sort; }
if [ "$(libs "$cli")" != "$(libs "$floor")" ]; then
  echo "run.sh: the floor does not load the same libraries as kestrad_cli" >&2
  exit 1
fi

mkdir "$work/log" "$work/requests"
export NM_LOG_DIR="$work/log" KESTRAD_SOCKET="$work/kestrad.sock"
unset NALOG
printf '{"error":0,"wan":[{"id":1,"ifname":"eth1","ip4_addr":"192.0.2.10"}]}' > "$work/reply"
"$daemon" "$KESTRAD_SOCKET" answer --reply "$work/reply" &
daemon_pid=$!
while [ ! -S "$KESTRAD_SOCKET" ]; do sleep 0.05; done

python3 "$(dirname "$0")/measure.py" "$RUNS" "kestrad_cli=$cli show" \
  "floor=$floor" "minimal=$minimal"
echo "kestrad_cli peak resident memory: $(/usr/bin/time -f %M "$cli" show 2>&1 >/dev/null) KiB"
