#!/usr/bin/env bash
# Runs ctest in the given build directory against a throw-away PostgreSQL server.
set -uo pipefail
build=${1:?build dir}
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)

url=$("$here/pg-test-server.sh" start) || { echo "run-tests: PostgreSQL test server did not start" >&2; exit 1; }
# The tests' temporary files go into one folder of this run (a short path: tests make sockets
# there). What a test leaves behind is named at the end and fails the run; the folder goes.
tmp=$(mktemp -d /tmp/mt.XXXXXX) || exit 1
trap '"$here/pg-test-server.sh" stop; rm -rf "$tmp"' EXIT
export TMPDIR=$tmp
export MAVREL_TEST_PG_URL="$url"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Reports name files and lines through llvm-symbolizer, which clang's sanitizers look for beside
# their own clang unless told where it is; llvm-16 puts it beside clang-16, not on PATH.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer-16)" \
           "$(command -v llvm-symbolizer)"; do
    if [ -n "$s" ] && [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH=$s; break; fi
  done
fi
# Unoptimised, sanitized frames are several times those of the release build: the tests of the
# deepest documents the runtime accepts (10,000 levels of JSON) need more than 8 MiB of stack.
ulimit -s 65536 2>/dev/null || true

ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
rc=$?
# The one thing the tests share there on purpose: the lock files by which they claim ports
# (tests/e2e/harness.h).
rm -rf "$tmp/mavrel-test-ports-$(id -u)"
left=$(cd "$tmp" && ls -A)
if [ -n "$left" ]; then
  echo "run-tests: the tests left $(echo "$left" | wc -l) entries in the temporary folder:" >&2
  echo "$left" | head -40 | sed 's/^/  /' >&2
  [ "$rc" != 0 ] || rc=1
fi
exit "$rc"
