#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git python3 nodejs
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libsoci-dev libsoci-sqlite3-4.0 libsoci-postgresql4.0
  libsqlite3-dev libpq-dev nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev libgumbo-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libssl-dev libzip-dev zipcmp zipmerge ziptool
  libre2-dev libpcre2-dev libutf8proc-dev libhowardhinnant-date-dev tzdata uuid-dev
  libqrencode-dev libpng-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libprotobuf-dev protobuf-compiler postgresql clang-16 libclang-rt-16-dev zlib1g-dev media-types
  wrk sqlite3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web console is built with Node.js >= 20.19 (its bundler needs it). Debian 12's own nodejs
# is older: then the pinned Node.js of scripts/node/package-lock.json is fetched with npm into
# build/node (once) and used instead; npm, the console build and the tests run on the chosen one.
# Its browser tests drive Debian's Chromium, with CJK fonts so that the Chinese pages render.
here="$(cd "$(dirname "$0")" && pwd)"
node_bin=$(bash "$here/select-node.sh")
node_dir=$(dirname "$node_bin")
web_missing=()
for p in chromium fonts-noto-cjk; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    web_missing+=("$p")
  fi
done
if [ ${#web_missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${web_missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${web_missing[@]}"
fi

# The MCP servers the tests start, pinned by tests/mcp/package-lock.json; installed again only
# when the lock changed. Package scripts are not run.
MCP_DIR="$(dirname "$here")/tests/mcp"
if [ -f "$MCP_DIR/package-lock.json" ]; then
  stamp="$MCP_DIR/node_modules/.lock-installed"
  if ! cmp -s "$MCP_DIR/package-lock.json" "$stamp"; then
    echo "install-deps: npm ci in tests/mcp"
    (cd "$MCP_DIR" && PATH="$node_dir:$PATH" npm ci --ignore-scripts --no-audit --no-fund)
    cp "$MCP_DIR/package-lock.json" "$stamp"
  fi
fi
