#!/bin/sh
# Debian's fail2ban reads the shipped jail and filter (examples/fail2ban)
# with its own configuration, and makes of them what examples/README.md
# says: the records file read by polling, 5 failures in 10 minutes, a ban of
# an hour, dropped on every port of TCP, UDP, GRE and ESP with nftables.
# Only fail2ban-client's dump: no server is started.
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
[ "$failed" = 0 ] && echo "check-fail2ban-jail: the shipped jail reads as documented"
exit "$failed"
