#!/bin/sh
# What an operator does on the server after installing the packages, as
# examples/README.md tells it, run inside the guest's root before its first
# boot: the packaged examples put in place (the key and the users filled
# in), the ban action that this kernel runs chosen as the jail says, and the
# units enabled.
#
#   operator-setup.sh KEY
#
# KEY is the pre-shared key in swanctl's form (0s and Base64).
set -eux
key=$1
examples=/usr/share/doc/netmgmt-vpnauth/examples

# L2TP inside IPsec: xl2tpd and its pppd options, strongSwan's connection
# with the key in the place of its comment (root's alone), and xl2tpd held
# back until strongSwan has loaded it.
install -m 644 "$examples/l2tp/xl2tpd.conf" /etc/xl2tpd/xl2tpd.conf
install -m 644 "$examples/l2tp/options.xl2tpd" /etc/ppp/options.xl2tpd
sed "s|^\\( *\\)# secret = 0s<the key>\$|\\1secret = $key|" "$examples/l2tp/swanctl.conf" \
  >/etc/swanctl/conf.d/l2tp.conf
chmod 600 /etc/swanctl/conf.d/l2tp.conf
grep -q "secret = $key\$" /etc/swanctl/conf.d/l2tp.conf
mkdir -p /etc/systemd/system/xl2tpd.service.d
install -m 644 "$examples/l2tp/xl2tpd-ipsec.conf" /etc/systemd/system/xl2tpd.service.d/ipsec.conf

# PPTP with MS-CHAPv2 and MPPE-128; its users in pppd's secrets.
install -m 644 "$examples/pptp/pptpd.conf" /etc/pptpd.conf
install -m 644 "$examples/pptp/pptpd-options" /etc/ppp/pptpd-options
{
  for user in lena nina mallory; do echo "$user vpn mppe-secret *"; done
  echo "mike vpn mike-secret *"
} >>/etc/ppp/chap-secrets
chmod 600 /etc/ppp/chap-secrets

# The PAP accounts of the L2TP/IPsec users at the reference service: one
# right password each, s1 to s30 for the stream of logins.
account() { printf '%s:%s\n' "$1" "$(printf '%s\n' "$2" | dezuveriva -p)"; }
{
  account ivy ipsec-pass
  account jack right-pass
  account kate plain-pass
  n=1
  while [ "$n" -le 30 ]; do
    account "s$n" "pass-$n"
    n=$((n + 1))
  done
} >>/etc/dezuveriva/accounts

# fail2ban: the filter and the jail, with the jail's iptables variant (this
# kernel has no nftables tables of the inet family) and the legacy iptables
# that it runs.
install -m 644 "$examples/fail2ban/filter.conf" /etc/fail2ban/filter.d/dezuveriva.conf
sed 's/^banaction = nftables/# &/; s/^# \(banaction = iptables-allports\)/\1/' \
  "$examples/fail2ban/jail.conf" >/etc/fail2ban/jail.d/dezuveriva.conf
chmod 644 /etc/fail2ban/jail.d/dezuveriva.conf
grep -q '^banaction = iptables-allports' /etc/fail2ban/jail.d/dezuveriva.conf
update-alternatives --set iptables /usr/sbin/iptables-legacy
# This machine logs to the journal alone (no syslog daemon): Debian's sshd
# jail reads it there, as on any Debian machine without rsyslog.
printf '[sshd]\nbackend = systemd\n' >/etc/fail2ban/jail.d/sshd-journal.local

systemctl daemon-reload 2>/dev/null || true
systemctl enable strongswan.service xl2tpd.service pptpd.service fail2ban.service
