# shellcheck shell=bash
# Checks for the script tests, sourced by them: each check is counted, a failed one is told and the
# test goes on; checks_done prints the closing line and fails when a check did.
checks=0
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check_eq() {  # WHAT EXPECTED ACTUAL
  checks=$((checks + 1))
  [ "$2" = "$3" ] || fail "$1"$'\n'"  expected: $2"$'\n'"  actual:   $3"
}
check_ne() {  # WHAT UNWANTED ACTUAL
  checks=$((checks + 1))
  [ "$2" != "$3" ] || fail "$1: got $3"
}
check_that() {  # WHAT COMMAND...
  local what=$1
  shift
  checks=$((checks + 1))
  "$@" >/dev/null 2>&1 || fail "$what"
}
checks_done() {
  echo "$((checks - failures)) passed, $failures failed"
  [ "$failures" -eq 0 ]
}
