# The deployment cases: one guest boot, both VPN servers running as daemons
# from the shipped example configuration, real clients logging in to them
# (functions of vpn-sessions.sh); deploy_uml_test checks what each case left.
# No pap-secrets file exists anywhere in the guest's /etc/ppp.

. "$VPN_LIB"

prepare_vpn || echo "deploy: the guest could not be prepared for the VPN servers" >&2
start_l2tp_server
start_pptp_server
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
