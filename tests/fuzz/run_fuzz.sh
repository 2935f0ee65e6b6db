#!/usr/bin/env bash
# Builds the fuzz targets with clang (build) or runs one of them for a bounded time (run).
#   run_fuzz.sh build <work dir>
#   run_fuzz.sh run <work dir> <target> <seed corpus dir> [seconds]
# Fails loudly when clang or libFuzzer is missing: a fuzz test never passes without running.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=${1:?mode}
work=${2:?work dir}
case "$mode" in
  build)
    cxx=""
    for c in clang++-16 clang++-17 clang++-18 clang++; do
      if command -v "$c" >/dev/null; then cxx=$(command -v "$c"); break; fi
    done
    if [ -z "$cxx" ]; then
      echo "run_fuzz.sh: FAIL: no clang++ found (scripts/install-deps.sh installs clang-16)" >&2
      exit 1
    fi
    # Through ccache when there is one, keyed on paths relative to the tree like the main build.
    launcher=()
    if command -v ccache >/dev/null; then
      launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v cmake);-E;env;CCACHE_BASEDIR=$(cd "$here/../.." && pwd);CCACHE_NOHASHDIR=true;$(command -v ccache)")
    fi
    cmake -S "$here" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" >"$work.configure.log" 2>&1 ||
      { cat "$work.configure.log" >&2; echo "run_fuzz.sh: FAIL: configure" >&2; exit 1; }
    cmake --build "$work" -j4 || { echo "run_fuzz.sh: FAIL: build" >&2; exit 1; }
    ;;
  run)
    target=${3:?target}
    seeds=${4:?seed dir}
    seconds=${5:-20}
    bin="$work/$target"
    [ -x "$bin" ] || { echo "run_fuzz.sh: FAIL: $bin was not built" >&2; exit 1; }
    corpus="$work/corpus-$target"
    mkdir -p "$corpus"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    "$bin" "$corpus" "$seeds" -max_total_time="$seconds" -runs=2000000 -timeout=10 \
      -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1
    ;;
  *)
    echo "run_fuzz.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
