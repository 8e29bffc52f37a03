#!/bin/sh
# scripts/release-changelog on the os-release files of Debian 12 and 13 and
# of releases it does not know: the entry it writes on top of the tree's
# changelog names the release in version and distribution, dpkg orders 13's
# version after 12's and both after the tree's, the entry is dated after the
# one below it, and an unknown release fails with a message and leaves the
# changelog as it was.
# Usage: release_changelog_test.sh SOURCE_DIR WORK_DIR
set -u
tool=$1/scripts/release-changelog
changelog=$1/debian/changelog
work=$2
. "$(dirname "$0")/script-test.sh"

base=$(dpkg-parsechangelog -l "$changelog" -S Version)
base_time=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
later=$((base_time + 86400))

# entry NAME OS_RELEASE_TEXT [EPOCH]: the tool on a copy of the changelog,
# its output in NAME.out, its status in NAME.status.
entry() {
  printf '%s\n' "$2" >"$work/$1.os-release"
  cp "$changelog" "$work/$1.changelog"
  status=0
  "$tool" "$work/$1.os-release" "$work/$1.changelog" ${3:+"$3"} >"$work/$1.out" 2>"$work/$1.err" ||
    status=$?
  echo "$status" >"$work/$1.status"
}
field() { dpkg-parsechangelog -l "$work/$1.changelog" -S "$2"; }

# The known releases, quoted as Debian writes os-release and not.
while read -r name version codename text; do
  entry "$name" "$(printf '%s' "$text" | tr '|' '\n')" "$later"
  expected="$base+deb${version}u1"
  [ "$(cat "$work/$name.status")" = 0 ] || fail "$name: status $(cat "$work/$name.status"): $(cat "$work/$name.err")"
  [ "$(cat "$work/$name.out")" = "$expected" ] || fail "$name: printed $(cat "$work/$name.out"), not $expected"
  [ "$(field "$name" Version)" = "$expected" ] || fail "$name: entry of version $(field "$name" Version)"
  [ "$(field "$name" Distribution)" = "$codename" ] ||
    fail "$name: distribution $(field "$name" Distribution), not $codename"
  [ "$(field "$name" Timestamp)" = "$later" ] || fail "$name: dated $(field "$name" Timestamp), not $later"
  # The tree's own entries follow, unchanged.
  tail -n "$(wc -l <"$changelog")" "$work/$name.changelog" | cmp -s - "$changelog" ||
    fail "$name: the entries below the new one changed"
  dpkg --compare-versions "$(field "$name" Version)" gt "$base" ||
    fail "$name: $(field "$name" Version) is not newer than $base"
done <<'RELEASES'
bookworm 12 bookworm PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"|NAME="Debian GNU/Linux"|VERSION_ID="12"|VERSION="12 (bookworm)"|VERSION_CODENAME=bookworm|ID=debian
trixie 13 trixie PRETTY_NAME="Debian GNU/Linux 13 (trixie)"|VERSION_ID='13'|VERSION_CODENAME=trixie|ID="debian"
RELEASES

v12=$(cat "$work/bookworm.out")
v13=$(cat "$work/trixie.out")
dpkg --compare-versions "$v13" gt "$v12" || fail "$v13 is not newer than $v12: no upgrade from 12 to 13"
# The same package version with another release's name in one pool: dpkg
# tells them apart.
dpkg --compare-versions "$v13" ne "$v12" || fail "$v13 and $v12 are one version"

# No date, or one not after the entry below: one second after that entry.
entry undated 'ID=debian
VERSION_ID=12'
[ "$(field undated Timestamp)" = $((base_time + 1)) ] ||
  fail "without a date: dated $(field undated Timestamp), not $((base_time + 1))"
entry early 'ID=debian
VERSION_ID=12' "$((base_time - 100))"
[ "$(field early Timestamp)" = $((base_time + 1)) ] ||
  fail "with an earlier date: dated $(field early Timestamp), not $((base_time + 1))"

# Releases it does not know, and bad arguments: status 1, a message, the
# changelog untouched.
while read -r name text; do
  entry "$name" "$(printf '%s' "$text" | tr '|' '\n')" "$later"
  [ "$(cat "$work/$name.status")" = 1 ] || fail "$name: status $(cat "$work/$name.status"), not 1"
  grep -q '^release-changelog: ' "$work/$name.err" || fail "$name: no message, only: $(cat "$work/$name.err")"
  [ ! -s "$work/$name.out" ] || fail "$name: printed $(cat "$work/$name.out")"
  cmp -s "$changelog" "$work/$name.changelog" || fail "$name: the changelog changed"
  [ ! -e "$work/$name.changelog.new" ] || fail "$name: left $name.changelog.new"
done <<'UNKNOWN'
testing PRETTY_NAME="Debian GNU/Linux forky/sid"|NAME="Debian GNU/Linux"|VERSION_CODENAME=forky|ID=debian
debian11 VERSION_ID="11"|VERSION_CODENAME=bullseye|ID=debian
debian14 VERSION_ID="14"|VERSION_CODENAME=forky|ID=debian
ubuntu VERSION_ID="12"|ID=ubuntu|ID_LIKE=debian
empty 
UNKNOWN

entry bad_epoch 'ID=debian
VERSION_ID=13' "yesterday"
[ "$(cat "$work/bad_epoch.status")" = 1 ] && cmp -s "$changelog" "$work/bad_epoch.changelog" ||
  fail "an EPOCH that is no number: status $(cat "$work/bad_epoch.status"), or the changelog changed"

# A changelog that names a release already: refused, not named twice.
entry twice 'ID=debian
VERSION_ID=12' "$later"
cp "$work/twice.changelog" "$work/twice.before"
status=0
"$tool" "$work/twice.os-release" "$work/twice.changelog" "$later" >/dev/null 2>"$work/twice.err" || status=$?
[ "$status" = 1 ] && cmp -s "$work/twice.before" "$work/twice.changelog" ||
  fail "a second run: status $status, or the changelog changed"

finish release_changelog
