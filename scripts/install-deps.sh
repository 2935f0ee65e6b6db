#!/usr/bin/env bash
# Installs the Debian packages that running or testing needs, only those that are missing.
#   install-deps.sh run          what `make run` needs: the runtime's build, the console's build
#                                and the README's examples
#   install-deps.sh test         the above and what `make test` and `make bench` need (also
#                                without an argument)
#   install-deps.sh list run|test   prints the packages of that set, one a line, and installs nothing
set -euo pipefail

# The runtime's build (g++, CMake, the libraries it links), the console's build (Node.js and npm),
# what a running runtime calls (python3 with venv for Python plug-ins) and what the README's
# examples use (curl, python3, sqlite3). npm comes with them where no npm is on PATH.
RUN_PACKAGES=(
  build-essential cmake ninja-build ccache mold pkg-config git ca-certificates curl
  python3 python3-venv nodejs sqlite3
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libsoci-dev libsoci-sqlite3-4.0 libsoci-postgresql4.0
  libsqlite3-dev libpq-dev nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev libgumbo-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libssl-dev libzip-dev zipcmp zipmerge ziptool
  libre2-dev libpcre2-dev libutf8proc-dev libhowardhinnant-date-dev tzdata uuid-dev
  libqrencode-dev libpng-dev libfmt-dev libprotobuf-dev protobuf-compiler zlib1g-dev media-types
)
# Only the tests and benchmarks: the sanitized clang build with its symbolizer, GoogleTest,
# GoogleMock and Google Benchmark, the throw-away PostgreSQL server, the load generator, and the
# browser with CJK fonts that the console's tests drive.
TEST_PACKAGES=(
  clang-16 libclang-rt-16-dev llvm-16 libgtest-dev libgmock-dev libbenchmark-dev
  postgresql wrk chromium fonts-noto-cjk
)

mode=${1:-test}
case "$mode" in
  list)
    case "${2:-}" in
      run) printf '%s\n' "${RUN_PACKAGES[@]}" ;;
      test) printf '%s\n' "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" ;;
      *) echo "usage: $0 list run|test" >&2; exit 2 ;;
    esac
    exit 0
    ;;
  run) wanted=("${RUN_PACKAGES[@]}") ;;
  test) wanted=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 run|test|list run|test" >&2; exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# Every package dpkg holds as installed, one name a line.
installed_names() { dpkg-query -W -f='${Status} ${Package}\n' 2>/dev/null | awk '$3 == "installed" {print $4}' | sort; }

missing=()
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done

# Debian's npm only where no npm is there: a Node.js from elsewhere brings its own.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  # Debian's postgresql makes and starts a cluster of its own on port 5432 as it is installed.
  # The tests start a server of their own (scripts/pg-test-server.sh) and need only its
  # programs: while the packages go in, a drop-in of postgresql-common's cluster settings keeps
  # that cluster from being made, so no database server is left running. A drop-in already
  # there is the operator's and is left as it is.
  nocluster=""
  if [[ " ${missing[*]} " == *" postgresql "* ]]; then
    nocluster=/etc/postgresql-common/createcluster.d/mavrel-no-main-cluster.conf
    if [ -e "$nocluster" ]; then
      nocluster=""
    else
      $SUDO mkdir -p /etc/postgresql-common/createcluster.d
      echo "create_main_cluster = false" | $SUDO tee "$nocluster" >/dev/null
      trap '$SUDO rm -f "$nocluster"' EXIT
    fi
  fi
  before=$(installed_names)
  $SUDO apt-get update -qq
  # Without a terminal for dpkg's progress bar, apt writes one line per unpacked file.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    -o Dpkg::Use-Pty=0 "${missing[@]}" >/dev/null
  if [ -n "$nocluster" ]; then
    $SUDO rm -f "$nocluster"
    trap - EXIT
  fi
  # What apt put in: the packages asked for and all they need.
  added=$(comm -13 <(echo "$before") <(installed_names) | grep -c . || true)
  echo "install-deps: installed $added packages (${#missing[@]} asked for and what they need)"
fi

# The web console is built with Node.js >= 20.19 (its bundler needs it). Debian 12's own nodejs
# is older: then the pinned Node.js of scripts/node/package-lock.json is fetched with npm into
# build/node (once) and used instead; npm, the console build and the tests run on the chosen one.
here="$(cd "$(dirname "$0")" && pwd)"
node_bin=$(bash "$here/select-node.sh")
node_dir=$(dirname "$node_bin")

[ "$mode" = test ] || exit 0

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
