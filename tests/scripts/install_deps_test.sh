#!/bin/sh
# scripts/install-deps leaves the machine's daemons alone: stand-ins named
# like the VPN servers and fail2ban run while it installs a package, and
# still run after it. apt-get and the tools that enable or disable services
# are stood in by scripts that log their calls, so the machine's packages
# and services do not change; the policy that keeps packages from starting
# services is checked from inside the stand-in apt-get.
# Usage: install_deps_test.sh SOURCE_DIR WORK_DIR
set -u
tool=$1/scripts/install-deps
work=$2
. "$(dirname "$0")/script-test.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: install-deps installs only as root"
  exit 77
fi

mkdir -p "$work/bin" "$work/daemons"
log=$work/calls
# dpkg-query: every package installed but those in $MISSING.
cat >"$work/bin/dpkg-query" <<'END'
#!/bin/sh
for name; do :; done
case " $MISSING " in *" $name "*) exit 1 ;; esac
printf 'install ok installed'
END
# apt-get: logs its call and, for an install, what the policy answers.
cat >"$work/bin/apt-get" <<'END'
#!/bin/sh
echo "apt-get $*" >>"$CALLS"
case " $* " in
  *" install "*)
    if [ -x /usr/sbin/policy-rc.d ]; then
      /usr/sbin/policy-rc.d xl2tpd start
      echo "policy $?" >>"$CALLS"
    else
      echo "policy none" >>"$CALLS"
    fi
    ;;
esac
END
for t in deb-systemd-helper update-rc.d systemctl invoke-rc.d deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$t" >"$work/bin/$t"
done
chmod 755 "$work"/bin/*

# The daemons, as pidof finds them: programs named xl2tpd and pptpd, and a
# script named fail2ban-server.
cp "$(command -v sleep)" "$work/daemons/xl2tpd"
cp "$(command -v sleep)" "$work/daemons/pptpd"
printf '#!/bin/sh\nsleep 300 & wait\n' >"$work/daemons/fail2ban-server"
chmod 755 "$work/daemons/fail2ban-server"
"$work/daemons/xl2tpd" 300 &
xl2tpd=$!
"$work/daemons/pptpd" 300 &
pptpd=$!
"$work/daemons/fail2ban-server" &
fail2ban=$!
trap 'pkill -P $fail2ban; kill $xl2tpd $pptpd $fail2ban 2>/dev/null' EXIT
policy_before=$(ls -l --time-style=+%s.%N /usr/sbin/policy-rc.d 2>/dev/null || echo none)

# case NAME MISSING...: install-deps run with those packages missing.
case_() {
  name=$1
  shift
  : >"$log"
  PATH="$work/bin:$PATH" CALLS="$log" MISSING="$*" "$tool" >"$work/$name.out" 2>&1
  status=$?
  [ "$status" -eq 0 ] || fail "$name: status $status ($(cat "$work/$name.out"))"
  for pid in $xl2tpd $pptpd $fail2ban; do
    kill -0 "$pid" 2>/dev/null || fail "$name: the daemon stand-in $pid was stopped"
  done
  grep -q "^apt-get install .* $*\$" "$log" || fail "$name: no apt-get install of $*: $(cat "$log")"
  if [ "$policy_before" = none ]; then
    grep -qx "policy 101" "$log" || fail "$name: services could start during the install: $(cat "$log")"
    [ ! -e /usr/sbin/policy-rc.d ] || fail "$name: /usr/sbin/policy-rc.d left behind"
  else
    now=$(ls -l --time-style=+%s.%N /usr/sbin/policy-rc.d 2>/dev/null || echo none)
    [ "$now" = "$policy_before" ] || fail "$name: the machine's own policy-rc.d changed"
  fi
  if grep -E "^(systemctl|invoke-rc.d|deb-systemd-invoke) " "$log"; then
    fail "$name: a service was started or stopped"
  fi
}

# A tool: nothing of the daemons' is touched.
case_ tool hyperfine
grep -qE "^(deb-systemd-helper|update-rc.d) " "$log" && fail "tool: a daemon's boot setting changed"
# A VPN server that this run installs is kept from starting at boot, while
# the one that already runs goes on.
case_ server xl2tpd
if [ -e /etc/init.d/xl2tpd ]; then
  grep -qx "update-rc.d xl2tpd disable" "$log" || fail "server: xl2tpd left to start at boot"
fi
finish install_deps
