#!/usr/bin/env bash
# `make demo`: the story of a NIMBO database and its management agent on a simulated
# four-node cluster, told in the terminal. See scripts/demo_story.sh.
set -euo pipefail
exec "$(dirname "$0")/demo_story.sh" "${1:-build}"
