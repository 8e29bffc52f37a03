#!/bin/sh
# The packaged unit with the shipped RADIUS drop-in, as systemd reads them:
# no error (the program itself is not installed here, which alone may be
# said), the drop-in's settings in force, and the exposure still within the
# bound the package holds the unit to.
#
#   check-radius-dropin.sh SOURCE_DIR
set -eu
command -v systemd-analyze >/dev/null || {
  echo "SKIPPED: systemd-analyze is missing"
  exit 77
}
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/radius-dropin.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/dezuveriva.service.d"
cp "$source_dir/debian/netmgmt-dezuveriva.dezuveriva.service" "$work/dezuveriva.service"
cp "$source_dir/debian/netmgmt-dezuveriva.dezuveriva.socket" "$work/dezuveriva.socket"
cp "$source_dir/examples/radius/radius.service.conf" "$work/dezuveriva.service.d/radius.conf"
fail=0
SYSTEMD_UNIT_PATH="$work:" systemd-analyze verify --man=no "$work/dezuveriva.service" \
  >"$work/verify.log" 2>&1 || true
if grep -v 'Command /usr/sbin/dezuveriva is not executable' "$work/verify.log" | grep -q .; then
  echo "FAILED: systemd-analyze verify: $(cat "$work/verify.log")"
  fail=1
fi
SYSTEMD_UNIT_PATH="$work:" systemd-analyze security --offline=yes "$work/dezuveriva.service" \
  >"$work/security.log" 2>&1 || true
for line in '✗ PrivateNetwork=' '✓ RestrictAddressFamilies=~AF_PACKET' \
  '✗ RestrictAddressFamilies=~AF_(INET|INET6)'; do
  grep -q -- "$line" "$work/security.log" || {
    echo "FAILED: the drop-in's network settings are not in force: no \"$line\""
    fail=1
  }
done
score=$(sed -n 's/.*Overall exposure level for dezuveriva.service: \([0-9.]*\).*/\1/p' \
  "$work/security.log")
if [ -z "$score" ] || awk -v score="$score" 'BEGIN { exit !(score > 3.0) }'; then
  echo "FAILED: exposure ${score:-unknown}, above 3.0: $(grep 'Overall' "$work/security.log")"
  fail=1
fi
[ "$fail" -eq 0 ] && echo "the unit with the RADIUS drop-in verifies, exposure $score"
exit "$fail"
