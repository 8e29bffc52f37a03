#!/bin/sh
# Installs the build into a fresh prefix and checks the layout that
# integrators rely on: the three tools where they belong, each finding its
# libraries from there alone.
set -eu
build=$1
plugin_dir=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail=0
for file in bin/kestrad_cli sbin/wrapper "$plugin_dir/vpnauth.so" \
  lib/netmgmt/libpellor-utils.so.1 lib/netmgmt/libhalyard.so.1 lib/netmgmt/libcorbel.so.1 \
  share/bash-completion/completions/kestrad_cli; do
  if [ ! -f "$prefix/$file" ]; then
    echo "missing: $file"
    fail=1
  fi
done

# The stand-ins stay in their private folder, where they cannot shadow the
# appliance's libraries, and carry a SONAME of their own.
for lib in libpellor-utils libhalyard libcorbel; do
  if ls "$prefix/lib/$lib".so* >/dev/null 2>&1; then
    echo "$lib is installed in lib/, where it shadows the system's"
    fail=1
  fi
  soname=$(readelf -d "$prefix/lib/netmgmt/$lib.so.1" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  if [ "$soname" != "$lib.so.1" ]; then
    echo "$lib.so.1 has the SONAME \"$soname\""
    fail=1
  fi
done

# Every library the installed files need is found, without the build tree.
for file in bin/kestrad_cli sbin/wrapper "$plugin_dir/vpnauth.so"; do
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
  for found in $(LD_LIBRARY_PATH= ldd "$prefix/$file" |
    sed -n 's/^[[:space:]]*lib\(pellor-utils\|halyard\|corbel\)\.so[^ ]* => \([^ ]*\) .*/\2/p'); do
    if [ "$(dirname "$(readlink -f "$found")")" != "$(readlink -f "$prefix/lib/netmgmt")" ]; then
      echo "$file loads a stand-in from outside the private folder: $found"
      fail=1
    fi
  done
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
