#!/usr/bin/env bash
# Measures our matcher beside the peer matchers in one run of the shared peer
# harness: builds bench/peer_runner in the release tree, then calls the
# harness with it as the project's runner. The Markdown report goes to stdout,
# progress to stderr.
#
#   bench/run-peers.sh [HARNESS OPTIONS...] > report.md
#
# Expects the shared benchmark harness at ../shared/bench/run-peers.sh beside
# the repository (the layout of the work tree and of CI); PEER_HARNESS names
# another path. BUILD_DIR (default: build) is the release tree to build the
# runner in. Harness options and variables pass through, e.g.
#   BENCH_ONLY='hyperscan|rust-aho-corasick-dfa|project' bench/run-peers.sh
# The whole run takes about 5 minutes on 2 cores.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
harness=${PEER_HARNESS:-$repo/../shared/bench/run-peers.sh}
build=${BUILD_DIR:-$repo/build}
[ -x "$harness" ] || { echo "peer harness not found: $harness (set PEER_HARNESS)" >&2; exit 2; }

cmake -G Ninja -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j 2 peer_runner >&2
exec "$harness" --project "$build/peer_runner" "$@"
