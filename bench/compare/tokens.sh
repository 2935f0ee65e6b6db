#!/usr/bin/env bash
# Token counting of a 1 MB mixed Chinese/English text: Mavrel's tokenizer against the npm
# "tiktoken" package, in the same run, on the same text. Counts must be identical.
# Usage: bench/compare/tokens.sh <build dir>   (installs tiktoken into <build>/bench/npm once)
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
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

read -r _ npm_count _ npm_rate < <(NODE_PATH="$npm_dir/node_modules" node "$here/tokens_npm.js" "$text")
read -r _ our_count _ our_rate < <("$prog" --text-file="$text")
echo "npm tiktoken: $npm_count tokens, $npm_rate tokens/s"
echo "mavrel:       $our_count tokens, $our_rate tokens/s"
if [ "$npm_count" != "$our_count" ]; then
  echo "tokens.sh: token counts differ ($our_count vs $npm_count)" >&2
  exit 1
fi
ratio=$(awk -v a="$our_rate" -v b="$npm_rate" 'BEGIN { printf "%.2f", a / b }')
echo "bench: token_count_o200k $our_rate tokens/s ratio $ratio vs npm_tiktoken"
