#!/usr/bin/env bash
# First load of the web console's "/" in headless Chromium against the built runtime.
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
# The browser helpers keep their screenshots in a folder of the build, not the system temporary one.
MAVREL_WEB_ARTIFACTS="$build/web-artifacts" MAVREL_BINARY="$build/cmd/mavrel/mavrel" CHROMIUM="${CHROMIUM:-/usr/bin/chromium}" \
  node "$here/web_first_load.mjs"
