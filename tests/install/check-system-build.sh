#!/bin/sh
# Builds the tools with -DNM_PLATFORM=system against the stand-ins installed
# into a separate prefix as the appliance installs its own libraries, then
# installs them and runs each against the fixtures of the bundled build:
# kestrad_cli with the sample daemon, wrapper with a daemon of its own, and
# the plug-in's verify_user_account with the reference service.
set -eu
build=$1
source_dir=$2
plugin_dir=$3
work=$(mktemp -d)
service_pid=""
wrapper_pid=""
cleanup() {
  [ -n "$wrapper_pid" ] && kill -KILL "$wrapper_pid" 2>/dev/null
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail=0
failed() {
  echo "FAILED: $*"
  fail=1
}

appliance="$work/appliance"
echo "-- installing the stand-ins as the appliance's libraries into $appliance"
cmake --install "$build" --prefix "$appliance" --component appliance >/dev/null

echo "-- configuring and building in system mode"
# With the sanitizers of the bundled build, whose libraries stand in here.
sanitize=$(sed -n 's/^NM_SANITIZE:BOOL=//p' "$build/CMakeCache.txt")
cc_sanitize=""
case $sanitize in ON | on | TRUE | true | 1) cc_sanitize="-fsanitize=address,undefined" ;; esac
# With the path mapping that distributions add (dpkg-buildflags' is
# -ffile-prefix-map=SOURCE=.): the records' file fields must not follow it.
mapping="-ffile-prefix-map=$source_dir=/usr/src/netmgmt"
cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DNM_PLATFORM=system \
  -DNM_SANITIZE="${sanitize:-OFF}" -DCMAKE_C_FLAGS="$mapping" -DCMAKE_CXX_FLAGS="$mapping" \
  -DCMAKE_PREFIX_PATH="$appliance" -DBUILD_TESTING=OFF \
  -DWRAPPER_DAEMON_DIR="$work/daemons/" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j 4 >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
prefix="$work/prefix"
cmake --install "$work/build" --prefix "$prefix" >/dev/null

echo "-- checking the installed files"
for lib in libpellor-utils libhalyard libcorbel; do
  if find "$work/build" "$prefix" -name "$lib.so*" | grep -q .; then
    failed "the system build built or installed a stand-in: $lib"
  fi
done
[ -e "$prefix/lib/netmgmt" ] && failed "the system build installed the private folder"
# The appliance's libraries are the loader's to find, here through the
# library path, as /usr/lib is on the appliance.
export LD_LIBRARY_PATH="$appliance/lib"
for file in bin/kestrad_cli sbin/wrapper $plugin_dir/vpnauth.so; do
  if [ ! -f "$prefix/$file" ]; then
    failed "missing: $file"
    continue
  fi
  if readelf -d "$prefix/$file" | grep -q "R.*PATH"; then
    failed "$file has a run path: $(readelf -d "$prefix/$file" | grep "R.*PATH")"
  fi
  if ldd "$prefix/$file" | grep -q "not found"; then
    failed "unresolved libraries of $file: $(ldd "$prefix/$file" | grep "not found")"
  fi
done
ldd "$prefix/bin/kestrad_cli" | grep -q "libpellor-utils.so.1 => $appliance/lib/" ||
  failed "kestrad_cli does not load the appliance's libpellor-utils"
ldd "$prefix/sbin/wrapper" | grep -q "libhalyard.so.1 => $appliance/lib/" ||
  failed "wrapper does not load the appliance's libhalyard"
ldd "$prefix/$plugin_dir/vpnauth.so" | grep -q "libcorbel.so.1 => $appliance/lib/" ||
  failed "vpnauth.so does not load the appliance's libcorbel"

echo "-- kestrad_cli against the sample daemon"
export NM_LOG_DIR="$work"
export KESTRAD_SOCKET="$work/kestrad.sock"
mkdir "$work/requests"
printf '{"error":0,"wan":[]}' >"$work/reply"
"$build/tests/fixtures/peer/unix_peer" "$KESTRAD_SOCKET" answer --keep "$work/requests" \
  --reply "$work/reply" &
daemon_pid=$!
n=0
while [ ! -S "$KESTRAD_SOCKET" ] && [ "$n" -lt 100 ]; do sleep 0.05; n=$((n + 1)); done
out=$("$prefix/bin/kestrad_cli" show '{"debug":true}') || failed "kestrad_cli show: status $?"
[ "$out" = '{"error":0,"wan":[]}' ] || failed "kestrad_cli show printed: $out"
request=$(cat "$work/requests/request."* 2>/dev/null || true)
[ "$request" = '{"command":"show","debug":true}' ] || failed "the daemon received: $request"
grep -q " DEBUG \[kestrad_cli:[1-9][0-9]* int main(int, char\*\*)\] Exit 0$" "$work/KESTRAD.log" ||
  failed "no Exit record of the file kestrad_cli in KESTRAD.log: $(cat "$work/KESTRAD.log")"
grep -q " DEBUG \[unix_cli\.cc:[1-9][0-9]* [^]]*\] connected to $KESTRAD_SOCKET$" "$work/KESTRAD.log" ||
  failed "no record of the file unix_cli.cc in KESTRAD.log: $(cat "$work/KESTRAD.log")"
kill "$daemon_pid" 2>/dev/null || true
wait "$daemon_pid" 2>/dev/null || true

echo "-- wrapper supervising a daemon"
mkdir "$work/daemons"
cat >"$work/daemons/nm-sleeper" <<DAEMON
#!/bin/sh
echo "\$*" >>"$work/started"
exec sleep 60
DAEMON
chmod 755 "$work/daemons/nm-sleeper"
ln -s "$prefix/sbin/wrapper" "$work/sleeper"
"$work/sleeper" -x one &
wrapper_pid=$!
n=0
while [ ! -s "$work/started" ] && [ "$n" -lt 100 ]; do sleep 0.05; n=$((n + 1)); done
[ "$(cat "$work/started" 2>/dev/null)" = "-x one" ] || failed "the daemon was not started with its arguments"
kill -TERM "$wrapper_pid" 2>/dev/null
status=0
wait "$wrapper_pid" || status=$?
wrapper_pid=""
[ "$status" -eq 0 ] || failed "wrapper ended with $status after SIGTERM"
grep -q " DEBUG \[wrapper:[1-9][0-9]* int main(int, char\*\*)\] gonna to run: $work/daemons/nm-sleeper$" \
  "$work/sleeper-wrapper.log" ||
  failed "no start record of the file wrapper in sleeper-wrapper.log: $(cat "$work/sleeper-wrapper.log")"

echo "-- the plug-in's verify_user_account with the reference service"
export CORBEL_BUS_DIR="$work/bus"
mkdir "$CORBEL_BUS_DIR"
service="$build/platform/dezuveriva/dezuveriva"
printf '%s\n' "alice:$(printf 'open sesame\n' | "$service" -p)" >"$work/accounts"
"$service" -a "$work/accounts" -l "$work/records" &
service_pid=$!
cat >"$work/verify.c" <<'PROGRAM'
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
int main(int argc, char** argv) {
  void* plugin = dlopen(argv[1], RTLD_NOW);
  if (plugin == NULL || argc != 4) {
    fprintf(stderr, "%s\n", dlerror());
    return 99;
  }
  int32_t (*verify)(const char*, const char*) =
      (int32_t(*)(const char*, const char*))dlsym(plugin, "verify_user_account");
  printf("%d\n", (int)verify(argv[2], argv[3]));
  return 0;
}
PROGRAM
# shellcheck disable=SC2086
cc $cc_sanitize -o "$work/verify" "$work/verify.c" -ldl
n=0
while [ ! -S "$CORBEL_BUS_DIR/DEZUVERIva.sock" ] && [ "$n" -lt 100 ]; do sleep 0.05; n=$((n + 1)); done
plugin="$prefix/$plugin_dir/vpnauth.so"
out=$("$work/verify" "$plugin" alice 'open sesame' 2>/dev/null) || failed "verify: status $?"
[ "$out" = 0 ] || failed "the right password gave $out"
out=$("$work/verify" "$plugin" alice 'wrong' 2>/dev/null) || failed "verify: status $?"
[ "$out" = -2011 ] || failed "a wrong password gave $out"

[ "$fail" -eq 0 ] && echo "system build against the installed libraries works"
exit "$fail"
