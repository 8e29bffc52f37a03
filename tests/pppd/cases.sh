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

begin_case service_stopped
run_pair alice secret1 $l2tp require-pap
end_case

begin_case service_hung
start_hung_service
run_pair alice secret1 $l2tp require-pap
# The record's child waits for its answer far longer than pppd did.
wait_for_text "$case_dir/capture" InsertLog 20
end_case 1
