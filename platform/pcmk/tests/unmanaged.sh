#!/usr/bin/env bash
# Hands off while the cluster touches nothing, on a two-node lab with fencing on: in maintenance
# mode, and with the clone's is-managed=false, an operator's `nimbom stopnode` stays done (the
# fault monitor of that node starts nothing); each fault monitor logs one line when it begins to
# wait and one when it goes on; managed again, the fault monitor starts the database node again
# by itself, and the database was never stopped.
source "$(dirname "$0")/lib.sh"

"$KC_BIN/nimbo_testbed" create "$KC_ROOT" --db nimbodb --pairs 1 --stopstate >/dev/null
"$KC_LAB" up 2
on node1 cibadmin --create --scope resources --xml-text "$(db_clone_xml 2 "$KC_ROOT")"
wait_for "db-rg to start on both nodes" 90 started_on_is db-rg "node1 node2" || finish
wait_for "the database to run" 60 db_state_is FaultTolerant || finish

waits="Resource group <db-rg> is unmanaged on node <node2>: the fault monitor of resource <db> acts on nothing until the group is managed again."
goes_on="Resource group <db-rg> is managed again on node <node2>: the fault monitor of resource <db> goes on."
count_new() { new_log node2 "$1" | grep -cF -- "$2" || true; }
startnode_runs() { grep -cE $'\tbegin\tstartnode( .*)? 1 nimbodb$' "$KC_ROOT/var/log/nimbom.log" || true; }
node1_stopped() { [ "$(db_node_pid 1)" = 0 ]; }
node1_runs() { [ "$(db_node_pid 1)" != 0 ]; }
hands_off() {
  case $1 in
    maintenance-mode) on node1 crm_attribute --type crm_config --name maintenance-mode --update true ;;
    is-managed=false)
      on node1 crm_resource --resource db-rg --meta --set-parameter is-managed --parameter-value false
      ;;
  esac
}
hands_on() {
  case $1 in
    maintenance-mode) on node1 crm_attribute --type crm_config --name maintenance-mode --update false ;;
    is-managed=false) on node1 crm_resource --resource db-rg --meta --delete-parameter is-managed ;;
  esac
}
stops=$(nimbom_runs "stop --yes nimbodb")

for how in maintenance-mode is-managed=false; do
  m2=$(log_count node2)
  hands_off "$how" >/dev/null
  waiting() { new_log node2 "$m2" | has "$waits"; }
  wait_for "node2's fault monitor to wait ($how)" 30 waiting || finish
  starts=$(startnode_runs)
  on node1 "$KC_ROOT/bin/nimbom" stopnode --yes 1 nimbodb >/dev/null || fail "nimbom stopnode failed ($how)"
  wait_for "database node 1 to stop ($how)" 30 node1_stopped || finish
  sleep 10  # three cycles of the fault monitor (3 s)
  node1_stopped || fail "database node 1 was started again while $how"
  [ "$(startnode_runs)" -eq "$starts" ] || fail "nimbom startnode 1 ran while $how"
  [ "$(count_new "$m2" "$waits")" -eq 1 ] || fail "node2 logged the wait $(count_new "$m2" "$waits") times ($how)"
  [ "$(count_new "$m2" "$goes_on")" -eq 0 ] || fail "node2's fault monitor went on while $how"
  hands_on "$how" >/dev/null
  went_on() { new_log node2 "$m2" | has "$goes_on"; }
  wait_for "node2's fault monitor to go on ($how)" 30 went_on || finish
  wait_for "database node 1 to run again ($how)" 60 node1_runs || finish
  wait_for "the database to be whole ($how)" 60 db_state_is FaultTolerant || finish
  [ "$(count_new "$m2" "$goes_on")" -eq 1 ] || fail "node2 logged going on $(count_new "$m2" "$goes_on") times ($how)"
done
[ "$(nimbom_runs "stop --yes nimbodb")" -eq "$stops" ] || fail "the database was stopped"
started_on_is db-rg "node1 node2" || fail "db-rg runs on $(started_on db-rg)"
on node1 crm_mon -1 | grep -E "FAILED|Failed" >/dev/null && fail "failures: $(on node1 crm_mon -1)"
finish
