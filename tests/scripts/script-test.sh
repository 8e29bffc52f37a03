# What the tests of the scripts share; each sources it after setting work
# (its folder, made afresh here). fail WHAT counts a failure and says it;
# expect_report compares a checker's report with the one wanted; finish NAME
# says whether every case passed and gives the test's status.
rm -rf "$work"
mkdir -p "$work"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect_report NAME WANT REPORT STATUS: a checker's report (its lines
# joined by "|") is exactly WANT ("LINE|..."), with status 1; or empty, with
# status 0, when WANT is.
expect_report() {
  want=$2
  [ -z "$want" ] || want="$want|"
  wanted_status=0
  [ -z "$want" ] || wanted_status=1
  if [ "$3" != "$want" ] || [ "$4" != "$wanted_status" ]; then
    fail "$1: got '$3' (status $4), want '$want' (status $wanted_status)"
  fi
}

finish() {
  [ "$failures" -eq 0 ] || return 1
  echo "$1: every case passed"
}
