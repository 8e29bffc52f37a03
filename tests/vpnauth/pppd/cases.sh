# The cases of the pppd tests, one server/client pair each (functions of
# pppd-pairs.sh); pppd_uml_test checks what each left in its folder.

l2tp="plugin vpnauth.so tavio_type L2TP_SERVER ipparam 10.0.0.7"

begin_case pap_accepted
start_service alice secret1
run_pair alice secret1 $l2tp require-pap
end_case

begin_case pap_refused
start_service alice secret1
run_pair alice wrong $l2tp require-pap
end_case

begin_case chap_md5_accepted
chap_secret alice chapsecret
start_service
run_pair alice chapsecret $l2tp require-chap
end_case

begin_case chap_md5_refused
chap_secret alice chapsecret
start_service
run_pair alice wrong $l2tp require-chap
end_case

begin_case chap_without_secret
chap_secret alice chapsecret
start_service
run_pair mallory chapsecret $l2tp require-chap
end_case

begin_case mschap_v2_accepted
chap_secret alice chapsecret
start_service
run_pair alice chapsecret $l2tp require-mschap-v2
end_case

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

begin_case quoted_name
start_service alice secret1
run_pair 'q"u\ote' secret1 $l2tp require-pap
end_case

# PAP credentials beyond ASCII: pppd hands them to the hook in its visible
# form; what the peer typed reaches the service and the record.
begin_case pap_utf8_password
start_service alice pässwörd
run_pair alice pässwörd $l2tp require-pap
end_case

begin_case pap_utf8_name
start_service jürgen secret1
run_pair jürgen secret1 $l2tp require-pap
end_case

begin_case pap_utf8_name_refused
start_service jürgen secret1
run_pair jürgen wrong $l2tp require-pap
end_case

# ASCII passwords that hold pppd's own marks reach the service unchanged.
begin_case pap_caret_password
start_service alice 'a^b^'
run_pair alice 'a^b^' $l2tp require-pap
end_case

begin_case pap_m_dash_password
start_service alice 'M-'
run_pair alice 'M-' $l2tp require-pap
end_case

begin_case pap_m_dash_c_password
start_service alice 'xM-Cy'
run_pair alice 'xM-Cy' $l2tp require-pap
end_case

# A byte from 0x80 up that is no UTF-8 (Latin-1 ä) reaches the service in
# pppd's form.
begin_case pap_lone_high_byte
start_service alice 'pM-dss'
run_pair alice "$(printf 'p\344ss')" $l2tp require-pap
end_case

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
