# 200 PAP logins in sequence through real pppd, one new server/client pair
# each (functions of tests/pppd/pppd-pairs.sh), against one reference
# service: alice with her password is accepted; every fourth login is bob's
# with a wrong one and every tenth, from the fifth, carol's, whom the service
# does not know. Login N leaves pppd's logs in pap_logins/N/; the records of
# all of them are in pap_logins/records. pppd_load_test checks them.

l2tp="plugin vpnauth.so tavio_type L2TP_SERVER ipparam 10.0.0.7"

begin_case pap_logins
pap_secrets
start_service alice secret1 bob secret2
logins_dir=$case_dir
n=1
while [ "$n" -le 200 ]; do
  case_dir=$logins_dir/$n
  mkdir -p "$case_dir"
  echo "login $n of 200" >"$RESULTS/progress.new" && mv "$RESULTS/progress.new" "$RESULTS/progress"
  if [ $((n % 4)) -eq 0 ]; then
    run_pair bob wrong $l2tp require-pap
  elif [ $((n % 10)) -eq 5 ]; then
    run_pair carol secret1 $l2tp require-pap
  else
    run_pair alice secret1 $l2tp require-pap
  fi
  n=$((n + 1))
done
case_dir=$logins_dir
end_case
