# The deployment cases: one guest boot, both VPN servers running as daemons
# from the shipped example configuration, real clients logging in to them
# (functions of vpn-sessions.sh); deploy_uml_test checks what each case left.
# No pap-secrets file exists anywhere in the guest's /etc/ppp.

. "$VPN_LIB"

prepare_vpn || echo "deploy: the guest could not be prepared for the VPN servers" >&2
start_l2tp_server
# The PAP cases of PPTP use the shipped unencrypted variant; the encrypted
# options follow below.
start_pptp_server options.vpnauth-pptp-pap
wait_for_text "$RESULTS/syslog" "Maximum of" 10

# PAP through each server, accepted and refused, at once.
vpn_begin_case pap
vpn_start_service alice l2tp-pass carol pptp-pass bob right-pass dave right-pass
l2tp_client 1 alice l2tp-pass pap
l2tp_client 2 bob wrong-pass pap
pptp_client 3 carol pptp-pass pap
pptp_client 4 dave wrong-pass pap
wait_answers 60
vpn_end_case 30

# CHAP-MD5 and MS-CHAPv2 through the L2TP server, against chap-secrets.
vpn_begin_case chap
printf '%s vpn %s *\n' erin chap-md5-secret frank chap-md5-secret grace ms-chap-secret \
  heidi ms-chap-secret >/etc/ppp/chap-secrets
chmod 600 /etc/ppp/chap-secrets
vpn_start_service
l2tp_client 1 erin chap-md5-secret chap
l2tp_client 2 frank wrong-secret chap
l2tp_client 3 grace ms-chap-secret mschap-v2
l2tp_client 4 heidi wrong-secret mschap-v2
wait_answers 60
vpn_end_case 30
rm -f /etc/ppp/chap-secrets

# A service that answers InsertLog 15 s late: the record children outlive
# their pppd, holding nothing of the sessions.
vpn_begin_case late_record
vpn_start_late_service 15000 ivan right-pass judy right-pass
l2tp_client 1 ivan wrong-pass pap
pptp_client 2 judy wrong-pass pap
wait_answers 60
vpn_end_case 40

# 30 L2TP sessions at once, started a second apart: user u<n>; every third
# gives a wrong password, every fifth of the others a name that the service
# does not know.
vpn_begin_case concurrent
accounts=
n=1
while [ "$n" -le 30 ]; do
  accounts="$accounts u$n pass-$n"
  n=$((n + 1))
done
# shellcheck disable=SC2086
vpn_start_service $accounts
n=1
while [ "$n" -le 30 ]; do
  if [ $((n % 3)) -eq 0 ]; then
    prepare_l2tp_client "$n" "u$n" wrong-pass pap
  elif [ $((n % 5)) -eq 0 ]; then
    prepare_l2tp_client "$n" "x$n" "pass-$n" pap
  else
    prepare_l2tp_client "$n" "u$n" "pass-$n" pap
  fi
  n=$((n + 1))
done
launch_clients 1
wait_answers 150
vpn_end_case 60

# The service with its RADIUS backend against FreeRADIUS in the guest: one
# L2TP login accepted through FreeRADIUS's users file, one wrong password
# refused there and recorded at the service.
vpn_begin_case radius
if prepare_radius && start_radius oscar radius-pass peggy radius-pass; then
  vpn_start_radius_service
else
  echo "deploy: FreeRADIUS could not be set up" >&2
fi
l2tp_client 1 oscar radius-pass pap
l2tp_client 2 peggy wrong-pass pap
wait_answers 60
cp /var/log/freeradius/radius.log "$case_dir/radius.log"
vpn_end_case 30

# Encryption from here on: the modules, and the PPTP server started again
# with its shipped options, which require MS-CHAPv2 and 128-bit MPPE.
prepare_encryption || echo "deploy: the guest could not be prepared for encryption" >&2
start_pptp_server || echo "deploy: the PPTP server did not start again" >&2

# PPTP with MPPE: MS-CHAPv2 against chap-secrets, right and wrong, and a
# client that refuses MPPE.
vpn_begin_case pptp_mppe
printf '%s vpn %s *\n' lena mppe-secret mike mppe-secret nina mppe-secret >/etc/ppp/chap-secrets
chmod 600 /etc/ppp/chap-secrets
vpn_start_service
pptp_client 1 lena mppe-secret mschap-v2 require
pptp_client 2 mike wrong-secret mschap-v2 require
pptp_client 3 nina mppe-secret mschap-v2 refuse
wait_answers 60
vpn_end_case 30
rm -f /etc/ppp/chap-secrets

# L2TP inside IPsec, from the client namespace: PAP accepted and refused
# through the plug-in, each client's SA set up first as native clients do;
# bytes sent over the accepted session's link; then a client of the right
# password without IPsec, whose plain L2TP the server's policy drops.
prepare_ipsec || echo "deploy: IPsec could not be set up" >&2
vpn_begin_case l2tp_ipsec
lac_dir=$ipsec_dir/lac
vpn_start_service ivy ipsec-pass jack right-pass kate plain-pass
# shellcheck disable=SC2086
set -- $ns_ipsec_addresses
prepare_l2tp_client 1 ivy ipsec-pass pap "" "$1"
prepare_l2tp_client 2 jack wrong-pass pap "" "$2"
ipsec_up "$1" 1 || echo "deploy: no SA for $1" >&2
ipsec_up "$2" 2 || echo "deploy: no SA for $2" >&2
launch_clients
wait_answers 60
ip -s xfrm state >"$case_dir/xfrm-before"
send_over_link 20
ip -s xfrm state >"$case_dir/xfrm-after"
cp /proc/net/xfrm_stat "$case_dir/xfrm_stat-before"
prepare_l2tp_client 3 kate plain-pass pap "" "$ns_plain_address"
launch_clients
sleep 15
cp /proc/net/xfrm_stat "$case_dir/xfrm_stat-after"
vpn_end_case 30
lac_dir=/run/lac
