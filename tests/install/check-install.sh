#!/bin/sh
# Installs the build into a fresh prefix and checks the layout that
# integrators rely on: the three tools where they belong, each finding its
# libraries from there alone.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
for file in bin/kestrad_cli sbin/wrapper lib/pppd/2.4.9/vpnauth.so lib/libpellor-utils.so \
  lib/libhalyard.so lib/libcorbel.so; do
  if [ ! -f "$prefix/$file" ]; then
    echo "missing: $file"
    fail=1
  fi
done

# Every library the installed files need is found, without the build tree.
for file in bin/kestrad_cli sbin/wrapper lib/pppd/2.4.9/vpnauth.so; do
  [ -f "$prefix/$file" ] || continue
  if LD_LIBRARY_PATH= ldd "$prefix/$file" | grep -q "not found"; then
    echo "unresolved libraries of $file:"
    ldd "$prefix/$file" | grep "not found"
    fail=1
  fi
  if readelf -d "$prefix/$file" | grep -q "$build"; then
    echo "$file still points into the build folder"
    fail=1
  fi
done

# The installed client runs from there.
if [ -x "$prefix/bin/kestrad_cli" ]; then
  out=$(NM_LOG_DIR="$prefix" "$prefix/bin/kestrad_cli" version)
  if [ "$out" != "CLI VERSION v1.0.0, 2022/10/24" ]; then
    echo "installed kestrad_cli printed: $out"
    fail=1
  fi
fi
[ "$fail" -eq 0 ] && echo "install layout as documented"
exit "$fail"
