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
# Each node's system log, kept in the lab's directory (nodeN/log/syslog) across fences.
export KC_LAB_SYSLOG=$KC_BIN/pcmk_syslog_sink
KC_ROOT=$KC_TMP/nimbo
KC_FAILED=0

kc_cleanup() {
  [ -d "$KC_ROOT" ] && "$KC_BIN/nimbo_testbed" kill "$KC_ROOT" >/dev/null 2>&1 || true
  "$KC_LAB" down >/dev/null 2>&1 || true
  rm -rf "$KC_TMP"
}
trap kc_cleanup EXIT
# Killed (a time-out of ctest), the test still removes what it made.
trap 'exit 143' TERM
trap 'exit 130' INT

on() { "$KC_LAB" exec "$@"; }

# A running database db of one mirror pair (node1-priv, node2-priv) and an agent for node1, on a
# lab of one node whose CIB also holds node2 (configured, down), as the agents run by hand need.
# node2 never runs: fencing could never fence it, and would try again and again; these tests
# look at a quiet cluster.
one_node_lab() {
  "$KC_BIN/nimbo_testbed" create "$KC_ROOT" --db db --pairs 1 --agents 1 --agent-user nobody \
    --running >/dev/null
  "$KC_LAB" up 1 --no-fencing
  on node1 cibadmin --create --scope nodes --xml-text '<node id="2" uname="node2"/>'
  on node1 crm_attribute --node node2 --lifetime forever --name kc-private-hostname \
    --update node2-priv
}
source "$KC_PCMK_SRC/resources.sh"

# The method programs' log of a node (its own state store), in the stand-in's line format.
node_log() { on "$1" "$KC_BIN/kcpcmk" log 2>/dev/null || true; }
# Its line count, so that a step can look only at what it caused: new_log NODE COUNT.
log_count() { node_log "$1" | wc -l; }
new_log() { node_log "$1" | tail -n +$(($2 + 1)); }
expect_new_log() {
  local node=$1 since=$2 text=$3
  new_log "$node" "$since" | has "$text" || fail "$node logged no new line with: $text"
}

# What the simulated installation says of its database nimbodb.
db_state() { "$KC_ROOT/bin/nimbom" status --quiet nimbodb 2>/dev/null | awk '{ print $2 }'; }
db_state_is() { [ "$(db_state)" = "$1" ]; }
db_node_pid() { "$KC_BIN/nimbo_testbed" pid "$KC_ROOT" "$1" 2>/dev/null || echo 0; }
# How often a nimbom command (e.g. "stop --yes nimbodb") has begun.
nimbom_runs() { grep -c "	begin	$1\$" "$KC_ROOT/var/log/nimbom.log" || true; }

# The rc-codes the CIB's status section records for the operation KEY (RESOURCE_OPERATION_INTERVAL,
# e.g. db_monitor_0 for a probe) on NODE, one per line.
recorded_rcs() {
  on node1 cibadmin --query --scope status 2>/dev/null |
    xmllint --xpath "//node_state[@uname='$1']//lrm_rsc_op[@operation_key='$2']/@rc-code" - \
      2>/dev/null | grep -o '"[0-9]*"' | tr -d '"'
}
recorded_rc_is() { recorded_rcs "$1" "$2" | grep -x "$3" >/dev/null; }

# True when standard input has a line with the fixed text; reads all of it, so that the writer
# never dies of a broken pipe (which pipefail would take for a failure).
has() { grep -F -- "$1" >/dev/null; }

fail() {
  echo "FAIL: $*" >&2
  KC_FAILED=1
}

expect_log() {
  local node=$1 text=$2
  node_log "$node" | has "$text" || fail "$node logged no line with: $text"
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
    local d
    for d in "$KC_LAB_DIR"/node*/; do
      [ -d "$d" ] || continue
      d=${d%/}
      echo "== ${d##*/}" >&2
      node_log "${d##*/}" | tail -40 >&2
    done
    exit 1
  fi
  echo "PASS"
}
