#!/usr/bin/env bash
# How a GoogleTest program becomes ctest entries (cmake/GTestSuitesAdd.cmake), against a stand-in
# program that prints a listing: every suite that is not disabled is run by exactly one entry,
# a big suite or one of a program with slow cases has an entry of its own, small ones that follow
# each other share one with a readable name, the cases of both database engines count whether or
# not the listing's caller is under CI, and a program that cannot list its cases fails loudly.
#
# usage: test_suites_test.sh WORK_DIR CMAKE
set -uo pipefail

work=${1:?work dir} cmake=${2:?cmake}
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../cmake/GTestSuitesAdd.cmake
rm -rf "$work" && mkdir -p "$work" || exit 1

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $1"; }
bad() { failed=$((failed + 1)); echo "FAILED: $1"; }
expect() { if eval "$2"; then ok "$1"; else bad "$1"; fi; }

# The stand-in lists 3 small suites, a parameterised one whose PostgreSQL cases exist only under
# CI (as db::testing::Engines() has it), a typed suite, a big suite, disabled suites and cases,
# and then 30 suites of one case with long names.
cat >"$work/program" <<'EOF'
#!/bin/sh
[ "$1" = --gtest_list_tests ] || exit 3
echo "Running main() from gmock_main.cc"
printf 'SmallTest.\n  One\n  Two\n'
printf 'OtherTest.\n  One\n  DISABLED_Off\n'
printf 'DISABLED_GoneTest.\n  One\n'
printf 'Engines/StoreTest.\n'
for c in Saves Loads Deletes; do
  printf '  %s/SQLite  # GetParam() = 4-byte object <00-00 00-00>\n' "$c"
  [ "$CI" = true ] && printf '  %s/Postgres  # GetParam() = 4-byte object <01-00 00-00>\n' "$c"
done
printf 'Typed/0.  # TypeParam = int\n  Works\n'
printf 'BigTest.\n'
for i in $(seq 20); do printf '  Case%s\n' "$i"; done
for i in $(seq 30); do printf 'AVeryLongSuiteNameNumber%sTest.\n  Only\n' "$i"; done
EOF
chmod +x "$work/program"

# list NAME CASE_SECONDS [VAR=VALUE ...]: the entries for the stand-in in NAME.cmake.
list() {
  local name=$1 seconds=$2
  shift 2
  env "$@" "$cmake" -DTEST_EXECUTABLE="$work/program" -DTEST_WORKING_DIR="$work" -DTEST_NAME=prog \
    -DTEST_TIMEOUT=120 -DTEST_CASE_SECONDS="$seconds" -DTEST_LABELS=pg \
    -DCTEST_FILE="$work/$name.cmake" -P "$script" >"$work/$name.log" 2>&1
  echo $? >"$work/$name.rc"
}
names() { sed -n 's/^add_test(\[==\[prog\/\([^]]*\)\]==\].*/\1/p' "$work/$1.cmake"; }
# The suites the entries' filters select, one a line.
filtered() {
  sed -n 's/.*--gtest_filter=\([^]]*\)\]==\].*/\1/p' "$work/$1.cmake" | tr ':' '\n' | sed 's/\.\*$//' | sort
}
prop() { grep -F "set_tests_properties([==[prog/$2]==]" "$work/$1.cmake" | sed -n "s/.* $3 \([^ )]*\).*/\1/p"; }

want_suites=$( (printf 'SmallTest\nOtherTest\nEngines/StoreTest\nTyped/0\nBigTest\n'
  for i in $(seq 30); do echo "AVeryLongSuiteNameNumber${i}Test"; done) | sort)

list plain 1 -u CI
expect "the listing succeeds" '[ "$(cat "$work/plain.rc")" = 0 ]'
expect "every suite that is not disabled is in exactly one entry" \
  '[ "$(filtered plain)" = "$want_suites" ]'
small="SmallTest+OtherTest+Engines/StoreTest+Typed/0"
expect "the small suites before the big one share an entry" 'names plain | grep -qxF "$small"'
expect "the PostgreSQL cases count without CI in the caller's environment: 2 + 1 + 6 + 1 cases" \
  '[ "$(prop plain "$small" COST)" = 10 ]'
expect "an entry may take the first case's time and 15 s for each further case" \
  '[ "$(prop plain "$small" TIMEOUT)" = $((120 + 15 * 9)) ]'
expect "a suite of 16 cases or more has an entry of its own" 'names plain | grep -qx "BigTest"'
expect "no entry name is longer than 100 characters after the program's" \
  '! names plain | grep -q "^.\{101,\}"'
expect "the long-named suites are split over several entries" \
  '[ "$(names plain | grep -c AVeryLong)" -gt 1 ]'
expect "labels are kept" 'grep -q "LABELS \[==\[pg\]==\]" "$work/plain.cmake"'

list ci 1 CI=true
expect "under CI the entries are the same" 'cmp -s "$work/plain.cmake" "$work/ci.cmake"'

# Cases of 8 s: two cases make an entry, and the COST is in seconds.
list slow 8 -u CI
expect "slow cases: every suite is still in exactly one entry" '[ "$(filtered slow)" = "$want_suites" ]'
expect "slow cases: a suite of two cases has an entry of its own" 'names slow | grep -qx "SmallTest"'
expect "slow cases: the COST is the cases times their seconds" \
  '[ "$(prop slow "Engines/StoreTest" COST)" = 48 ]'
expect "slow cases: the timeout allows 15 times a case's seconds for each further case" \
  '[ "$(prop slow "SmallTest" TIMEOUT)" = $((120 + 15 * 8)) ]'
expect "but never more than the cases would have had one by one" \
  '[ "$(prop slow "Engines/StoreTest" TIMEOUT)" = $((120 * 6)) ]'

# A program that cannot list its cases stops the listing with its name.
printf '#!/bin/sh\necho "boom" >&2\nexit 7\n' >"$work/program"
list broken 1
expect "a failed listing fails" '[ "$(cat "$work/broken.rc")" != 0 ]'
# cmake wraps a long message over indented lines: the words are read as one line.
expect "and names the program and its output" \
  'tr -s " \n" "  " <"$work/broken.log" | grep -qF "Listing the cases of $work/program failed" &&
   grep -q boom "$work/broken.log"'

echo "$passed passed, $failed failed"
[ "$failed" = 0 ] || exit 1
rm -rf "$work"
