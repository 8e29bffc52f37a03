# What the tests of the scripts share; each sources it after setting work
# (its folder, made afresh here). fail WHAT counts a failure and says it;
# finish NAME says whether every case passed and gives the test's status.
rm -rf "$work"
mkdir -p "$work"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

finish() {
  [ "$failures" -eq 0 ] || return 1
  echo "$1: every case passed"
}
