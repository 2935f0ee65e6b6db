#!/usr/bin/env bash
# Runs ctest in the given build directory against a throw-away PostgreSQL server.
set -uo pipefail
build=${1:?build dir}
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)

url=$("$here/pg-test-server.sh" start) || { echo "run-tests: PostgreSQL test server did not start" >&2; exit 1; }
trap '"$here/pg-test-server.sh" stop' EXIT
export MAVREL_TEST_PG_URL="$url"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
