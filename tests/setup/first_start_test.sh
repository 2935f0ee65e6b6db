#!/usr/bin/env bash
# A first start on a fresh tree, as `make run` makes it, with the JSON log format:
# - the data folder the Makefile's `run` target makes is 0700 under the usual umask;
# - a data folder left at 0755 (as an older `make run` left it) is 0700 once the runtime started;
# - settings and plug-in settings the runtime cannot use are refused with 400 naming them;
# - every record the run wrote, start to SIGINT, is one JSON object that carries each key once.
# The runtime runs inside a network namespace of its own that has only the loopback device, so
# its listeners meet no one else's.
#
# usage: first_start_test.sh WORK_DIR MAVREL_BINARY SOURCE_DIR
# Exit status 77 (skipped) when no network namespace can be made.
set -uo pipefail

work=${1:?work dir} bin=$(realpath "${2:?mavrel binary}") src=$(realpath "${3:?source dir}")

if [ "${MAVREL_FIRST_START_NETNS:-}" != 1 ]; then
  if ! command -v unshare >/dev/null || ! command -v ip >/dev/null ||
     ! unshare -rn true 2>/dev/null; then
    echo "skipped: cannot make a network namespace (unshare -rn)"
    exit 77
  fi
  MAVREL_FIRST_START_NETNS=1 exec unshare -rn bash "$0" "$@"
fi
ip link set lo up || exit 1

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $1"; }
bad() { failed=$((failed + 1)); echo "FAILED: $1"; }

rm -rf "$work" && mkdir -p "$work/tree/config" "$work/home" "$work/tmp" || exit 1
tree=$work/tree
sed -e 's#^data_dir:.*#data_dir: "./data"#' "$src/config/config.yaml" >"$tree/config/config.yaml" || exit 1
export HOME=$work/home TMPDIR=$work/tmp
ulimit -s 65536 2>/dev/null || true
umask 022

mode() { stat -c %a "$1"; }

# The `run` target's own mkdir line, as make would run it (-n runs nothing).
line=$(make --no-print-directory -n -C "$src" run | grep -E '^mkdir ' | head -n 1)
if [ -z "$line" ]; then
  bad "the Makefile's run target makes the data folder"
else
  (cd "$tree" && eval "$line")
  if [ "$(mode "$tree/data")" = 700 ]; then ok "\`$line\` makes data/ 0700 under umask 022"
  else bad "\`$line\` makes data/ $(mode "$tree/data") under umask 022"; fi
fi

# As an older `make run` left it.
mkdir -p "$tree/data" && chmod 0755 "$tree/data"

api=8000
pid=
(cd "$tree" && API_PORT=$api MAVREL_LOG_FORMAT=json exec "$bin" -config config/config.yaml) \
  >"$work/runtime.log" 2>"$work/runtime.err" &
pid=$!
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null' EXIT
up=0
for _ in $(seq 240); do
  if curl -s -m 2 -o /dev/null "http://127.0.0.1:$api/api/health"; then up=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.25
done
if [ $up != 1 ]; then
  bad "the runtime answers /api/health"
  tail -n 30 "$work/runtime.log" "$work/runtime.err"
  exit 1
fi
ok "the runtime answers /api/health"

if [ "$(mode "$tree/data")" = 700 ]; then ok "a data/ left at 0755 is 0700 after the start"
else bad "a data/ left at 0755 is $(mode "$tree/data") after the start"; fi

# Each refusal names what it refuses; the value read afterwards is the one before.
refused() {  # path body want-in-error
  local out
  out=$(curl -s -m 10 -w ' %{http_code}' -X PUT "http://127.0.0.1:$api$1" \
    -H 'Content-Type: application/json' -d "$2")
  case $out in
    *"$3"*" 400") ok "PUT $1 $2: 400 naming it" ;;
    *) bad "PUT $1 $2: $out" ;;
  esac
}
before=$(curl -s -m 10 "http://127.0.0.1:$api/api/config/brain.thinking_interval_seconds")
refused /api/config/no.such.key '{"value":1}' 'no.such.key is not a known setting'
refused /api/config/brain.thinking_interval_seconds '{"value":-5}' \
  'brain.thinking_interval_seconds must be greater than or equal to 0'
refused /api/config/brain.thinking_interval_seconds '{"valu":3}' \
  'brain.thinking_interval_seconds: the body has no \"value\"'
refused /api/config/memory.embedding.api_base '{"value":"not a url"}' 'memory.embedding.api_base must be'
refused /api/config/mcp.servers_json '{"value":"[{"}' 'mcp.servers_json: parse json'
refused /api/config/mcp.servers_json '{"value":"[{\"id\":\"x\"}]"}' \
  'mcp.servers_json: server \"x\" has no \"command\"'
refused /api/config/http_api.anything_at_all '{"value":1}' \
  'http_api.anything_at_all is not a known setting: \"anything_at_all\" is not one of the settings'
refused /api/config/memory.recall.summary.nearby_chain_nodes '{"value":"many"}' \
  'memory.recall.summary.nearby_chain_nodes must be a finite number'
refused /api/config/memory.recall.summary.nearby_chain_nodes '{"value":-3}' \
  'memory.recall.summary.nearby_chain_nodes must be greater than or equal to 1'
refused /api/config/brain.llm_first_token_timeout_seconds.no_such_purpose '{"value":5}' \
  '\"no_such_purpose\" is not a model purpose'
refused /api/config/http_api.outbound_webhook_url '{"value":"not a url"}' \
  'http_api.outbound_webhook_url must be an http or https URL'
refused /api/plugins/http-api/config '{"listen_port":8788}' 'http-api: the settings go inside'
refused /api/plugins/http-api/config '{"config":{"outbound_webhook_url":"file:///etc/passwd"}}' \
  'http-api: outbound_webhook_url must be an http or https URL'
refused /api/plugins/http-api/config '{"config":{"outbound_timeout_seconds":-5}}' \
  'http-api: outbound_timeout_seconds must be greater than or equal to 0'
refused /api/plugins/http-api/config '{"config":{"listen_prot":8788}}' 'http-api: \"listen_prot\" is not'
refused /api/plugins/http-api/config '{"config":{"listen_port":"soon"}}' \
  'http-api: listen_port must be an integer'
after=$(curl -s -m 10 "http://127.0.0.1:$api/api/config/brain.thinking_interval_seconds")
if [ "$before" = "$after" ]; then ok "the refused changes left the setting as it was ($after)"
else bad "the refused changes changed the setting: $before, then $after"; fi

kill -INT "$pid"
rc=
for _ in $(seq 120); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.25
done
if kill -0 "$pid" 2>/dev/null; then
  kill -KILL "$pid"
  bad "SIGINT ends the runtime"
else
  wait "$pid"
  rc=$?
  if [ "$rc" = 0 ]; then ok "SIGINT ends the runtime with status 0"; else bad "SIGINT ends the runtime with status $rc"; fi
fi
pid=

if python3 - "$work/runtime.log" <<'EOF'
import json, sys

def unique(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise ValueError("key %r twice" % k)
        seen[k] = v
    return seen

lines = [l for l in open(sys.argv[1], encoding="utf-8").read().split("\n") if l]
bad = 0
for n, line in enumerate(lines, 1):
    try:
        rec = json.loads(line, object_pairs_hook=unique)
        if not isinstance(rec, dict) or list(rec)[:3] != ["time", "level", "msg"]:
            raise ValueError("not a record")
    except ValueError as e:
        bad += 1
        print("line %d: %s: %s" % (n, e, line[:300]))
msgs = [json.loads(l).get("msg") for l in lines if l.startswith("{")]
for want in ("app.data_dir_tightened", "lifecycle.startup", "lifecycle.shutdown", "request"):
    if want not in msgs:
        bad += 1
        print("no %s record" % want)
print("%d records" % len(lines))
sys.exit(1 if bad or len(lines) < 30 else 0)
EOF
then ok "every record of the run is a JSON object with each key once"
else bad "every record of the run is a JSON object with each key once"; fi

echo "passed $passed, failed $failed"
if [ $failed -ne 0 ]; then
  echo "--- runtime log (last 40 lines)"
  tail -n 40 "$work/runtime.log" "$work/runtime.err"
  exit 1
fi
rm -rf "$work"
exit 0
