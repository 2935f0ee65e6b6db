#!/usr/bin/env bash
# The build logs that `make test` and `make run` keep (build.log of each build tree) hold no
# warning: not of a compiler, the linker, CMake or the console's bundler. A first look shows the
# detector is not blind: a line of each kind is found in a sample log.
#
# usage: build_log_test.sh LOG [LOG ...]   (a log that is not there is passed over; none: 77)
set -uo pipefail

pattern='(^|[^a-z])warning:|CMake Warning|npm (warn|WARN) |^\(!\) '
sample=$(mktemp) || exit 1
trap 'rm -f "$sample"' EXIT
cat >"$sample" <<'LINES'
../../src/pluginbus/server.cc:573:39: warning: '<anonymous>' may be used uninitialized [-Wmaybe-uninitialized]
mold: warning: symbol type mismatch: foo
CMake Warning at cmake/NodeJs.cmake:12 (message):
npm warn deprecated inflight@1.0.6: This module is not supported
(!) Some chunks are larger than 500 kB after minification.
LINES
found=$(grep -Ec "$pattern" "$sample")
if [ "$found" != 5 ]; then
  echo "FAILED: the detector finds $found of the 5 sample warnings"
  exit 1
fi

checked=0 rc=0
for log in "$@"; do
  if [ ! -f "$log" ]; then
    echo "not there (no such build yet): $log"
    continue
  fi
  checked=$((checked + 1))
  n=$(grep -Ec "$pattern" "$log")
  if [ "$n" != 0 ]; then
    echo "FAILED: $log holds $n warning lines; the first:"
    grep -En "$pattern" "$log" | head -20 | cut -c1-400
    rc=1
  else
    echo "ok: $log holds no warning ($(wc -l <"$log") lines)"
  fi
done
if [ "$checked" = 0 ]; then
  echo "skipped: none of the build logs is there"
  exit 77
fi
exit "$rc"
