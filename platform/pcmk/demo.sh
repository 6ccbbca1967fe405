#!/usr/bin/env bash
# `make demo-pacemaker`: the story of `make demo` on a real Pacemaker + Corosync cluster of four
# nodes in network namespaces: the database clone and the management agent clone come up; a killed
# database node process is restarted by the fault monitor; an agent that stops answering makes its
# fault monitor ask for a restart, which Pacemaker carries out; a node in standby stops only its
# database node; the clone stopped stops the whole database once, by the lowest stopping node, and
# writes the stopstate; started again, it starts under the stopstate rule; node2 crashes, its
# peers fence it, and it comes back into the database once rebooted. Exits non-zero as soon
# as a step does not turn out as told; removes every namespace, process and file it made.
#
# usage: platform/pcmk/demo.sh [BUILD_DIR]    (default: build; run as root)
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "demo-pacemaker: needs root (it runs a Pacemaker cluster in network namespaces)" >&2
  exit 2
fi
all="node1 node2 node3 node4"
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
lab=$here/lab.sh
tb=$bin/nimbo_testbed
for p in kcpcmk kcpmfd nimbo_testbed nimbo_svc_start nimbo_probe nimbo_ma_svc_start \
         nimbo_ma_probe ma_status; do
  [ -x "$bin/$p" ] || { echo "demo-pacemaker: $bin/$p is missing: build first" >&2; exit 2; }
done
for a in nimbo nimbo_ma; do
  [ -x "$build/pcmk/ocf/$a" ] || { echo "demo-pacemaker: agent $a is not built" >&2; exit 2; }
done
command -v pacemakerd >/dev/null || {
  echo "demo-pacemaker: install pacemaker corosync pacemaker-cli-utils resource-agents" >&2
  exit 2
}

dir=$(mktemp -d /tmp/kcpcmk-demo.XXXXXX)
# The agents run as nobody, who must reach the installation.
chmod 0755 "$dir"
export KC_LAB_DIR=$dir/lab KC_LAB_OCF=$build/pcmk/ocf KC_LAB_SYSLOG=$build/bin/pcmk_syslog_sink
inst=$dir/inst

cleanup() {
  "$tb" kill "$inst" >/dev/null 2>&1 || true
  "$lab" down >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

source "$here/../../scripts/story_lib.sh"
chapter() {
  [ -d "$KC_LAB_DIR/node1" ] && mark
  printf '\n%s==== %s ====%s\n' "$bold" "$*" "$plain"
}
fail() { printf '\ndemo-pacemaker: FAILED: %s\n' "$*" >&2; exit 1; }
on() { "$lab" exec "$@"; }
run() { printf '$ %s\n' "$*"; on node1 "$@"; }

source "$here/resources.sh"
# The method programs' log of a node (its own state store under /run).
node_log() { on "$1" "$bin/kcpcmk" log --raw 2>/dev/null || true; }
# A chapter looks only at the lines logged since it began.
declare -A seen
mark() { local n; for n in $all; do seen[$n]=$(node_log "$n" | wc -l); done; }
new_log() { node_log "$1" | tail -n +$((${seen[$1]:-0} + 1)); }
logged() { new_log "$2" | grep -xF -- "$1" >/dev/null; }
show_log() {  # node, then fixed strings to pick
  local node=$1
  shift
  local pats=()
  for p in "$@"; do pats+=(-e "$p"); done
  new_log "$node" | grep -F "${pats[@]}" | sed "s/^/    $node: /" || true
}
stops_run() { grep -c "begin	stop --yes nimbodb" "$inst/var/log/nimbom.log" || true; }


chapter "A Pacemaker cluster of four nodes and a NIMBO database of four nodes in two mirror pairs"
# Each database node runs inside the lab node of its host, under that node's node supervisor.
"$tb" create "$inst" --db nimbodb --pairs 2 --agents 4 --agent-user nobody --stopstate \
  --host-supervisors >/dev/null
export KC_LAB_NIMBO=$inst
say "database nodes 0 and 1 (a mirror pair) on node1 and node2, 2 and 3 on node3 and node4;"
say "stopped, with a stopstate that names all four"
"$inst/bin/nimbom" status --nodes nimbodb | sed 's/^/    /'
"$lab" up 4
on node1 crm_mon -1 | sed -n '/Node List/,$p' | sed 's/^/    /'

chapter "1. Both clones come up on every node; the database starts under its stopstate"
say "cibadmin --create --scope resources --xml-text '<clone id=\"ma-rg\">...<primitive type=\"nimbo_ma\">...'"
on node1 cibadmin --create --scope resources --xml-text "$(ma_clone_xml 4 "$inst")"
say "cibadmin --create --scope resources --xml-text '<clone id=\"db-rg\">...<primitive type=\"nimbo\">...'"
on node1 cibadmin --create --scope resources --xml-text "$(db_clone_xml 4 "$inst")"
wait_for 90 started_on_is ma-rg "$all" || fail "ma-rg runs on \"$(started_on ma-rg)\" only"
wait_for 90 started_on_is db-rg "$all" || fail "db-rg runs on \"$(started_on db-rg)\" only"
wait_for 60 db_state_is FaultTolerant || fail "the database is $(db_state), not FaultTolerant"
on node1 crm_mon -1 | sed -n '/Resources:/,$p' | sed 's/^/    /'
for n in $all; do show_log "$n" "Start of NIMBO database" "Needed Kavrel"; done
say "database: $(db_state)"

chapter "2. A database node process is killed; the fault monitor of its host restarts it"
old=$(node_pid 3)
say "kill -9 $old   (database node 3, on node4-priv)"
kill -9 "$old"
wait_for 60 node_runs 3 || fail "database node 3 was not restarted"
new=$(node_pid 3)
[ "$new" != "$old" ] || fail "database node 3 still has its old pid"
wait_for 30 logged "Start of NIMBO node 3 completed successfully." node4 ||
  fail "node4's fault monitor did not log the restart"
show_log node4 "Start of NIMBO node 3"
say "database node 3 runs again as pid $new; database: $(db_state)"

chapter "3. The agent of node2 stops answering: its fault monitor asks for a restart, Pacemaker does it"
port=$("$tb" info "$inst" | awk -F= '$1 == "agent.node2.port" { print $2 }')
ma_starts() {
  on node2 "$bin/kcpcmk" log --raw --program nimbo_ma_monitor_start |
    grep -cxF "Started the fault monitor." || true
}
starts_before=$(ma_starts)
say "nimbo_testbed knob ... ma:$port mute   (node2's agent accepts requests but never answers)"
"$tb" knob "$inst" "ma:$port" mute
requested() { new_log node2 | grep -F "restart of the resource on node <node2> requested." >/dev/null; }
wait_for 90 requested || fail "node2's fault monitor asked for no restart"
"$tb" knob "$inst" --clear
failcount() {
  on node1 crm_failcount --query --resource ma --node node2 2>/dev/null |
    sed -n 's/.*value=\([0-9]*\).*/\1/p'
}
failed_once() { [ "$(failcount)" -ge 1 ] 2>/dev/null; }
wait_for 60 failed_once || fail "Pacemaker counted no failure of ma on node2"
restarted() { [ "$(ma_starts)" -gt "$starts_before" ]; }
wait_for 90 restarted || fail "ma was not started again on node2"
wait_for 90 started_on_is ma-rg "$all" || fail "ma-rg runs on \"$(started_on ma-rg)\" only"
show_log node2 "restart of the resource" "the fault monitor"
say "Pacemaker recovered ma on node2 (fail count $(failcount)); ma-rg runs on $(started_on ma-rg)"

chapter "4. node3 is put in standby: only its database node stops; then it comes back"
run crm_attribute --node node3 --name standby --update on
wait_for 60 started_on_is db-rg "node1 node2 node4" || fail "db-rg runs on \"$(started_on db-rg)\""
node_runs 2 && fail "database node 2 (on node3-priv) still runs"
for id in 0 1 3; do node_runs "$id" || fail "database node $id stopped with node3"; done
logged "Only one Kavrel Cluster node will be offline, stopping node." node3 ||
  fail "node3 did not stop only its own database nodes"
show_log node3 "Only one" "Stop of NIMBO node"
wait_for 30 db_state_is Operational || fail "the database is $(db_state), not Operational"
say "database without node 2: $(db_state)"
run crm_attribute --node node3 --name standby --update off
wait_for 60 started_on_is db-rg "$all" || fail "db-rg runs on \"$(started_on db-rg)\""
wait_for 60 node_runs 2 || fail "database node 2 did not start with node3"
show_log node3 "Start of NIMBO node 2"
wait_for 60 db_state_is FaultTolerant || fail "the database is $(db_state), not FaultTolerant"
say "database: $(db_state)"

chapter "5. The clone is stopped: the lowest stopping node stops the whole database, once"
rm -f "$inst/conf/nimbodb/stopstate"
before=$(stops_run)
run crm_resource --resource db-rg --meta --set-parameter target-role --parameter-value Stopped
wait_for 90 started_on_is db-rg "" || fail "db-rg still runs on \"$(started_on db-rg)\""
logged "Running nimbom stop." node1 || fail "node1 did not run the database stop"
[ $(($(stops_run) - before)) -eq 1 ] || fail "nimbom stop ran $(($(stops_run) - before)) times"
# The others wait for node1, or, coming late, find the database already stopped.
for n in node2 node3 node4; do
  logged "Waiting for node1 to run stop command." "$n" || logged "Database is already stopped." "$n" ||
    fail "$n neither waited for node1 nor found the database stopped"
done
show_log node1 "stopping database" "Running nimbom stop" "Stop of NIMBO database"
show_log node2 "stopping database" "Waiting for node1"
db_state_is Stopped || fail "the database is $(db_state), not Stopped"
[ -f "$inst/conf/nimbodb/stopstate" ] || fail "no stopstate was written"
say "database: $(db_state); stopstate:"
sed 's/^/    /' "$inst/conf/nimbodb/stopstate"

chapter "6. Started again: every node the stopstate names is back, so the database starts"
run crm_resource --resource db-rg --meta --set-parameter target-role --parameter-value Started
wait_for 90 started_on_is db-rg "$all" || fail "db-rg runs on \"$(started_on db-rg)\" only"
wait_for 60 db_state_is FaultTolerant || fail "the database is $(db_state), not FaultTolerant"
found=0
for n in $all; do
  logged "Needed Kavrel Cluster nodes are online, continuing with database start." "$n" && found=1
done
[ "$found" -eq 1 ] || fail "no node found the stopstate's nodes back"
for n in $all; do show_log "$n" "Needed Kavrel" "Start of NIMBO database"; done
say "database: $(db_state)"
on node1 crm_mon -1 -A | sed -n '/Node Attributes/,$p' | sed 's/^/    /'

chapter "7. node2 crashes: its peers fence it, the database stays up, node2 comes back"
old=$(node_pid 1)
say "lab.sh kill node2   (every process of node2 ends at once: database node 1 with them)"
"$lab" kill node2
node_runs 1 && fail "database node 1 outlived node2"
say "database without node2: $(db_state)"
fenced() { grep -qP '\treboot\tnode2\t.*\ton$' "$KC_LAB_DIR/fence.log" 2>/dev/null; }
wait_for 60 fenced || fail "node2 was not fenced"
on node1 stonith_admin --history node2 | sed 's/^/    /'
sed 's/^/    fence_kclab: /' "$KC_LAB_DIR/fence.log"
wait_for 90 started_on_is db-rg "$all" || fail "db-rg runs on \"$(started_on db-rg)\" only"
wait_for 60 db_state_is FaultTolerant || fail "the database is $(db_state), not FaultTolerant"
[ "$(node_pid 1)" != "$old" ] || fail "database node 1 still has its old pid"
# The rebooted node2 has a new /run, so its log is all new.
node_log node2 | grep -F "Start of NIMBO node 1" | sed 's/^/    node2: /'
say "node2 rebooted and rejoined; database node 1 runs again as pid $(node_pid 1); database: $(db_state)"

chapter "The end"
"$tb" kill "$inst" >/dev/null
"$lab" down
say "every namespace and process of the story has ended"
