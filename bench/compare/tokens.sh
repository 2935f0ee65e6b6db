#!/usr/bin/env bash
# Token counting of a 1 MB mixed Chinese/English text: Mavrel's tokenizer against the npm
# "tiktoken" package, in the same run, on the same text, in interleaved rounds (bench/paired.py),
# each side's rate by its own CPU time. Counts must be identical.
# Usage: bench/compare/tokens.sh <build dir> [pairs]  (installs tiktoken into <build>/bench/npm once)
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
pairs=${2:-9}
here=$(cd "$(dirname "$0")" && pwd)
prog="$build/bench/llm_tokens_bench"
[ -x "$prog" ] || { echo "tokens.sh: $prog is missing (build with MAVREL_BENCH=ON)" >&2; exit 1; }
command -v node >/dev/null || { echo "tokens.sh: node is missing" >&2; exit 1; }
npm_dir="$build/bench/npm"
if [ ! -d "$npm_dir/node_modules/tiktoken" ]; then
  mkdir -p "$npm_dir"
  npm install --silent --no-audit --no-fund --prefix "$npm_dir" tiktoken@1.0.22 >/dev/null
fi
text="$build/bench/tokens_text.txt"
node "$here/tokens_text.js" > "$text"

NODE_PATH="$npm_dir/node_modules" python3 "$here/../paired.py" --name token_count_o200k \
  --unit tokens/s --baseline npm_tiktoken --pairs "$pairs" --same-check \
  --note "tokens per CPU second of each side" \
  --ours "$prog --serve-file=$text" --base "node $here/tokens_npm.js --serve $text"
