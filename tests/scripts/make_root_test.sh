#!/bin/sh
# scripts/make-root with mmdebstrap stood in by a script that logs each call
# and fills the target folder (or fails half-way): a root is made when missing
# or when its package set changed, kept otherwise, and a failed run leaves
# neither half a root nor a changed one.
# Usage: make_root_test.sh SOURCE_DIR WORK_DIR
set -u
tool=$1/scripts/make-root
work=$2
. "$(dirname "$0")/script-test.sh"
mkdir -p "$work/bin"

cat > "$work/bin/mmdebstrap" <<'END'
#!/bin/sh
# The target is the argument before the last ("-": the mirrors on stdin).
for arg; do target=$prev; prev=$arg; done
{ printf '%s\n' "$*"; cat; } >> "$STUB_LOG"
mkdir -p "$target/usr/lib"
echo "$*" > "$target/usr/lib/made-by"
[ -z "${STUB_FAIL-}" ] || exit 1
END
chmod +x "$work/bin/mmdebstrap"
export PATH="$work/bin:$PATH" STUB_LOG="$work/log"
root=$work/roots/arm64

calls() { grep -c -- '--arch=' "$STUB_LOG" 2>/dev/null || echo 0; }

"$tool" bookworm arm64 "$root" libssl-dev libjansson-dev || fail "first run failed"
[ "$(calls)" -eq 1 ] || fail "first run: $(calls) calls of mmdebstrap, not 1"
grep -q -- '--variant=extract --arch=arm64 --include=libjansson-dev,libssl-dev bookworm' "$STUB_LOG" ||
  fail "first run: mmdebstrap called as $(head -1 "$STUB_LOG")"
grep -qx 'deb http://deb.debian.org/debian-security bookworm-security main' "$STUB_LOG" ||
  fail "first run: no security archive among the mirrors"
[ -f "$root/usr/lib/made-by" ] || fail "first run: no root"

# The same set in another order: kept.
"$tool" bookworm arm64 "$root" libjansson-dev libssl-dev libssl-dev || fail "second run failed"
[ "$(calls)" -eq 1 ] || fail "same packages: made again"

# Another set: made again, in place.
"$tool" bookworm arm64 "$root" libjansson-dev libssl-dev ppp-dev || fail "third run failed"
[ "$(calls)" -eq 2 ] || fail "changed packages: not made again"
grep -q 'ppp-dev' "$root/usr/lib/made-by" || fail "changed packages: the old root stayed"

# A failed run: status 1, the last complete root untouched, nothing half made.
before=$(cat "$root/usr/lib/made-by")
STUB_FAIL=1 "$tool" bookworm arm64 "$root" libjansson-dev > /dev/null 2>&1
[ $? -eq 1 ] || fail "failed mmdebstrap: status not 1"
[ "$(cat "$root/usr/lib/made-by")" = "$before" ] || fail "failed mmdebstrap: the root changed"
[ -z "$(ls "$work/roots" | grep -v -e '^arm64$' -e '^arm64.lock$')" ] ||
  fail "failed mmdebstrap: left $(ls "$work/roots")"

# A root that went missing is made again; so is one without its stamp
# (left by hand, or by something else).
rm -rf "$root"
"$tool" bookworm arm64 "$root" libjansson-dev || fail "missing root: run failed"
[ "$(calls)" -eq 4 ] || fail "missing root: not made again"
rm "$root/.make-root"
"$tool" bookworm arm64 "$root" libjansson-dev || fail "unstamped root: run failed"
[ "$(calls)" -eq 5 ] || fail "unstamped root: not made again"

# Another variant or suite is another root.
"$tool" --variant=apt bookworm arm64 "$root" libjansson-dev || fail "variant: run failed"
[ "$(calls)" -eq 6 ] || fail "other variant: not made again"
"$tool" --variant=apt trixie arm64 "$root" libjansson-dev || fail "suite: run failed"
[ "$(calls)" -eq 7 ] || fail "other suite: not made again"

"$tool" bookworm arm64 > /dev/null 2>&1
[ $? -eq 2 ] || fail "no folder and packages: status not 2"
"$tool" 'bookworm;x' arm64 "$root" libssl-dev > /dev/null 2>&1
[ $? -eq 2 ] || fail "a suite with a semicolon: status not 2"

finish make-root
