# shellcheck shell=bash
# Shared set-up of the tests on a lab cluster: a private temporary directory holding the lab and
# the simulated installation, and a trap that removes every process and namespace they made.
# Sourced with the build directory as $1.

set -euo pipefail
KC_BUILD=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
KC_BIN=$KC_BUILD/bin
KC_PCMK_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KC_LAB=$KC_PCMK_SRC/lab.sh
# 0755 so that the agent user (nobody) can reach the installation inside.
KC_TMP=$(mktemp -d /tmp/kcpcmk-test.XXXXXX)
chmod 755 "$KC_TMP"
export KC_LAB_DIR=$KC_TMP/lab
# The cluster tools and daemons leave scratch files in $TMPDIR; keep them inside the test's dir.
mkdir -p "$KC_TMP/tmp" && chmod 1777 "$KC_TMP/tmp"
export TMPDIR=$KC_TMP/tmp
export KC_LAB_OCF=$KC_BUILD/pcmk/ocf
KC_ROOT=$KC_TMP/nimbo
KC_FAILED=0

kc_cleanup() {
  [ -d "$KC_ROOT" ] && "$KC_BIN/nimbo_testbed" kill "$KC_ROOT" >/dev/null 2>&1 || true
  "$KC_LAB" down >/dev/null 2>&1 || true
  rm -rf "$KC_TMP"
}
trap kc_cleanup EXIT

on() { "$KC_LAB" exec "$@"; }

# The method programs' log of a node (its own state store), in the stand-in's line format.
node_log() { on "$1" env KC_STATE_DIR=/run/kcnimbo "$KC_BIN/kcsim" log 2>/dev/null || true; }

fail() {
  echo "FAIL: $*" >&2
  KC_FAILED=1
}

expect_log() {
  local node=$1 text=$2
  node_log "$node" | grep -qF -- "$text" || fail "$node logged no line with: $text"
}

# Waits up to $2 seconds for the command after it to succeed.
wait_for() {
  local what=$1 secs=$2
  shift 2
  for _ in $(seq 1 $((secs * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  fail "timed out after ${secs}s waiting for: $what"
  return 1
}

finish() {
  if [ "$KC_FAILED" -ne 0 ]; then
    echo "--- logs of the lab ---" >&2
    for n in 1 2 3 4; do
      [ -d "$KC_LAB_DIR/node$n" ] && { echo "== node$n" >&2; node_log "node$n" | tail -40 >&2; }
    done
    exit 1
  fi
  echo "PASS"
}
