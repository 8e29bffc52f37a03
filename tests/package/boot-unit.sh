#!/bin/sh
# Boots user-mode Linux with systemd as its init on a Debian root (of this
# machine's release) that holds the built packages, and starts
# dezuveriva.service there, under every restriction of its unit: root
# answers a verification through the service's socket (as pppd does), a
# failed-login record lands in its records as its own user's, and the
# process runs as that user with no capability, no new privileges and a
# system-call filter. Prints what failed and exits 1; exits 77 when the root
# cannot be made (no mmdebstrap or no Debian archive).
#
#   boot-unit.sh DEBS ROOT_CACHE WORK
#
# ROOT_CACHE is the Debian root as mmdebstrap made it, kept between runs and
# made again when missing; each run boots a copy of it in WORK.
set -eu
debs=$1
cache=$2
work=$3

# The guest is of this machine's release, which built the packages; besides
# minbase it holds the init and what the packages depend on.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || {
  echo "SKIPPED: /etc/os-release names no Debian release"
  exit 77
}
guest_debs="$(ls "$debs"/netmgmt-dezuveriva_*.deb "$debs"/netmgmt-vpnauth_*.deb)"
depends=$(for deb in $guest_debs; do dpkg-deb -f "$deb" Depends; echo ","; done |
  tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' | grep -v '^$' | sort -u | paste -sd ,)
include="systemd,$depends"
stamp="$suite $include"
if [ ! -d "$cache" ] || [ "$(cat "$cache/.netmgmt-root" 2>/dev/null)" != "$stamp" ]; then
  command -v mmdebstrap >/dev/null || {
    echo "SKIPPED: mmdebstrap is missing (scripts/install-deps installs it)"
    exit 77
  }
  rm -rf "$cache" "$cache.new"
  mmdebstrap --variant=minbase --include="$include" --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    "$suite" "$cache.new" >"$work/mmdebstrap.log" 2>&1 || {
    tail -n 20 "$work/mmdebstrap.log"
    rm -rf "$cache.new"
    echo "SKIPPED: mmdebstrap could not make a Debian $suite root"
    exit 77
  }
  echo "$stamp" >"$cache.new/.netmgmt-root"
  mv "$cache.new" "$cache"
fi

root="$work/root"
rm -rf "$root"
cp -a "$cache" "$root"

fail=0
failed() {
  printf 'FAILED: %s\n' "$*"
  fail=1
}

# The packages go in as on any machine; nothing starts in the root meanwhile.
mkdir "$root/tmp/debs"
cp $guest_debs "$root/tmp/debs/"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
chroot "$root" sh -c 'DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/debs/*.deb' \
  >"$work/guest-install.log" 2>&1 || {
  cat "$work/guest-install.log"
  echo "FAILED: installing the packages in the root"
  exit 1
}
rm -f "$root/usr/sbin/policy-rc.d"
printf '%s\n' "alice:$(printf 'open sesame\n' | chroot "$root" dezuveriva -p)" \
  >"$root/etc/dezuveriva/accounts"

# The caller: root, like pppd, through the plug-in's exports.
cat >"$work/bus-client.c" <<'PROGRAM'
#include <stdio.h>
#include <string.h>
#include <vpnauth/bus_request.h>
#include <vpnauth/failed_login.h>

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "verify") == 0) {
    printf("%d\n", (int)verify_user_account(argv[2], argv[3]));
  } else if (argc == 3 && strcmp(argv[1], "record") == 0) {
    printf("%d\n", add_server_connection_log(argv[2]));
  } else {
    return 2;
  }
  return 0;
}
PROGRAM
# shellcheck disable=SC2046
cc -Wall -Werror -o "$root/usr/local/bin/bus-client" "$work/bus-client.c" \
  $(pkg-config --cflags --libs vpnauth) 2>"$work/cc.log" || {
  cat "$work/cc.log"
  echo "FAILED: the caller does not build"
  exit 1
}

# Inside the guest, once it is up: start the unit, call it, look at the
# process, power off.
cat >"$root/usr/local/sbin/check-unit" <<'CHECK'
#!/bin/sh
out=/check-unit.out
exec >"$out.part" 2>&1
echo "at-boot $(systemctl is-active dezuveriva.service)"
systemctl stop dezuveriva.service
# hostfs gives every file it makes the owner of the kernel's process on the
# host: the records go on a file system of the guest's own.
mount -t tmpfs -o mode=0700 tmpfs /var/lib/dezuveriva
# Records as a package that ran the service as root left them.
echo '{"log_type":1,"user_name":"before","action":-1}' >/var/lib/dezuveriva/records
chmod 600 /var/lib/dezuveriva/records
systemctl start dezuveriva.service
echo "start $?"
n=0
while [ ! -S /run/corbel/DEZUVERIva.sock ] && [ "$n" -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
echo "verify-right $(bus-client verify alice 'open sesame')"
echo "verify-wrong $(bus-client verify alice wrong)"
echo "record $(bus-client record '{"log_type":1,"user_name":"mallory","action":-1}')"
pid=$(systemctl show -P MainPID dezuveriva.service)
echo "pid $pid"
grep -E '^(Uid|Gid|CapEff|CapBnd|NoNewPrivs|Seccomp):' "/proc/$pid/status"
echo "socket $(stat -c '%U %a' /run/corbel/DEZUVERIva.sock)"
systemctl stop dezuveriva.service
echo "records $(stat -c '%U %G %a' /var/lib/dezuveriva/records)"
echo "records-text $(paste -sd ' ' /var/lib/dezuveriva/records)"
echo "state $(stat -c '%U %a' /var/lib/dezuveriva)"
journalctl -b -u dezuveriva.service --no-pager -o cat | sed 's/^/journal /'
# That this kernel enforces a filter, not only installs it: a call the
# filter names fails, the same call without it succeeds.
systemctl start filter-probe.service
echo "filtered-call $?"
systemctl start plain-probe.service
echo "plain-call $?"
mv "$out.part" "$out"
systemctl poweroff --no-block 2>/dev/null
CHECK
chmod 755 "$root/usr/local/sbin/check-unit"
cat >"$root/etc/systemd/system/check-unit.service" <<'UNIT'
[Unit]
Description=The reference service under its unit
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/check-unit
UNIT
printf '[Service]\nType=oneshot\nExecStart=/bin/chown 0 /tmp\n' \
  >"$root/etc/systemd/system/plain-probe.service"
printf '[Service]\nType=oneshot\nExecStart=/bin/chown 0 /tmp\nSystemCallFilter=~@chown\n' \
  >"$root/etc/systemd/system/filter-probe.service"
ln -s /etc/systemd/system/check-unit.service \
  "$root/etc/systemd/system/multi-user.target.wants/check-unit.service"

uml_dir=$(mktemp -d "${TMPDIR:-/tmp}/uml-unit.XXXXXX")
status=0
timeout -k 10 300 linux mem=512M rootfstype=hostfs rootflags="$root" rw \
  init=/lib/systemd/systemd con=null con0=fd:0,fd:1 uml_dir="$uml_dir" umid="unit-$$" \
  </dev/null >"$work/console.log" 2>&1 || status=$?
rm -rf "$uml_dir"
result="$root/check-unit.out"
[ -f "$result" ] || {
  tail -n 40 "$work/console.log"
  echo "FAILED: the guest did not run its check to the end (status $status; see $work/console.log)"
  exit 1
}
cp "$result" "$work/guest.out"

value() { sed -n "s/^$1[: ][[:space:]]*//p" "$result" | head -n 1; }
uid=$(sed -n 's/^dezuveriva:[^:]*:\([0-9]*\):.*/\1/p' "$root/etc/passwd")
[ -n "$uid" ] || failed "the package made no user dezuveriva in the guest"
[ "$(value at-boot)" = active ] || failed "the enabled unit is $(value at-boot) after the boot"
[ "$(value start)" = 0 ] || failed "systemctl start dezuveriva.service: status $(value start)"
[ "$(value verify-right)" = 0 ] || failed "the right password: $(value verify-right)"
[ "$(value verify-wrong)" = -2011 ] || failed "a wrong password: $(value verify-wrong)"
[ "$(value record)" = 0 ] || failed "the failed-login record: $(value record)"
gid=$(sed -n 's/^dezuveriva:[^:]*:\([0-9]*\):.*/\1/p' "$root/etc/group")
[ "$(value Uid)" = "$uid	$uid	$uid	$uid" ] || failed "the service's Uid: $(value Uid), not dezuveriva's $uid"
[ "$(value Gid)" = "$gid	$gid	$gid	$gid" ] || failed "the service's Gid: $(value Gid), not dezuveriva's $gid"
[ "$(value CapEff)" = 0000000000000000 ] && [ "$(value CapBnd)" = 0000000000000000 ] ||
  failed "the service keeps capabilities: $(value CapEff) (bound $(value CapBnd))"
[ "$(value NoNewPrivs)" = 1 ] || failed "the service may gain privileges"
[ "$(value Seccomp)" = 2 ] || failed "the service has no system-call filter (Seccomp $(value Seccomp))"
[ "$(value filtered-call)" != 0 ] && [ "$(value plain-call)" = 0 ] ||
  failed "the guest's kernel does not enforce system-call filters (filtered $(value filtered-call), plain $(value plain-call))"
# Whoever makes the socket (the service, or systemd for it), only root and
# the service's user may connect: no one else may ask for verifications.
case $(value socket) in
  "dezuveriva "[0-7][0145][0145] | "root "[0-7][0145][0145]) ;;
  *) failed "the socket (owner, mode): $(value socket)" ;;
esac
[ "$(value records)" = "dezuveriva dezuveriva 600" ] || failed "the records: $(value records)"
[ "$(value records-text)" = '{"log_type":1,"user_name":"before","action":-1} {"log_type":1,"user_name":"mallory","action":-1}' ] ||
  failed "the records, root's earlier one and the new one: $(value records-text)"
[ "$(value state)" = "dezuveriva 700" ] || failed "/var/lib/dezuveriva: $(value state)"
if [ "$fail" -eq 0 ]; then
  rm -rf "$root"
else
  sed -n 's/^journal //p' "$result"
fi
exit "$fail"
