#!/bin/sh
# The whole VPN server as an operator ends up with it, booted by systemd in
# user-mode Linux, and booted again: a Debian root (of this machine's
# release) with the built packages (scripts/package) and the distribution's
# xl2tpd, strongSwan (charon-systemd, strongswan-swanctl), pptpd and
# fail2ban, configured from the packaged examples as examples/README.md
# tells (operator-setup.sh), made into one ext4 disk and booted twice, with
# nothing done in between. In each boot a unit of the test (guest-cases.sh)
# drives real clients from a network namespace of their own once the
# system is up, and leaves what it saw in RESULTS/boot-N/; boot_uml_test
# judges it.
#
#   boot-server.sh SOURCE ROOT_CACHE RESULTS
#
# SOURCE is the source tree; ROOT_CACHE the Debian root as mmdebstrap made
# it, kept between runs and made again when missing or when its package set
# changed. RESULTS/progress says how far the run is. Exits 0 when both boots
# ran their cases to the end, 1 when something failed on the way, 77 (and
# RESULTS/skipped says why) when no root can be made here.
set -u
source_dir=$(cd "$1" && pwd)
cache=$2
results=$3
here=$(cd "$(dirname "$0")" && pwd)
deploy=$source_dir/tests/vpnauth/deploy
pppd_lib=$source_dir/tests/vpnauth/pppd

fail() {
  echo "boot-server: FAILED: $*" >&2
  exit 1
}
skip() {
  echo "$*" >"$results/skipped"
  echo "SKIPPED: $*"
  exit 77
}
progress() { echo "$*" >"$results/progress"; }

rm -rf "$results"
mkdir -p "$results" || fail "cannot make $results"
results=$(cd "$results" && pwd)
case "$results" in
  *[[:space:],]*) fail "the results path must hold no white space or comma: hostfs takes it as its mount option" ;;
esac
work=$results/work
mkdir "$work" "$results/install"

[ "$(id -u)" -eq 0 ] || skip "making the guest's root needs root"
for tool in linux mkfs.ext4 dpkg-buildpackage openssl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done

# The packages, built from the tracked files of the tree; kept while those
# files are the same.
debs=$cache.debs
tree_stamp=$(cd "$source_dir" && git ls-files -z | xargs -0 sha256sum | sha256sum)
if [ "$(cat "$debs/.tree" 2>/dev/null)" != "$tree_stamp" ]; then
  progress "building the packages"
  rm -rf "$debs"
  "$source_dir/scripts/package" "$debs" >"$work/package.log" 2>&1 || {
    tail -n 40 "$work/package.log"
    fail "scripts/package (see $work/package.log)"
  }
  echo "$tree_stamp" >"$debs/.tree"
fi
guest_debs="$(ls "$debs"/netmgmt-vpnauth_*.deb "$debs"/netmgmt-dezuveriva_*.deb)" ||
  fail "scripts/package made no netmgmt-vpnauth or netmgmt-dezuveriva"

# The root: minbase, the init, the distribution's daemons, the clients'
# tools and what our packages depend on. The documentation is left out but
# for our packages' (the examples are there).
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || skip "/etc/os-release names no Debian release"
depends=$(for deb in $guest_debs; do dpkg-deb -f "$deb" Depends; echo ","; done |
  tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' | grep -v '^$' | sort -u | paste -sd ,)
daemons=xl2tpd,pptpd,charon-systemd,strongswan-swanctl,fail2ban,python3-systemd,iptables
clients=pptp-linux,kmod,iproute2,procps,python3
include="systemd,$daemons,$clients,$depends"
stamp="$suite $include"
if [ ! -d "$cache" ] || [ "$(cat "$cache/.netmgmt-root" 2>/dev/null)" != "$stamp" ]; then
  command -v mmdebstrap >/dev/null || skip "mmdebstrap is missing (scripts/install-deps installs it)"
  progress "making the guest's root (mmdebstrap $suite)"
  rm -rf "$cache" "$cache.new"
  mmdebstrap --variant=minbase --include="$include" --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/netmgmt-*' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' "$suite" "$cache.new" >"$work/mmdebstrap.log" 2>&1 || {
    tail -n 20 "$work/mmdebstrap.log"
    rm -rf "$cache.new"
    skip "mmdebstrap could not make a Debian $suite root"
  }
  echo "$stamp" >"$cache.new/.netmgmt-root"
  mv "$cache.new" "$cache"
fi

progress "installing the packages and configuring the server"
root=$work/root
cp -a "$cache" "$root" || fail "cannot copy the root"
mkdir "$root/tmp/debs"
# shellcheck disable=SC2086
cp $guest_debs "$root/tmp/debs/"
# Nothing starts in the root while it is made.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
chroot "$root" sh -c 'DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/debs/*.deb' \
  >"$results/install/dpkg.log" 2>&1 || fail "installing the packages (see $results/install/dpkg.log)"
rm -rf "$root/tmp/debs"

# Before the service ever ran: its records file as the package made it.
chroot "$root" stat -c '%U %G %a' /var/lib/dezuveriva/records >"$results/install/records-stat" 2>&1
chroot "$root" stat -c '%U %G %a' /var/lib/dezuveriva >"$results/install/state-stat" 2>&1

# The operator's steps, inside the root, with the key made as the example
# says; the clients' end gets the same key.
key=$(openssl rand -base64 32)
mkdir -p "$root/var/lib/boot-cases"
echo "$key" >"$root/var/lib/boot-cases/ipsec-key"
chmod 600 "$root/var/lib/boot-cases/ipsec-key"
cp "$here/operator-setup.sh" "$root/tmp/operator-setup.sh"
chroot "$root" sh /tmp/operator-setup.sh "0s$key" >"$results/install/operator.log" 2>&1 ||
  fail "the operator's steps (see $results/install/operator.log)"
rm -f "$root/tmp/operator-setup.sh" "$root/usr/sbin/policy-rc.d"

# fail2ban's own check of the configuration, as the admin runs it right
# after the install: the service has written no record yet.
status=0
chroot "$root" fail2ban-client -t >"$results/install/fail2ban-test.out" 2>&1 || status=$?
echo "$status" >"$results/install/fail2ban-test.status"
for unit in strongswan.service xl2tpd.service pptpd.service fail2ban.service \
  dezuveriva.socket dezuveriva.service; do
  echo "$unit $(chroot "$root" systemctl is-enabled "$unit" 2>/dev/null)"
done >"$results/install/enabled"

# What the test adds: the kernel's modules where a machine has them, the
# path of the results folder of the host, the server's address (the appliance's
# network), the unit that drives the clients after each boot, and a power
# off in the place of emergency mode.
kernel=$(ls /usr/lib/uml/modules | head -n 1)
[ -n "$kernel" ] || fail "no modules of the user-mode Linux kernel in /usr/lib/uml/modules"
mkdir -p "$root/lib/modules" "$root/results"
cp -a "/usr/lib/uml/modules/$kernel" "$root/lib/modules/"
echo "$results" >"$root/var/lib/boot-cases/results-path"
lib=$root/usr/local/lib/boot-cases
mkdir -p "$lib"
cp "$deploy/vpn-sessions.sh" "$pppd_lib/pppd-pairs.sh" "$here/guest-cases.sh" "$lib/"
cp "$here/server-address.service" "$here/boot-cases.service" "$root/etc/systemd/system/"
mkdir -p "$root/etc/systemd/system/emergency.service.d"
cp "$here/emergency-poweroff.conf" "$root/etc/systemd/system/emergency.service.d/"
chroot "$root" systemctl enable server-address.service boot-cases.service \
  >"$results/install/test-units.log" 2>&1 || fail "enabling the test's units"

progress "making the disk"
disk=$work/disk.img
size=$(du -sm "$root" | cut -f1)
rm -f "$disk"
mkfs.ext4 -q -F -L guest -d "$root" "$disk" "$((size + 1024))M" >"$work/mkfs.log" 2>&1 ||
  fail "mkfs.ext4 -d (see $work/mkfs.log)"
rm -rf "$root"

# boot N: one boot of the disk, until the guest powers itself off.
boot() {
  progress "boot $1"
  uml_dir=$(mktemp -d "${TMPDIR:-/tmp}/uml-boot.XXXXXX") || fail "no temporary folder"
  status=0
  timeout -k 10 "${UML_TIMEOUT:-900}" linux mem="${UML_MEM:-1024M}" ubd0="$disk" root=/dev/ubda rw \
    init=/lib/systemd/systemd con=null con0=fd:0,fd:1 uml_dir="$uml_dir" umid="boot-$$-$1" \
    </dev/null >"$results/console-$1.log" 2>&1 || status=$?
  rm -rf "$uml_dir"
  [ -e "$results/boot-$1/finished" ] || {
    tail -n 40 "$results/console-$1.log" >&2
    fail "boot $1 did not run its cases to the end (status $status; see $results/console-$1.log)"
  }
}
boot 1
boot 2
progress "done"
rm -f "$disk"
exit 0
