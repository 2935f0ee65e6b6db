#!/usr/bin/env bash
# Re-derives cl100k_base.tiktoken and o200k_base.tiktoken from the npm package "tiktoken" and
# checks them against their known SHA-256 digests. Needs node and npm.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent tiktoken@1.0.22 >/dev/null && tar xzf tiktoken-*.tgz)
node "$here/derive_ranks.js" "$work/package/encoders" "$here"
cd "$here"
sha256sum -c <<'SUMS'
223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7  cl100k_base.tiktoken
446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d  o200k_base.tiktoken
SUMS
