#!/bin/sh
# Builds the Debian packages with scripts/package (lintian errors fail it),
# installs them on this machine with apt-get, checks what an integrator
# relies on, and purges them: the version names this Debian release, no file
# is another package's or its configuration file, pppd loads the plug-in by
# its bare name and parses the packaged option files, the manual pages, every
# file their FILES name and the completion are found, a C program builds
# against the development package with pkg-config, the reference service
# answers it, and the purge leaves no file behind; booted with systemd in user-mode Linux
# (boot-unit.sh), the reference service's unit runs it sandboxed. Runs as
# root; it leaves the machine as it found it, and refuses to start (status
# 77, reported as skipped) when that could not be so: packages of ours
# already installed, files or a user in their way, or other packages that
# the install would pull in.
set -eu
source_dir=$1
work_root=$2
# The Debian root that user-mode Linux boots with systemd, kept between runs.
guest_root=$3
# The plug-in's folder for the pppd whose headers the build found
# (lib/pppd/VERSION).
plugin_dir=/usr/$4

say() { echo "-- $*"; }
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installing packages needs root"
for tool in dpkg-buildpackage lintian apt-get pkg-config pppd man; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps installs it)"
done

packages="netmgmt-kestrad-cli netmgmt-wrapper netmgmt-vpnauth netmgmt-vpnauth-dev netmgmt-dezuveriva"
for p in $packages; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then
    skip "$p is installed on this machine; the test would remove it"
  fi
done

# The reference service's user comes with its package and goes with its purge.
getent passwd dezuveriva >/dev/null || getent group dezuveriva >/dev/null &&
  skip "this machine has a user or group dezuveriva; the purge would remove it"

rm -rf "$work_root"
mkdir -p "$work_root"
work=$(cd "$work_root" && pwd)
debs="$work/debs"
say "building the packages (scripts/package)"
"$source_dir/scripts/package" "$debs" >"$work/package.log" 2>&1 || {
  cat "$work/package.log"
  echo "FAILED: scripts/package"
  exit 1
}
grep -E '^[EWI]: ' "$work/package.log" || true

fail=0
failed() {
  echo "FAILED: $*"
  fail=1
}

# Every path the packages hold, and which of them this machine has already
# (shared folders such as pppd's plug-in folder): the purge must leave exactly
# those.
for deb in "$debs"/*.deb; do
  dpkg-deb -c "$deb" | sed 's/.* \.\//\//; s/ -> .*//; s/\/$//'
done | grep -v '^$' | sort -u >"$work/paths"
# What the maintainer scripts make: the accounts file, the records folder,
# the units' enablement; and the lock that dezuveriva-passwd leaves below.
cat >>"$work/paths" <<PATHS
/etc/dezuveriva/accounts
/etc/dezuveriva/accounts.lock
/var/lib/dezuveriva
/etc/systemd/system/multi-user.target.wants/dezuveriva.service
/etc/systemd/system/sockets.target.wants/dezuveriva.socket
PATHS
: >"$work/existing"
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    echo "$path" >>"$work/existing"
    [ -d "$path" ] || skip "$path is already on this machine and would be lost"
  fi
done <"$work/paths"

# Nothing but our packages may come in: what apt-get would pull in besides
# would stay after the purge.
apt_get() { apt-get -o DPkg::Lock::Timeout=300 -y -q "$@"; }
others=$(cd "$debs" && apt_get -s install ./*.deb 2>/dev/null | sed -n 's/^Inst \([^ ]*\) .*/\1/p' |
  grep -v '^netmgmt-' || true)
[ -z "$others" ] || skip "the install would also bring in: $(echo $others)"

# Package scripts start no service here (the policy applies only when we made
# it), and everything is purged, even when a check fails.
policy=/usr/sbin/policy-rc.d
made_policy=""
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
  installed=""
  for p in $packages $(cd "$debs" && ls *-dbgsym_*.deb 2>/dev/null | sed 's/_.*//'); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok" && installed="$installed $p"
  done
  [ -z "$installed" ] || apt_get purge $installed >"$work/purge.log" 2>&1 ||
    echo "FAILED: purging$installed (see $work/purge.log)"
  if [ -n "$made_policy" ]; then
    rm -f "$policy"
    made_policy=""
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  made_policy=yes
fi

say "the version names this release"
# Debian's name for a build for one stable release, +debNNu1: the builds for
# 12 and 13 differ, and 13's is the newer (tests/scripts checks the order).
release=$(sed -n 's/^VERSION_ID="\{0,1\}\([0-9]*\)"\{0,1\}$/\1/p' /etc/os-release)
expected="$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)+deb${release}u1"
for p in $packages; do
  deb=$(ls "$debs/${p}_"*.deb 2>/dev/null || true)
  [ -n "$deb" ] && [ "$(dpkg-deb -f "$deb" Version)" = "$expected" ] &&
    [ "$(basename "$deb")" = "${p}_${expected}_$(dpkg --print-architecture).deb" ] ||
    failed "$p: ${deb:-no package}, version $([ -z "$deb" ] || dpkg-deb -f "$deb" Version), not $expected"
done

say "installing with apt-get install ./*.deb"
(cd "$debs" && DEBIAN_FRONTEND=noninteractive apt_get install ./*.deb) >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  echo "FAILED: apt-get install"
  exit 1
}

say "pppd loads the plug-in from its own folder, by the bare name"
timeout 20 pppd notty dryrun nodetach logfd 2 plugin vpnauth.so tavio_type L2TP_SERVER \
  </dev/null >"$work/pppd.log" 2>&1 || true
grep -q "^Plugin vpnauth.so loaded." "$work/pppd.log" &&
  grep -q "^Plugin initialized." "$work/pppd.log" &&
  ! grep -q "has no version information" "$work/pppd.log" ||
  failed "pppd did not load vpnauth.so: $(cat "$work/pppd.log")"
dpkg -S "$plugin_dir/vpnauth.so" 2>/dev/null | grep -q '^netmgmt-vpnauth:' ||
  failed "$plugin_dir/vpnauth.so is not netmgmt-vpnauth's"

say "no file of ours is another package's, nor another package's configuration file"
# Every installed package's configuration files, as PACKAGE PATH.
dpkg-query -W -f='${binary:Package}\n${Conffiles}\n' |
  awk '/^[^ ]/ { package = $1; next } /^ \// { print package, $1 }' >"$work/conffiles"
while read -r path; do
  # Folders are shared (/lib itself is a link to one on a merged /usr).
  [ -d "$path" ] && continue
  owners=$(dpkg -S "$path" 2>/dev/null | sed 's/: .*//; s/, /\n/g' | sed 's/:[^:]*$//' | grep -v '^netmgmt-' || true)
  [ -z "$owners" ] || failed "$path is also $(echo $owners)'s"
  others=$(awk -v path="$path" '$2 == path && $1 !~ /^netmgmt-/ { print $1 }' "$work/conffiles")
  [ -z "$others" ] || failed "$path is a configuration file of $(echo $others)"
done <"$work/paths"
options="/etc/ppp/options.vpnauth-l2tp /etc/ppp/options.vpnauth-pptp /etc/ppp/options.vpnauth-pptp-pap"
for file in $options; do
  grep -qx "netmgmt-vpnauth:[^ ]* $file\|netmgmt-vpnauth $file" "$work/conffiles" ||
    failed "$file is no configuration file of netmgmt-vpnauth"
done

say "pppd parses the packaged option files, with the plug-in"
# pppd stops with status 2 at an option it cannot take; with the options
# parsed it goes on (noauth: no secrets to look for here) to the kernel's
# PPP, and stops with status 4 where /dev/ppp is missing, or ends the dry
# run with 0. A copy with an unknown option shows that the check can fail.
parse_options() {
  status=0
  timeout 20 pppd notty dryrun nodetach logfd 2 file "$1" noauth </dev/null >"$work/parse.log" 2>&1 ||
    status=$?
  { [ "$status" -eq 0 ] || [ "$status" -eq 4 ]; } && grep -q "^Plugin vpnauth.so loaded." "$work/parse.log"
}
for file in $options; do
  parse_options "$file" || failed "pppd does not take $file (status $status): $(cat "$work/parse.log")"
done
sed '$a no-such-option' /etc/ppp/options.vpnauth-l2tp >"$work/options.bad"
! parse_options "$work/options.bad" || failed "pppd took an options file with an unknown option"

say "the programs run from /usr"
[ "$(NM_LOG_DIR="$work" kestrad_cli version)" = "CLI VERSION v1.0.0, 2022/10/24" ] ||
  failed "kestrad_cli version"
status=0
/usr/sbin/wrapper 2>"$work/wrapper.err" || status=$?
[ "$status" -eq 2 ] && grep -q "^usage: " "$work/wrapper.err" ||
  failed "wrapper under its own name: status $status, $(cat "$work/wrapper.err")"

say "the installed programs' records"
# A record with its date and time cut off and its line shown as LINE when it
# is a positive number; a line not of that form stays whole, so a comparison
# shows it.
records() {
  sed 's/^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9],[0-9]\{3\} \([A-Z]*\) \[\([^]:]*\):[1-9][0-9]* \([^]]*\)\] /\1 [\2:LINE \3] /' "$1"
}
mkdir "$work/logs"
status=0
NM_LOG_DIR="$work/logs" KESTRAD_SOCKET="$work/no-daemon.sock" kestrad_cli show >/dev/null 2>&1 ||
  status=$?
main="kestrad_cli:LINE int main(int, char**)"
cat >"$work/kestrad_cli.expected" <<RECORDS
INFO [$main] ----------------------------------------
DEBUG [$main] Enter
ERROR [unix_cli.cc:LINE FUNCTION] connect $work/no-daemon.sock: No such file or directory
DEBUG [$main] Exit -1
RECORDS
# The library's function text is its own business; its file field is not.
records "$work/logs/KESTRAD.log" 2>/dev/null |
  sed 's/^\(ERROR \[unix_cli\.cc:LINE \)[^]]*\]/\1FUNCTION]/' >"$work/kestrad_cli.records" || true
[ "$status" -eq 255 ] && diff "$work/kestrad_cli.expected" "$work/kestrad_cli.records" \
  >"$work/kestrad_cli.diff" ||
  failed "kestrad_cli show without a daemon: status $status, records: $(cat "$work/kestrad_cli.diff")"

# wrapper under a daemon name that has no daemon: the child's records, the
# supervisor's at its end, and at the termination signal.
name=nmpkgcheck
mkdir "$work/bin"
ln -s /usr/sbin/wrapper "$work/bin/$name"
NM_LOG_DIR="$work/logs" "$work/bin/$name" 2>/dev/null &
wrapper_pid=$!
n=0
until grep -q " is terminated$" "$work/logs/$name-wrapper.log" 2>/dev/null || [ "$n" -ge 100 ]; do
  sleep 0.05
  n=$((n + 1))
done
kill -TERM "$wrapper_pid"
wait "$wrapper_pid" || true
records "$work/logs/$name-wrapper.log" >"$work/wrapper.records" 2>/dev/null || true
main="wrapper:LINE int main(int, char**)"
child="wrapper:LINE reg_child_sig_handler()::<lambda(int, siginfo_t*, void*)>"
kill_handler="wrapper:LINE reg_log_kill_sig_handler()::<lambda(int, siginfo_t*, void*)>"
head -n 3 "$work/wrapper.records" | sed 's/\] [1-9][0-9]* is terminated$/] PID is terminated/' \
  >"$work/wrapper.first"
cat >"$work/wrapper.expected" <<RECORDS
DEBUG [$main] gonna to run: /usr/sbin/nm-$name
ERROR [$main] what happend:2 ret: -1
ERROR [$child] PID is terminated
RECORDS
diff "$work/wrapper.expected" "$work/wrapper.first" >"$work/wrapper.diff" ||
  failed "wrapper's records of a missing daemon: $(cat "$work/wrapper.diff")"
grep -qxF "DEBUG [$kill_handler] sender_pid: $$ sig:15" "$work/wrapper.records" ||
  failed "wrapper wrote no record of the termination signal from $$"

say "manual pages and completion"
for page in "1 kestrad_cli" "8 wrapper" "8 vpnauth" "8 dezuveriva" "8 dezuveriva-passwd"; do
  set -- $page
  # groff 1.23 justifies the NAME line: more than one space around the dash.
  MANPAGER=cat MANWIDTH=80 man "$1" "$2" 2>/dev/null | grep -q "^ *$2  *- " ||
    failed "man $1 $2 shows no page"
done
for page in kestrad_cli.1 wrapper.8 vpnauth.8 dezuveriva.8 dezuveriva-passwd.8; do
  "$source_dir/tests/man/check-pages.sh" "$source_dir/man" "/usr/share/man/man${page##*.}" "$page" \
    >"$work/page.log" 2>&1 || failed "installed page $page: $(cat "$work/page.log")"
done
# The files their FILES name, as installed: the packages' own, or those that
# come at run time or from elsewhere.
not_packaged="/etc/networkmanagement/device_info.json /var/log/KESTRAD.log /etc/ppp/chap-secrets
/var/run/corbel/DEZUVERIva.sock /var/lib/dezuveriva/records"
for page in kestrad_cli.1 vpnauth.8 dezuveriva.8; do
  MANWIDTH=1000 MANPAGER=cat man --no-hyphenation --no-justification \
    -l "/usr/share/man/man${page##*.}/$page.gz" 2>/dev/null |
    awk '/^[A-Z]/ { files = ($0 == "FILES"); next } files && /^       [^ ]/ { sub(/^ +/, ""); print }' \
      >"$work/$page.files"
  [ -s "$work/$page.files" ] || failed "$page: no FILES"
  while read -r path; do
    path=${path%/}
    echo "$not_packaged" | tr ' ' '\n' | grep -qxF "$path" && continue
    grep -qxF "$path" "$work/paths" || failed "$page names $path, which no package holds"
  done <"$work/$page.files"
done
out=$(bash -c '. /usr/share/bash-completion/bash_completion
  __load_completion kestrad_cli && complete -p kestrad_cli' 2>&1) || true
[ "$out" = "complete -F _kestrad_cli kestrad_cli" ] || failed "no completion for kestrad_cli: $out"

say "a C program against the development package, with the reference service"
cat >"$work/exports.c" <<'PROGRAM'
#include <stdio.h>
#include <string.h>
#include <vpnauth/base64.h>
#include <vpnauth/bus_request.h>

int main(int argc, char** argv) {
  char text[16];
  if (argc != 3 || Base64encode_len(3) != (int)sizeof "YWJj" ||
      Base64encode(text, "abc", 3) != 5 || strcmp(text, "YWJj") != 0) {
    return 3;
  }
  printf("%s %d\n", text, (int)verify_user_account(argv[1], argv[2]));
  return 0;
}
PROGRAM
# shellcheck disable=SC2046
cc -Wall -Werror -o "$work/exports" "$work/exports.c" $(pkg-config --cflags --libs vpnauth) \
  2>"$work/cc.log" || failed "the program does not build: $(cat "$work/cc.log")"
export CORBEL_BUS_DIR="$work/bus"
mkdir "$CORBEL_BUS_DIR"
printf '%s\n' "alice:$(printf 'open sesame\n' | dezuveriva -p)" >"$work/accounts"
dezuveriva -a "$work/accounts" -l "$work/records" &
service_pid=$!
n=0
while [ ! -S "$CORBEL_BUS_DIR/DEZUVERIva.sock" ] && [ "$n" -lt 100 ]; do sleep 0.05; n=$((n + 1)); done
if [ -x "$work/exports" ]; then
  out=$("$work/exports" alice 'open sesame' 2>/dev/null) || failed "exports: status $?"
  [ "$out" = "YWJj 0" ] || failed "exports, right password: $out"
  out=$("$work/exports" alice 'wrong' 2>/dev/null) || failed "exports: status $?"
  [ "$out" = "YWJj -2011" ] || failed "exports, wrong password: $out"
fi

say "the reference service's user, unit and files, the example unit"
IFS=: read -r _ _ uid gid _ _ shell <<USER || true
$(getent passwd dezuveriva)
USER
[ -n "$uid" ] && [ "$uid" -lt 1000 ] && [ "$(getent group "$gid" | cut -d: -f1)" = dezuveriva ] &&
  [ "$shell" = /usr/sbin/nologin ] ||
  failed "no system user dezuveriva of the group dezuveriva: $(getent passwd dezuveriva)"
[ "$(stat -c '%a %U %G' /etc/dezuveriva/accounts 2>/dev/null)" = "640 root dezuveriva" ] ||
  failed "/etc/dezuveriva/accounts: $(stat -c '%a %U %G' /etc/dezuveriva/accounts 2>&1), not root's and readable by its group dezuveriva alone"
# An upgrade from a package that kept the accounts root's alone keeps them and
# opens them to the service.
accounts=/etc/dezuveriva/accounts
printf '%s\n' "alice:$(printf 'open sesame\n' | dezuveriva -p)" >"$accounts"
chown root:root "$accounts"
chmod 600 "$accounts"
cp "$accounts" "$work/accounts.before"
DEBIAN_FRONTEND=noninteractive dpkg -i "$debs"/netmgmt-dezuveriva_*.deb >"$work/upgrade.log" 2>&1 ||
  failed "installing netmgmt-dezuveriva over itself: $(cat "$work/upgrade.log")"
cmp -s "$accounts" "$work/accounts.before" || failed "the upgrade changed $accounts"
[ "$(stat -c '%a %U %G' "$accounts")" = "640 root dezuveriva" ] ||
  failed "after the upgrade, $accounts: $(stat -c '%a %U %G' "$accounts")"
# The installed account command rewrites the packaged file and keeps its
# owner, group and mode; the lock it leaves beside it goes with the purge.
printf 'hunter2\n' | dezuveriva-passwd bob 2>"$work/passwd.log" ||
  failed "dezuveriva-passwd bob: $(cat "$work/passwd.log")"
dezuveriva-passwd -l alice 2>"$work/passwd.log" ||
  failed "dezuveriva-passwd -l alice: $(cat "$work/passwd.log")"
if ! grep -q '^alice:![$]6[$]' "$accounts" || ! grep -q '^bob:[$]6[$]' "$accounts"; then
  failed "dezuveriva-passwd: $accounts holds $(cut -c1-12 "$accounts" | tr '\n' ' ')"
fi
[ "$(stat -c '%a %U %G' "$accounts")" = "640 root dezuveriva" ] ||
  failed "after dezuveriva-passwd, $accounts: $(stat -c '%a %U %G' "$accounts")"
# The units' folder of this release (/lib/systemd/system on Debian 12,
# /usr/lib/systemd/system on 13).
units=$(sed -n 's|^\(/.*lib/systemd/system\)/dezuveriva\.service$|\1|p' "$work/paths")
# How much the unit leaves the service (systemd's own measure, 0 to 10).
systemd-analyze security --offline=yes "$units/dezuveriva.service" >"$work/security.log" 2>&1 || true
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\) .*/\1/p' "$work/security.log")
[ -n "$score" ] && awk -v score="$score" 'BEGIN { exit !(score <= 3.0) }' ||
  failed "dezuveriva.service's exposure is ${score:-unknown}, above 3.0: $(grep '✗\|Overall' "$work/security.log")"
systemd-analyze verify --man=no "$units/dezuveriva.service" >"$work/unit.log" 2>&1 ||
  failed "dezuveriva.service: $(cat "$work/unit.log")"
systemd-analyze verify --man=no "$units/dezuveriva.socket" >"$work/socket.log" 2>&1 ||
  failed "dezuveriva.socket: $(cat "$work/socket.log")"
[ -L /etc/systemd/system/sockets.target.wants/dezuveriva.socket ] ||
  failed "dezuveriva.socket is not enabled"
grep -qx 'ListenStream=/run/corbel/DEZUVERIva.sock' "$units/dezuveriva.socket" ||
  failed "dezuveriva.socket does not hold the bus socket /run/corbel/DEZUVERIva.sock"
rotate=/etc/logrotate.d/netmgmt-dezuveriva
grep -q '^/var/lib/dezuveriva/records {' "$rotate" 2>/dev/null || failed "no $rotate for the records"
# logrotate refuses a "su" to a user that does not exist.
if command -v logrotate >/dev/null && getent passwd dezuveriva >/dev/null; then
  logrotate -d -s "$work/logrotate.state" "$rotate" >"$work/logrotate.log" 2>&1 ||
    failed "logrotate does not take $rotate: $(cat "$work/logrotate.log")"
fi
example=/usr/share/doc/netmgmt-wrapper/examples/systemd/wrapper@.service
mkdir "$work/units"
cp "$example" "$work/units/wrapper@dnsproxy.service" 2>/dev/null || failed "no $example"
systemd-analyze verify --man=no "$work/units/wrapper@dnsproxy.service" >"$work/example.log" 2>&1 ||
  failed "wrapper@.service: $(cat "$work/example.log")"

say "the reference service under its unit, in user-mode Linux with systemd"
if command -v linux >/dev/null; then
  mkdir "$work/guest"
  status=0
  "$source_dir/tests/package/boot-unit.sh" "$debs" "$guest_root" "$work/guest" >"$work/guest.log" 2>&1 ||
    status=$?
  case $status in
    0) ;;
    77) echo "-- not proved: $(tail -n 1 "$work/guest.log")" ;;
    *) failed "the unit in user-mode Linux: $(cat "$work/guest.log")" ;;
  esac
else
  failed "no user-mode Linux kernel ('linux' of the user-mode-linux package)"
fi

say "purging"
cleanup
trap - EXIT
while read -r path; do
  if { [ -e "$path" ] || [ -L "$path" ]; } && ! grep -qxF "$path" "$work/existing"; then
    failed "left after the purge: $path"
  fi
done <"$work/paths"
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed" && failed "$p still installed"
done
getent passwd dezuveriva >/dev/null && failed "the user dezuveriva is left after the purge"
getent group dezuveriva >/dev/null && failed "the group dezuveriva is left after the purge"
left=$(find /etc /lib/systemd /var/lib/systemd -name '*dezuveriva*' 2>/dev/null || true)
[ -z "$left" ] || failed "left after the purge: $left"

[ "$fail" -eq 0 ] && echo "packages build, install, work and purge cleanly"
exit "$fail"
