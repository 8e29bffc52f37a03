#!/bin/sh
# scripts/host-state: a table of snapshot pairs, each with the exit status and
# the lines that compare must give; then two snapshots of this machine.
# Usage: host_state_test.sh SOURCE_DIR WORK_DIR
set -u
tool=$1/scripts/host-state
work=$2
. "$(dirname "$0")/script-test.sh"

# The machine at the start: amd64 with OpenSSL's library, dpkg and a tool.
cat > "$work/base" <<'END'
native amd64
package dpkg amd64 1.21.22 ii
depends dpkg libc6 tar
provides dpkg
package libc6 amd64 2.36-9+deb12u13 ii
depends libc6 libgcc-s1
provides libc6
package libssl3 amd64 3.0.22-1~deb12u1 ii
depends libssl3 libc6
provides libssl3
package cmake amd64 3.25.1-1 ii
depends cmake libc6 cmake-data
provides cmake
END

# case NAME STATUS EXPECTED_LINES NAMED... < CHANGES (a sed script on base)
case_() {
  name=$1 want_status=$2 want=$3
  shift 3
  sed -f - "$work/base" > "$work/$name.after"
  out=$("$tool" compare "$work/base" "$work/$name.after" "$@")
  status=$?
  [ "$status" -eq "$want_status" ] || fail "$name: status $status, not $want_status ($out)"
  [ "$out" = "$want" ] || fail "$name: printed \"$out\", not \"$want\""
}

case_ unchanged 0 "" g++-aarch64-linux-gnu < /dev/null
case_ foreign-architecture-added 1 "foreign architecture added: arm64" <<'END'
1a\
foreign arm64
END
printf 'native amd64\nforeign s390x\n' > "$work/with-s390x"
tail -n +2 "$work/base" >> "$work/with-s390x"
out=$("$tool" compare "$work/with-s390x" "$work/base")
[ $? -eq 1 ] && [ "$out" = "foreign architecture removed: s390x" ] ||
  fail "foreign-architecture-removed: printed \"$out\""
case_ downgraded 1 "changed: libssl3:amd64 3.0.22-1~deb12u1 ii -> 3.0.20-1~deb12u1 ii" <<'END'
s/^package libssl3 amd64 3.0.22-1~deb12u1/package libssl3 amd64 3.0.20-1~deb12u1/
END
case_ held 1 "changed: cmake:amd64 3.25.1-1 ii -> 3.25.1-1 hi" <<'END'
s/^package cmake amd64 3.25.1-1 ii/package cmake amd64 3.25.1-1 hi/
END
case_ removed 1 "removed: cmake:amd64 3.25.1-1 ii" cmake <<'END'
/^package cmake /d
END
case_ same-name-other-architecture 1 \
  "installed for another architecture: libssl3:arm64 3.0.22-1~deb12u1 ii" libssl3 <<'END'
$a\
package libssl3 arm64 3.0.22-1~deb12u1 ii
END
# A named package, what it depends on two steps down, and a virtual package
# that an installed one provides.
case_ named-and-its-dependencies 0 "" g++-aarch64-linux-gnu <<'END'
$a\
package g++-aarch64-linux-gnu amd64 4:12.2.0-3 ii\
depends g++-aarch64-linux-gnu g++-12-aarch64-linux-gnu\
package g++-12-aarch64-linux-gnu amd64 12.2.0-14cross1 ii\
depends g++-12-aarch64-linux-gnu libstdc++-12-dev-arm64-cross c++-compiler-helper\
package libstdc++-12-dev-arm64-cross all 12.2.0-14cross1 ii\
depends libstdc++-12-dev-arm64-cross libc6-dev-arm64-cross\
package libc6-dev-arm64-cross all 2.36-8cross1 ii\
package gcc-helper-impl amd64 1.0 ii\
provides gcc-helper-impl c++-compiler-helper
END
case_ not-named 1 "installed but not named by install-deps: nginx:amd64 1.22.1-9 ii" \
  g++-aarch64-linux-gnu <<'END'
$a\
package nginx amd64 1.22.1-9 ii\
depends nginx libc6
END
# What the old cross set-up did: foreign architectures, the target's copies
# of the libraries, and the machine's own libssl3 moved down to match them.
out=$(sed -e '1a\
foreign arm64' -e 's/^package libssl3 amd64 3.0.22-1~deb12u1/package libssl3 amd64 3.0.20-1~deb12u1/' \
  -e '$a\
package libssl3 arm64 3.0.20-1~deb12u1 ii' "$work/base" |
  "$tool" compare "$work/base" /dev/stdin libssl3 | sort)
want="changed: libssl3:amd64 3.0.22-1~deb12u1 ii -> 3.0.20-1~deb12u1 ii
foreign architecture added: arm64
installed for another architecture: libssl3:arm64 3.0.20-1~deb12u1 ii"
[ "$out" = "$want" ] || fail "multiarch set-up: printed \"$out\""

# This machine: dpkg stands in it with the version dpkg-query gives, and with
# what it depends on (tar, the C library) as bare names. Only one snapshot is
# read: the package test may install and purge beside this one.
"$tool" snapshot > "$work/now" || fail "snapshot failed"
grep -qx "native $(dpkg --print-architecture)" "$work/now" || fail "snapshot lacks the architecture"
grep -qx "package dpkg $(dpkg-query -W -f='${Architecture} ${Version}' dpkg) ii" "$work/now" ||
  fail "snapshot lacks dpkg"
dpkg_deps=$(grep '^depends dpkg ' "$work/now")
for name in tar libc6; do
  case " $dpkg_deps " in
    *" $name "*) ;;
    *) fail "snapshot: dpkg's dependencies read as \"$dpkg_deps\"" ;;
  esac
done
case $dpkg_deps in
  *[\(\)\>=]*) fail "snapshot: versions left in \"$dpkg_deps\"" ;;
esac

"$tool" > /dev/null 2>&1
[ $? -eq 2 ] || fail "no command: status not 2"

finish host-state
