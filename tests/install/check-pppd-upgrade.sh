#!/bin/sh
# A program built with "pkg-config --libs vpnauth" against an install of this
# project for one pppd still runs once that install is replaced by one for
# another pppd, whose plug-in lives in another folder (lib/pppd/VERSION): as
# when the appliance's ppp and the plug-in's package are upgraded together.
#
#   check-pppd-upgrade.sh OLD_INSTALL BUILD PLUGIN_DIR
#
# OLD_INSTALL is an install tree for the other pppd; BUILD is this build,
# whose plug-in goes into PLUGIN_DIR.
set -eu
old_install=$1
build=$2
plugin_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail=0
failed() {
  echo "FAILED: $*"
  fail=1
}

cp -a "$old_install" "$prefix"
old_plugin=$(cd "$prefix" && ls -d lib/pppd/*/vpnauth.so)
[ "$(dirname "$old_plugin")" != "$plugin_dir" ] ||
  { echo "FAILED: $old_install is for this pppd too ($plugin_dir): no upgrade to test" && exit 1; }

cat >"$work/exports.c" <<'PROGRAM'
#include <stdio.h>
#include <string.h>
#include <vpnauth/base64.h>

int main(void) {
  char text[16];
  if (Base64encode(text, "abc", 3) != 5) return 3;
  printf("%s\n", text);
  return 0;
}
PROGRAM
pc_dir=$(dirname "$(find "$prefix" -name vpnauth.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --define-variable=prefix="$prefix" --cflags --libs vpnauth)
# shellcheck disable=SC2086
cc -Wall -Werror -o "$work/exports" "$work/exports.c" $flags 2>"$work/cc.log" ||
  { echo "FAILED: the program does not build ($flags): $(cat "$work/cc.log")" && exit 1; }
out=$("$work/exports" 2>&1) || failed "before the upgrade: $out"
[ "$out" = YWJj ] || failed "before the upgrade, the program printed: $out"

# The upgrade: the old install's files go, the new ones come.
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { echo "FAILED: cmake --install: $(cat "$work/install.log")" && exit 1; }
[ ! -e "$prefix/$old_plugin" ] && [ -f "$prefix/$plugin_dir/vpnauth.so" ] ||
  failed "the install did not move the plug-in from $old_plugin to $plugin_dir"
out=$("$work/exports" 2>&1) || failed "after the upgrade: $out"
[ "$out" = YWJj ] || failed "after the upgrade, the program printed: $out"

[ "$fail" -eq 0 ] && echo "the program outlives the move of the plug-in from $old_plugin to $plugin_dir"
exit "$fail"
