#!/usr/bin/env bash
# Runs every benchmark program of the build, then every comparison script in bench/compare/.
# Each figure ends in a line "bench: <name> <value> <unit> [ratio <r> vs <baseline>]".
# Those lines are also written to a figures file: $BENCH_FIGURES when set, else
# <build>/figures-<UTC time>.txt; bench/compare.py compares two such files.
set -euo pipefail
build=${1:?build dir}
here=$(cd "$(dirname "$0")" && pwd)
figures=${BENCH_FIGURES:-$build/figures-$(date -u +%Y%m%dT%H%M%SZ).txt}
mkdir -p "$(dirname "$figures")"
{
  echo "# make bench $(date -u +%Y-%m-%dT%H:%M:%SZ) $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)"
} > "$figures"
status=0
# Runs a step, shows what it prints and keeps its "bench:" lines in the figures file.
keep() {
  local out rc
  out=$(mktemp)
  set +e
  "$@" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  set -e
  grep '^bench: ' "$out" >> "$figures" || true
  rm -f "$out"
  return "$rc"
}
for prog in "$build"/bench/*_bench; do
  [ -x "$prog" ] || continue
  echo "== $(basename "$prog")"
  keep "$prog" --benchmark_min_time=0.2 --benchmark_color=false || status=1
done
if [ -d "$here/compare" ]; then
  for script in "$here"/compare/*.sh; do
    [ -f "$script" ] || continue
    echo "== $(basename "$script")"
    keep bash "$script" "$build" || status=1
  done
fi
echo "figures: $figures"
exit $status
