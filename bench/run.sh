#!/usr/bin/env bash
# Runs every benchmark program of the build, then every comparison script in bench/compare/.
# Each figure ends in a line "bench: <name> <value> <unit> [ratio <r> vs <baseline>]".
set -euo pipefail
build=${1:?build dir}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for prog in "$build"/bench/*_bench; do
  [ -x "$prog" ] || continue
  echo "== $(basename "$prog")"
  "$prog" --benchmark_min_time=0.2 --benchmark_color=false || status=1
done
if [ -d "$here/compare" ]; then
  for script in "$here"/compare/*.sh; do
    [ -f "$script" ] || continue
    echo "== $(basename "$script")"
    bash "$script" "$build" || status=1
  done
fi
exit $status
