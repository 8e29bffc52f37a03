#!/bin/sh
# Init of a user-mode Linux kernel that runs pairs of real pppd processes.
# PPPD_CONF (from the kernel command line) names a file that sets RESULTS,
# PAIRS_LIB and CASES, and whatever the cases need; each case leaves its
# files in RESULTS/<case>/ on the host's file system. RESULTS/finished marks
# a complete run.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

. "$PPPD_CONF"
. "$PAIRS_LIB"

echo "== init ($(date +%s%3N))"
if prepare_kernel >"$RESULTS/prepare.log" 2>&1; then
  . "$CASES"
  touch "$RESULTS/finished"
else
  echo "uml-init: the kernel could not be prepared for pppd" >&2
  cat "$RESULTS/prepare.log" >&2
fi
echo "== power off ($(date +%s%3N))"
# Power off before init ends: an init that exits makes the kernel panic.
echo o >/proc/sysrq-trigger
sleep 30
