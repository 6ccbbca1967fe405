#!/usr/bin/env bash
# The story of the two data services on a simulated four-node cluster, told in the terminal:
# both groups online; a database node process killed and restarted by the fault monitor; one
# cluster node down with only its database nodes gone, and back; the database group offline with
# the whole database stopped by the lowest node and its stopstate written; online again under the
# stopstate rule. Exits non-zero as soon as a step does not turn out as told; leaves no process and
# no file behind. Runs as any user; the management agent's part needs root (its data service
# switches to the agent's user and back to root), so another user gets the database's story only.
#
# usage: scripts/demo_story.sh [BUILD_DIR]      (default: build; the programs are in BUILD_DIR/bin)
set -euo pipefail

build=${1:-build}
bin=$(cd "$build/bin" && pwd)
kcsim=$bin/kcsim
tb=$bin/nimbo_testbed
for p in kcsim kcpmfd nimbo_testbed nimbo_svc_start nimbo_probe nimbo_ma_svc_start nimbo_ma_probe \
         ma_status nimbo_ma.rt; do
  [ -e "$bin/$p" ] || { echo "demo: $bin/$p is missing: build first" >&2; exit 2; }
done
here=$(cd "$(dirname "$0")/.." && pwd)
rtfile=$here/nimbo/nimbo.rt

with_agents=0
if [ "$(id -u)" -eq 0 ]; then
  with_agents=1
else
  echo "demo: not root, so the management agent's data service (it switches to the agent's user and back to root) is left out; the database's story is told in full"
fi
dir=$(mktemp -d /tmp/kcdemo.XXXXXX)
# The agents' user (nobody) must reach the installation.
chmod 0755 "$dir"
export KC_STATE_DIR=$dir/state
inst=$dir/inst

cleanup() {
  "$kcsim" manager stop >/dev/null 2>&1 || true
  "$kcsim" down >/dev/null 2>&1 || true
  "$tb" kill "$inst" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

source "$(dirname "$0")/story_lib.sh"
fail() { printf '\ndemo: FAILED: %s\n' "$*" >&2; exit 1; }
run() { printf '$ kcsim %s\n' "$*"; "$kcsim" "$@"; }

# State of group $1 on node $2 as `kcsim status GROUP` shows it (which exits 1 when it failed).
rg_state() {
  { "$kcsim" status "$1" || true; } | awk -v n="$2" '
    NR > 1 && $1 == n && !done { $1 = ""; sub(/^ +/, ""); print; done = 1 }'
}
expect_rg() {  # group state node...
  local g=$1 want=$2 n got
  shift 2
  for n in "$@"; do
    got=$(rg_state "$g" "$n")
    [ "$got" = "$want" ] || fail "group $g is \"$got\" on $n, not \"$want\""
  done
}
logged() {  # message [node]: the log has it
  local args=(log --raw)
  [ $# -lt 2 ] || args+=(--node "$2")
  # grep reads to the end: an early exit would break the pipe under pipefail.
  "$kcsim" "${args[@]}" | grep -xF -- "$1" >/dev/null
}
show_log() {  # node, then fixed strings to pick
  local node=$1
  shift
  local pats=()
  for p in "$@"; do pats+=(-e "$p"); done
  "$kcsim" log --node "$node" --resource db-rs | grep -F "${pats[@]}" | sed 's/^/    /' || true
}
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

chapter "A cluster of four nodes and a NIMBO database of four nodes in two mirror pairs"
"$kcsim" init --nodes 4
agents=()
if [ "$with_agents" = 1 ]; then
  for n in node1 node2 node3 node4; do agents+=(--agent "$n=$(free_port)"); done
  agents+=(--agent-user nobody)
fi
"$tb" create "$inst" --db nimbodb --pairs 2 "${agents[@]}" --running >/dev/null
say "database nodes 0 and 1 (a mirror pair) on node1 and node2, 2 and 3 on node3 and node4"
[ "$with_agents" = 0 ] || say "one management agent per node, run as nobody"
"$inst/bin/nimbom" status --nodes nimbodb | sed 's/^/    /'
run rt register KVRL.nimbo --basedir "$bin" --file "$rtfile"
if [ "$with_agents" = 1 ]; then
  run rt register KVRL.nimbo_ma --basedir "$bin" --file "$bin/nimbo_ma.rt"
  run rg create ma-rg --nodelist node1,node2,node3,node4 --desired 4 --maximum 4
  cfgs=()
  for n in node1 node2 node3 node4; do cfgs+=(-x "NIMBO_MA_CFG{$n}=$inst/ma/$n/mgt.cfg"); done
  run rs create ma-rs --group ma-rg --type KVRL.nimbo_ma -p Thorough_probe_interval=1 \
    -p Start_timeout=50 -p Stop_timeout=20 -x "NIMBO_ROOT=$inst" -x "NIMBO_MA_START=$inst/bin/ma-initd" \
    -x NIMBO_MA_USER=nobody -x "NIMBOM_PASSWORDFILE=$inst/etc/nimbo.pw" "${cfgs[@]}"
fi
run rg create db-rg --nodelist node1,node2,node3,node4 --desired 4 --maximum 4
run rs create db-rs --group db-rg --type KVRL.nimbo -p Thorough_probe_interval=1 -p Start_timeout=30 \
  -p Stop_timeout=20 -x "NIMBO_ROOT=$inst" -x DB_Name=nimbodb \
  -x "Confdir_list=$inst/conf/nimbodb" -x "DB_password_file=$inst/etc/nimbo.pw"
run manager start

groups=(db-rg)
[ "$with_agents" = 0 ] || groups=(ma-rg db-rg)
if [ "$with_agents" = 1 ]; then
  chapter "1. The groups ma-rg and db-rg come online on every node"
else
  chapter "1. The group db-rg comes online on every node"
fi
for g in "${groups[@]}"; do run rg online "$g"; done
for g in "${groups[@]}"; do expect_rg "$g" Online node1 node2 node3 node4; done
run status "${groups[@]}"
run pmf list
say "database: $(db_state)"

chapter "2. A database node process is killed; the fault monitor of its host restarts it"
old=$(node_pid 3)
say "kill -9 $old   (database node 3, on node4-priv)"
kill -9 "$old"
wait_for 30 node_runs 3 || fail "database node 3 was not restarted"
new=$(node_pid 3)
[ "$new" != "$old" ] || fail "database node 3 still has its old pid"
wait_for 30 logged "Start of NIMBO node 3 completed successfully." node4 ||
  fail "node4's fault monitor did not log the restart"
show_log node4 "Start of NIMBO node 3"
say "database node 3 runs again as pid $new; database: $(db_state)"

chapter "3. Cluster node node3 goes down: only its database node stops; then it comes back"
run node down node3
node_runs 2 && fail "database node 2 (on node3-priv) still runs"
for id in 0 1 3; do node_runs "$id" || fail "database node $id stopped with node3"; done
expect_rg db-rg Offline node3
expect_rg db-rg Online node1 node2 node4
wait_for 30 db_state_is Operational || fail "the database is $(db_state), not Operational"
say "database without node 2: $(db_state)"
run status db-rg
run node up node3
for g in "${groups[@]}"; do expect_rg "$g" Online node1 node2 node3 node4; done
node_runs 2 || fail "database node 2 did not start with node3"
show_log node3 "Start of NIMBO node 2"
wait_for 30 db_state_is FaultTolerant || fail "the database is $(db_state), not FaultTolerant"
say "database: $(db_state)"

chapter "4. The database group goes offline: the lowest node stops the whole database"
run rg offline db-rg
expect_rg db-rg Offline node1 node2 node3 node4
logged "Running nimbom stop." node1 || fail "node1 did not run the database stop"
for n in node2 node3 node4; do
  logged "Waiting for node1 to run stop command." "$n" || fail "$n did not wait for node1"
done
show_log node1 "stopping database" "Running nimbom stop" "Stop of NIMBO database"
show_log node2 "stopping database" "Waiting for node1"
db_state_is Stopped || fail "the database is $(db_state), not Stopped"
[ -f "$inst/conf/nimbodb/stopstate" ] || fail "no stopstate was written"
say "database: $(db_state). The stop wrote the stopstate, one line per database node"
say "(ID:PORT:HOST:STATE as the node was when the database stopped, here all running): the next"
say "start waits until the cluster nodes of those hosts are online again."
sed 's/^/    /' "$inst/conf/nimbodb/stopstate"

chapter "5. Online again: every node the stopstate names is back, so the database starts"
run rg online db-rg
expect_rg db-rg Online node1 node2 node3 node4
logged "Needed Kavrel Cluster nodes are online, continuing with database start." ||
  fail "no node found the stopstate's nodes back"
show_log node1 "stopstate" "Needed Kavrel" "Start of NIMBO database"
wait_for 30 db_state_is FaultTolerant || fail "the database is $(db_state), not FaultTolerant"
say "database: $(db_state)"
run status db-rs

chapter "The end"
run manager stop
"$kcsim" down >/dev/null
say "every process of the story has ended"
