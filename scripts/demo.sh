#!/usr/bin/env bash
# Demonstration on a simulated cluster: see README.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
dir=$(mktemp -d /tmp/kcdemo.XXXXXX)
trap '"$bin/kcsim" down >/dev/null 2>&1 || true; rm -rf "$dir"' EXIT
export KC_STATE_DIR=$dir/state
"$bin/kcsim" init --nodes 4
"$bin/kcsim" status
