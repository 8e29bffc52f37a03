#!/bin/sh
# What an operator does on the server after installing the packages, as
# netmgmt-vpnauth's README.Debian and examples/README.md tell it, run inside
# the guest's root before its first boot: the servers' own files edited
# with the examples' lines (the key, the users and the addresses filled
# in), the ban action that this kernel runs chosen as the jail says, and the
# units enabled. pppd's option files are the package's own, in /etc/ppp.
#
#   operator-setup.sh KEY
#
# KEY is the pre-shared key in swanctl's form (0s and Base64).
set -eux
key=$1
examples=/usr/share/doc/netmgmt-vpnauth/examples

# Accounts: PAP's at the reference service (one right password each, s1 to
# s30 for the stream of logins), CHAP's in pppd's secrets (root's alone).
account() { printf '%s\n' "$2" | dezuveriva-passwd "$1"; }
account ivy ipsec-pass
account jack right-pass
account kate plain-pass
n=1
while [ "$n" -le 30 ]; do
  account "s$n" "pass-$n"
  n=$((n + 1))
done
{
  for user in lena nina mallory; do echo "$user vpn mppe-secret *"; done
  echo "mike vpn mike-secret *"
} >>/etc/ppp/chap-secrets
chmod 600 /etc/ppp/chap-secrets

# xl2tpd: its configuration file (comments alone as shipped) gets the
# example's sections, which name the package's option file.
if grep -q '^\[' /etc/xl2tpd/xl2tpd.conf; then
  echo "/etc/xl2tpd/xl2tpd.conf has sections of its own"
  exit 1
fi
cat "$examples/l2tp/xl2tpd.conf" >>/etc/xl2tpd/xl2tpd.conf
grep -qx 'pppoptfile = /etc/ppp/options.vpnauth-l2tp' /etc/xl2tpd/xl2tpd.conf
test -f /etc/ppp/options.vpnauth-l2tp

# pptpd: the option line naming the package's file in the place of pptpd's
# own, and the example's addresses.
sed -i 's|^option .*|option /etc/ppp/options.vpnauth-pptp|' /etc/pptpd.conf
grep -qx 'option /etc/ppp/options.vpnauth-pptp' /etc/pptpd.conf
grep -E '^(listen|localip|remoteip) ' "$examples/pptp/pptpd.conf" >>/etc/pptpd.conf
test -f /etc/ppp/options.vpnauth-pptp

# IPsec: strongSwan's connection with the key in the place of its comment
# (root's alone), and xl2tpd held back until strongSwan has loaded it.
sed "s|^\\( *\\)# secret = 0s<the key>\$|\\1secret = $key|" "$examples/l2tp/swanctl.conf" \
  >/etc/swanctl/conf.d/l2tp.conf
chmod 600 /etc/swanctl/conf.d/l2tp.conf
grep -q "secret = $key\$" /etc/swanctl/conf.d/l2tp.conf
mkdir -p /etc/systemd/system/xl2tpd.service.d
cp "$examples/l2tp/xl2tpd-ipsec.conf" /etc/systemd/system/xl2tpd.service.d/ipsec.conf

# fail2ban: the filter and the jail, with the jail's iptables variant (this
# kernel has no nftables tables of the inet family) and the legacy iptables
# that it runs.
cp "$examples/fail2ban/filter.conf" /etc/fail2ban/filter.d/dezuveriva.conf
sed 's/^banaction = nftables/# &/; s/^# \(banaction = iptables-allports\)/\1/' \
  "$examples/fail2ban/jail.conf" >/etc/fail2ban/jail.d/dezuveriva.conf
grep -q '^banaction = iptables-allports' /etc/fail2ban/jail.d/dezuveriva.conf
update-alternatives --set iptables /usr/sbin/iptables-legacy
# This machine logs to the journal alone (no syslog daemon): Debian's sshd
# jail reads it there, as on any Debian machine without rsyslog.
printf '[sshd]\nbackend = systemd\n' >/etc/fail2ban/jail.d/sshd-journal.local

systemctl enable strongswan.service xl2tpd.service pptpd.service fail2ban.service
