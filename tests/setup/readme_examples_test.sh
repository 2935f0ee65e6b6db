#!/usr/bin/env bash
# Runs the README's runnable shell examples against the built runtime. An example is a ```sh
# block right after the line "<!-- example: runnable -->"; each full-line comment in it is the
# answer its command prints ("..." stands for any text between the parts shown). The runtime
# starts on a fresh data directory in a scratch copy of the tree's top folder, inside a network
# namespace of its own that has only the loopback device, so no example and no built-in plug-in
# reaches past 127.0.0.1. The examples' ports 8000 and 8787, /tmp and the release binary's path
# are rewritten to the test's own, and their private folders (mktemp -d) are made in the test's
# temporary folder. After the examples, one restart shows what the README says happens at a
# start: the hooks file is read, every built-in purpose has a route, and a plug-in copied into
# the plug-in folder, which the tree did not have when the runtime started, loads again.
#
# usage: readme_examples_test.sh WORK_DIR MAVREL_BINARY SOURCE_DIR [NODE]
# Exit status 77 (skipped) when no network namespace can be made.
set -uo pipefail

work=${1:?work dir} bin=${2:?mavrel binary} src=${3:?source dir} node=${4:-}

if [ "${MAVREL_README_NETNS:-}" != 1 ]; then
  if ! command -v unshare >/dev/null || ! command -v ip >/dev/null ||
     ! unshare -rn true 2>/dev/null; then
    echo "skipped: cannot make a network namespace (unshare -rn)"
    exit 77
  fi
  MAVREL_README_NETNS=1 exec unshare -rn bash "$0" "$@"
fi
ip link set lo up || exit 1

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $1"; }
bad() { failed=$((failed + 1)); echo "FAILED: $1"; }

rm -rf "$work" && mkdir -p "$work/tree/config" "$work/tmp" "$work/home" "$work/blocks" || exit 1
tree=$work/tree
sed -e 's#^data_dir:.*#data_dir: "./data"#' "$src/config/config.yaml" >"$tree/config/config.yaml" || exit 1
ln -s "$src/tests" "$tree/tests"
[ -n "$node" ] && export PATH="$(dirname "$node"):$PATH"
export HOME=$work/home TMPDIR=$work/tmp
ulimit -s 65536 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
api=$(free_port) ingest=$(free_port)

# The blocks, rewritten, one file each; NN.sh is the script and NN.want its answer lines.
python3 - "$src/README.md" "$work/blocks" "$api" "$ingest" "$bin" "$work/tmp" <<'EOF' || exit 1
import re, sys, textwrap
readme, out, api, ingest, binary, tmp = sys.argv[1:]
lines = open(readme, encoding="utf-8").read().split("\n")
n = 0
i = 0
while i < len(lines):
    if lines[i].strip() == "<!-- example: runnable -->":
        if i + 1 >= len(lines) or lines[i + 1].strip() != "```sh":
            sys.exit(f"README line {i + 1}: a runnable mark is not followed by a ```sh block")
        j = i + 2
        while j < len(lines) and lines[j].strip() != "```":
            j += 1
        body = textwrap.dedent("\n".join(lines[i + 2:j])) + "\n"
        # /tmp first: the paths put in after it (the binary's, in a clone under /tmp) stay whole.
        body = re.sub(r"(?<![\w.-])/tmp(?![\w.-])", tmp, body)
        for a, b in (("127.0.0.1:8000", "127.0.0.1:" + api), ("127.0.0.1:8787", "127.0.0.1:" + ingest),
                     ("build/rel/cmd/mavrel/mavrel", binary)):
            body = body.replace(a, b)
        n += 1
        want = [l.strip()[2:] for l in body.split("\n") if l.strip().startswith("# ")]
        open(f"{out}/{n:02d}.sh", "w").write(f"# README line {i + 3}\n" + body)
        open(f"{out}/{n:02d}.want", "w").write("\n".join(want) + ("\n" if want else ""))
        i = j
    i += 1
if n == 0:
    sys.exit("no runnable example in the README")
EOF

pid=
start() {
  (cd "$tree" && API_PORT=$api exec "$bin" -config config/config.yaml) >>"$work/runtime.log" 2>&1 &
  pid=$!
  local i
  for i in $(seq 240); do
    curl -s -m 2 -o /dev/null "http://127.0.0.1:$api/api/health" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.25
  done
  return 1
}
stop() {
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  local i
  for i in $(seq 120); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    pid=
    return 1
  fi
  wait "$pid"
  local rc=$?
  pid=
  return $rc
}
trap 'stop >/dev/null 2>&1' EXIT

if ! start; then
  bad "the runtime answers /api/health"
  tail -n 30 "$work/runtime.log"
  exit 1
fi
ok "the runtime answers /api/health"

# The ingest plug-in listens on the test's port instead of 8787.
curl -s -m 10 -o /dev/null -X PUT "http://127.0.0.1:$api/api/plugins/http-api/config" \
  -H 'Content-Type: application/json' -d "{\"config\":{\"listen_port\":$ingest}}"
for i in $(seq 120); do
  curl -s -m 2 -o /dev/null "http://127.0.0.1:$ingest/healthz" && break
  sleep 0.25
done

# Each answer line's parts (split at "...") must come in the output in order.
holds() {
  python3 - "$1" "$2" <<'EOF'
import sys
out = open(sys.argv[1], encoding="utf-8", errors="replace").read()
pos = 0
for part in open(sys.argv[2], encoding="utf-8").read().split("..."):
    part = part.strip("\n")
    if not part:
        continue
    k = out.find(part, pos)
    if k < 0:
        sys.exit(1)
    # The next part starts after this one's start, so parts may share the comma "..." stands
    # between, as in {"a":1,...,"b":2,...}.
    pos = k + 1
EOF
}

for script in "$work"/blocks/*.sh; do
  name=$(head -n 1 "$script" | sed 's/^# //')
  if grep -q 'tests/mcp/node_modules' "$script" &&
     [ ! -d "$src/tests/mcp/node_modules/@modelcontextprotocol/server-everything" ]; then
    echo "skipped: $name (the MCP test servers are not installed)"
    continue
  fi
  result=${script%.sh}.out
  (cd "$tree" && timeout 120 bash -e -o pipefail "$script") >"$result" 2>&1
  rc=$?
  if [ $rc -ne 0 ]; then
    bad "$name: exit status $rc"
    cat "$result"
    continue
  fi
  fine=1
  while IFS= read -r want; do
    printf '%s' "$want" >"$result.want"
    if ! holds "$result" "$result.want"; then
      fine=0
      bad "$name: the output lacks: $want"
      cat "$result"
    fi
  done <"${script%.sh}.want"
  [ $fine = 1 ] && ok "$name"
done

# The examples' private folders (mktemp -d) are gone again: each removes its own.
left=$(ls -A "$work/tmp" | grep -E '^tmp\.' || true)
if [ -z "$left" ]; then ok "the examples remove the folders they made"
else bad "the examples remove the folders they made: $left"; fi

if stop; then ok "SIGTERM ends the runtime with status 0"; else bad "SIGTERM ends the runtime with status 0"; fi

# At the next start the hooks file is read and every built-in purpose gets a route; the route
# an example gave two candidates keeps them.
if start; then
  hooks=$(curl -s -m 10 "http://127.0.0.1:$api/api/hooks")
  case $hooks in *tool.pre_execute*) ok "the hooks file is read at the start" ;;
    *) bad "the hooks file is read at the start: $hooks" ;; esac
  routes=$(curl -s -m 10 "http://127.0.0.1:$api/api/llm/routes")
  if python3 -c '
import json, sys
routes = {r["purpose"]: r for r in json.loads(sys.argv[1])}
assert len(routes) == 17, sorted(routes)
assert len(routes["brain_thinking"]["candidates"]) == 2
assert [c["channel_model_id"] for c in routes["default"]["candidates"]] == [1]
' "$routes"; then ok "a restart gives each built-in purpose a route to the primary model"
  else bad "a restart gives each built-in purpose a route to the primary model: $routes"; fi
  if python3 - "$api" <<'EOF'
import json, sys, time, urllib.request
for _ in range(150):
    plugins = json.load(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/api/plugins", timeout=10))
    if [p.get("status") for p in plugins if p.get("id") == "echo-plugin"] == ["loaded"]:
        sys.exit(0)
    time.sleep(0.2)
sys.exit(1)
EOF
  then ok "the plug-in of the example loads again"
  else bad "the plug-in of the example loads again: $(curl -s -m 10 "http://127.0.0.1:$api/api/plugins")"; fi
  if stop; then ok "the second SIGTERM ends with status 0"; else bad "the second SIGTERM ends with status 0"; fi
else
  bad "the runtime starts again"
  tail -n 30 "$work/runtime.log"
fi

# The example plug-in ends quietly when the runtime stops it.
if grep -q 'KeyboardInterrupt\|Traceback' "$work/runtime.log"; then
  bad "the example plug-in ends without a traceback: $(grep -m 3 'Traceback\|KeyboardInterrupt' "$work/runtime.log")"
else
  ok "the example plug-in ends without a traceback"
fi

echo "passed $passed, failed $failed"
if [ $failed -ne 0 ]; then
  echo "--- runtime log (last 40 lines)"
  tail -n 40 "$work/runtime.log"
  exit 1
fi
rm -rf "$work"
exit 0
