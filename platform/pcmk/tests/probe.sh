#!/usr/bin/env bash
# A probe says "not running" only when nothing of the service runs, on a two-node lab: after a
# failed stop, and while a database node or a management agent started by hand runs on a node
# whose instance Pacemaker stopped, the probe answers 1, so that Pacemaker keeps believing the
# truth (and stops what runs); once nothing runs it answers 7. Without fencing, so that the failed
# stop leaves the instance blocked instead of getting its node fenced.
source "$(dirname "$0")/lib.sh"

tb=$KC_BIN/nimbo_testbed
"$tb" create "$KC_ROOT" --db nimbodb --pairs 1 --agents 2 --agent-user nobody --stopstate \
  >/dev/null
"$KC_LAB" up 2 --no-fencing
on node1 cibadmin --create --scope resources --xml-text "$(db_clone_xml 2 "$KC_ROOT")"
on node1 cibadmin --create --scope resources --xml-text "$(ma_clone_xml 2 "$KC_ROOT")"
wait_for "db-rg to start on both nodes" 90 started_on_is db-rg "node1 node2" || finish
wait_for "ma-rg to start on both nodes" 90 started_on_is ma-rg "node1 node2" || finish
wait_for "the database to run" 60 db_state_is FaultTolerant || finish

# Database node 1 runs on node2-priv. With nimbom stopnode failing, node2's standby fails to stop.
"$tb" knob "$KC_ROOT" stopnode exit 3
on node1 crm_attribute --node node2 --name standby --update on
wait_for "the stop on node2 to fail" 60 recorded_rc_is node2 db_stop_0 1 || finish
wait_for "ma-rg to stop on node2" 60 started_on_is ma-rg "node1" || finish
refresh_db_node2() { on node1 crm_resource --refresh --resource db --node node2 >/dev/null; }
probe_answered() { recorded_rc_is node2 db_monitor_0 "$1"; }

# 1. After a refresh the probe finds the failed stop: 1, not 7; Pacemaker stops again, which
#    fails again, and still sees the instance on node2.
refresh_db_node2
wait_for "the probe on node2 to answer 1" 60 probe_answered 1 || finish
wait_for "the stop on node2 to fail again" 60 recorded_rc_is node2 db_stop_0 1 || finish
started_on db-rg | grep -w node2 >/dev/null || fail "Pacemaker believes db stopped on node2: $(started_on db-rg)"
[ "$(db_node_pid 1)" != 0 ] || fail "database node 1 stopped although its stop failed"

# 2. With the fault gone, the stop after the probe succeeds and nothing runs on node2.
"$tb" knob "$KC_ROOT" --clear
refresh_db_node2
wait_for "database node 1 to stop" 60 db_state_is Operational || finish
wait_for "db-rg to stop on node2" 60 started_on_is db-rg "node1" || finish
refresh_db_node2
wait_for "the probe on node2 to answer 7" 60 probe_answered 7 || finish

# 3. A database node started by hand on node2, whose instance Pacemaker stopped: the probe says it
#    runs without its fault monitor (1) and Pacemaker stops it.
"$KC_ROOT/bin/nimbom" startnode 1 nimbodb >/dev/null
m2=$(log_count node2)
refresh_db_node2
wait_for "the probe on node2 to answer 1" 60 probe_answered 1 || finish
wait_for "Pacemaker to stop database node 1" 60 db_state_is Operational || finish
expect_new_log node2 "$m2" "Stop of NIMBO node 1 completed successfully."
wait_for "db-rg to stay stopped on node2" 30 started_on_is db-rg "node1" || finish

# 4. The same for the management agent: one started by hand with node2's configuration.
agent_pid() { cat "$KC_ROOT/ma/node2/ma.pid" 2>/dev/null; }
on node2 setpriv --reuid=nobody --regid=nogroup --clear-groups "$KC_ROOT/ma/node2/ma-initd" start \
  >/dev/null
wait_for "the agent of node2 to run" 30 agent_pid || finish
pid=$(agent_pid)
on node1 crm_resource --refresh --resource ma --node node2 >/dev/null
wait_for "the probe of ma on node2 to answer 1" 60 recorded_rc_is node2 ma_monitor_0 1 || finish
agent_gone() { [ ! -e "/proc/$pid" ]; }
wait_for "Pacemaker to stop the agent" 60 agent_gone || finish
on node1 crm_resource --refresh --resource ma --node node2 >/dev/null
wait_for "the probe of ma on node2 to answer 7" 60 recorded_rc_is node2 ma_monitor_0 7 || finish
finish
