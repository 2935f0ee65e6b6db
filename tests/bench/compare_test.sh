#!/usr/bin/env bash
# bench/compare.py on two small figures files: every figure that moved past the threshold is
# named with its direction (a ratio by r > 1 ahead unless its note says lower is better; a value
# by its unit), figures within the threshold are not, and the exit status tells a regression.
# Usage: compare_test.sh <scratch dir> <bench dir>
set -euo pipefail
dir=${1:?scratch dir}
bench=${2:?bench dir}
rm -rf "$dir"
mkdir -p "$dir"
fail() {
  echo "FAIL: $*" >&2
  echo "--- output:" >&2
  cat "$dir/out" >&2
  exit 1
}

cat > "$dir/old.txt" <<'FIG'
# make bench 2026-01-01T00:00:00Z abc1234
bench: token_count_o200k 23000000 tokens/s ratio 22.00 vs npm_tiktoken (median of 9 pairs, 20.1 to 23.0)
bench: pluginbus_roundtrip 12000 calls/s ratio 0.200 vs raw_pipe_pingpong (median of 11 pairs, 0.16 to 0.28)
bench: gateway_guard_100kb_escaped_over_plain 0.0315 ms ratio 1.05 vs gateway_guard_100kb_p50 (median of 11 pairs, 1.00 to 1.20; goal <= 1.10; lower is better)
bench: context_render_10k 87.49 ms
bench: api_health_paced_rate 906 req/s
bench: app_idle_rss 37.7 MiB
bench: mcp_notification_flood_calls_answered 20 of 20 calls
bench: terminal_capture_pty 48.9 MB/s ratio 0.13 vs raw_pipe_read
bench: terminal_capture_pty 48.9 MB/s ratio 0.90 vs raw_pty_read
bench: only_before 1 ms
a line that is not a figure
FIG
cat > "$dir/new.txt" <<'FIG'
bench: token_count_o200k 15000000 tokens/s ratio 14.00 vs npm_tiktoken (median of 9 pairs, 13.0 to 15.0)
bench: pluginbus_roundtrip 30000 calls/s ratio 0.500 vs raw_pipe_pingpong (median of 11 pairs, 0.45 to 0.55)
bench: gateway_guard_100kb_escaped_over_plain 0.0400 ms ratio 1.40 vs gateway_guard_100kb_p50 (median of 11 pairs, 1.30 to 1.50; goal <= 1.10; lower is better)
bench: context_render_10k 60.00 ms
bench: api_health_paced_rate 700 req/s
bench: app_idle_rss 38.0 MiB
bench: mcp_notification_flood_calls_answered 12 of 20 calls
bench: terminal_capture_pty 70.0 MB/s ratio 0.14 vs raw_pipe_read
bench: terminal_capture_pty 70.0 MB/s ratio 0.50 vs raw_pty_read
bench: only_after 1 ms
FIG

rc=0
python3 "$bench/compare.py" "$dir/old.txt" "$dir/new.txt" > "$dir/out" || rc=$?
[ "$rc" = 1 ] || fail "a regression must exit 1, got $rc"
# want: verdict and the start of the figure's line (name, and baseline where it has one)
while IFS='|' read -r verdict figure; do
  grep -qE "^${verdict} +${figure}" "$dir/out" || fail "missing: $verdict $figure"
done <<'WANT'
behind|token_count_o200k vs npm_tiktoken: ratio 22 -> 14 
ahead|pluginbus_roundtrip vs raw_pipe_pingpong: ratio 0.2 -> 0.5 
behind|gateway_guard_100kb_escaped_over_plain vs gateway_guard_100kb_p50: ratio 1.05 -> 1.4 
ahead|context_render_10k: value 87.49 -> 60 ms
behind|api_health_paced_rate: value 906 -> 700 req/s
changed|mcp_notification_flood_calls_answered: value 20 -> 12 of 20 calls
behind|terminal_capture_pty vs raw_pty_read: ratio 0.9 -> 0.5 
gone|only_before
new|only_after
WANT
# Within the threshold, or judged by the ratio alone: not named.
for quiet in "app_idle_rss" "terminal_capture_pty vs raw_pipe_read" "token_count_o200k.*value"; do
  if grep -qE "^[a-z]+ +${quiet}" "$dir/out"; then fail "named though it did not move: $quiet"; fi
done

# With --values the values of ratio figures count too; a wider threshold names fewer.
python3 "$bench/compare.py" --values "$dir/old.txt" "$dir/new.txt" > "$dir/out" || true
grep -qE "^behind +token_count_o200k vs npm_tiktoken: value" "$dir/out" || fail "--values: no value"
python3 "$bench/compare.py" --threshold 0.5 "$dir/old.txt" "$dir/new.txt" > "$dir/out" || true
grep -qE "^behind +token_count_o200k" "$dir/out" && fail "threshold 0.5 named a 36% move"
grep -qE "^ahead +pluginbus_roundtrip" "$dir/out" || fail "threshold 0.5 lost a 150% move"

# The same file twice: nothing moved, status 0.
rc=0
python3 "$bench/compare.py" "$dir/old.txt" "$dir/old.txt" > "$dir/out" || rc=$?
[ "$rc" = 0 ] || fail "an unchanged file must exit 0, got $rc"
[ "$(grep -cvE '^compare.py:' "$dir/out")" = 0 ] || fail "an unchanged file named figures"

# A file that cannot be read.
rc=0
python3 "$bench/compare.py" "$dir/old.txt" "$dir/missing.txt" > "$dir/out" 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "a missing file must exit 2, got $rc"
echo "PASS"
