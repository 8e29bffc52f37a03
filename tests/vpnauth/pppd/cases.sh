# The cases of the pppd tests, one server/client pair each (functions of
# pppd-pairs.sh); pppd_uml_test checks what each left in its folder.

l2tp="plugin vpnauth.so tavio_type L2TP_SERVER ipparam 10.0.0.7"

# pap_l2tp CASE ACCOUNT PASSWORD USER TYPED: the reference service with one
# account, and USER logging in over PAP through the L2TP server with TYPED.
pap_l2tp() {
  begin_case "$1"
  start_service "$2" "$3"
  run_pair "$4" "$5" $l2tp require-pap
  end_case
}

# chap_l2tp CASE USER TYPED OPTION: alice's CHAP secret at pppd, a service
# with no account, and USER logging in through the L2TP server with TYPED,
# pppd requiring OPTION.
chap_l2tp() {
  begin_case "$1"
  chap_secret alice chapsecret
  start_service
  run_pair "$2" "$3" $l2tp "$4"
  end_case
}

pap_l2tp pap_accepted alice secret1 alice secret1
pap_l2tp pap_refused alice secret1 alice wrong
chap_l2tp chap_md5_accepted alice chapsecret require-chap
chap_l2tp chap_md5_refused alice wrong require-chap
chap_l2tp chap_without_secret mallory chapsecret require-chap
chap_l2tp mschap_v2_accepted alice chapsecret require-mschap-v2

begin_case pptp_refused
start_service alice secret1
run_pair alice wrong plugin vpnauth.so tavio_type PPTP_SERVER ipparam 203.0.113.9 require-pap
end_case

begin_case other_type_without_ipparam
start_service alice secret1
run_pair alice wrong plugin vpnauth.so tavio_type SSTP_SERVER require-pap
end_case

begin_case no_tavio_type
start_service alice secret1
run_pair alice secret1 plugin vpnauth.so ipparam 10.0.0.7 require-pap
end_case

pap_l2tp quoted_name alice secret1 'q"u\ote' secret1

# PAP credentials beyond ASCII: pppd hands them to the hook in its visible
# form; what the peer typed reaches the service and the record.
pap_l2tp pap_utf8_password alice pässwörd alice pässwörd
pap_l2tp pap_utf8_name jürgen secret1 jürgen secret1
pap_l2tp pap_utf8_name_refused jürgen secret1 jürgen wrong

# ASCII passwords that hold pppd's own marks reach the service unchanged.
pap_l2tp pap_caret_password alice 'a^b^' alice 'a^b^'
pap_l2tp pap_m_dash_password alice 'M-' alice 'M-'
pap_l2tp pap_m_dash_c_password alice 'xM-Cy' alice 'xM-Cy'

# A byte from 0x80 up that is no UTF-8 (Latin-1 ä) reaches the service in
# pppd's form.
pap_l2tp pap_lone_high_byte alice 'pM-dss' alice "$(printf 'p\344ss')"

begin_case service_stopped
run_pair alice secret1 $l2tp require-pap
end_case

begin_case service_hung
start_hung_service
run_pair alice secret1 $l2tp require-pap
# The record's child waits for its answer far longer than pppd did.
wait_for_text "$case_dir/capture" InsertLog 20
end_case 1

# The record's child, waiting for a service that never answers, ends on
# SIGTERM.
begin_case record_child_terminated
start_hung_service
run_pair alice secret1 $l2tp require-pap
wait_for_text "$case_dir/capture" InsertLog 20
signal_record_child TERM 2
end_case 1
