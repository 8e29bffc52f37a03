#!/bin/sh
# Debian's fail2ban reads the shipped jail and filter (examples/fail2ban)
# with its own configuration, and makes of them what examples/README.md
# says: the records file read by polling, 5 failures in 10 minutes, a ban of
# an hour, dropped on every port of TCP, UDP, GRE and ESP with nftables, or
# with iptables in the jail's variant for kernels without nftables' inet
# tables; without the records file (the service not installed, or purged)
# the configuration still passes "fail2ban-client -t". Only
# fail2ban-client's dump and test: no server is started.
#
#   check-fail2ban-jail.sh EXAMPLES
set -u
examples=$1
command -v fail2ban-client >/dev/null || {
  echo "check-fail2ban-jail: no fail2ban-client (scripts/install-deps installs fail2ban)" >&2
  exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/fail2ban-jail.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
cp -R /etc/fail2ban "$work/conf" || exit 1
# Debian's own jail.d enables sshd, whose log this machine may not have.
rm -f "$work"/conf/jail.d/*
cp "$examples/fail2ban/filter.conf" "$work/conf/filter.d/dezuveriva.conf" || exit 1
cp "$examples/fail2ban/jail.conf" "$work/conf/jail.d/dezuveriva.conf" || exit 1
# The one change: the records file of this check in the place of the
# service's, which fail2ban wants to exist.
: >"$work/records"
sed -i "s|^logpath = /var/lib/dezuveriva/records\$|logpath = $work/records|" \
  "$work/conf/jail.d/dezuveriva.conf"
fail2ban-client -c "$work/conf" -d >"$work/dump" 2>&1 || {
  cat "$work/dump" >&2
  echo "check-fail2ban-jail: FAILED: fail2ban does not read the jail" >&2
  exit 1
}

failed=0
expect() {
  grep -qF -- "$1" "$work/dump" || {
    echo "check-fail2ban-jail: FAILED: not in fail2ban's reading of the jail: $1" >&2
    failed=1
  }
}
expect "['add', 'dezuveriva', 'polling']"
expect "['set', 'dezuveriva', 'addlogpath', '$work/records', 'head']"
expect "['set', 'dezuveriva', 'maxretry', 5]"
expect "['set', 'dezuveriva', 'findtime', '10m']"
expect "['set', 'dezuveriva', 'bantime', '1h']"
expect "['set', 'dezuveriva', 'datepattern', '(?<=\"timestamp\":){EPOCH}(?=,\"src_ip\":)']"
expect "['set', 'dezuveriva', 'addaction', 'nftables']"
expect 'add rule inet f2b-table f2b-chain meta l4proto \\{ tcp,udp,gre,esp \\} <addr_family> saddr @<addr_set> drop'
expect "['actionban', 'nft add element inet f2b-table <addr_set> \\\\{ <ip> \\\\}']"
# No other jail: the check is of this one alone.
[ "$(grep -c "^\['start', " "$work/dump")" = 1 ] || {
  echo "check-fail2ban-jail: FAILED: other jails started too" >&2
  failed=1
}

# Without the records, the jail still starts, on /dev/null alone: fail2ban
# would refuse its whole configuration for a jail that has no file.
rm "$work/records"
fail2ban-client -c "$work/conf" -t >"$work/test.out" 2>&1 || {
  cat "$work/test.out" >&2
  echo "check-fail2ban-jail: FAILED: without the records file fail2ban refuses the configuration" >&2
  failed=1
}
fail2ban-client -c "$work/conf" -d >"$work/dump" 2>&1
expect "['set', 'dezuveriva', 'addlogpath', '/dev/null', 'head']"
grep -qF "'addlogpath', '$work/records'" "$work/dump" && {
  echo "check-fail2ban-jail: FAILED: a missing records file is watched" >&2
  failed=1
}

# The iptables variant, as the jail's comment has it swapped in: a chain of
# its own fed by one rule per protocol, each ban a DROP of the address.
sed -i 's/^banaction = nftables/# &/; s/^# \(banaction = iptables-allports\)/\1/' \
  "$work/conf/jail.d/dezuveriva.conf"
fail2ban-client -c "$work/conf" -d >"$work/dump" 2>&1 || {
  cat "$work/dump" >&2
  echo "check-fail2ban-jail: FAILED: fail2ban does not read the jail's iptables variant" >&2
  failed=1
}
expect "['set', 'dezuveriva', 'addaction', 'iptables-allports']"
expect "for proto in \$(echo 'tcp,udp,gre,esp' | sed 's/,/ /g'); do"
expect "<iptables> -I INPUT -p \$proto -j f2b-dezuveriva"
expect "['actionban', '<iptables> -I f2b-dezuveriva 1 -s <ip> -j <blocktype>']"
expect "['blocktype', 'DROP']"
[ "$failed" = 0 ] && echo "check-fail2ban-jail: the shipped jail reads as documented"
exit "$failed"
