#!/usr/bin/env bash
# A STOP that STOP refuses, to protect the last copy of data. Database node 3 (node4) is stopped
# by hand and its fault monitor cannot start it again, so the database is Operational with node
# 2 (node3) the last copy of its pair; then node3 goes into standby, and its STOP refuses to stop
# node 2. The agent tells the refusal apart and waits for the data to be safe:
#  1. node 3 is started again within the stop's time-out (its start fails once): the STOP then
#     stops node 2 and succeeds, nothing is fenced, and node3 out of standby is back;
#  2. node 3 stays down: the STOP fails near its time-out with a reason that says so, node3 is
#     fenced, and with the last copy gone the database is NonOperational. No node will start it
#     (no stopstate): every running instance's monitor says so in crm_mon's failed actions
#     (OCF_DEGRADED, with the reason), instead of showing them Started and nothing else.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fencing_lib.sh"

story_up
db_node_state() {
  "$KC_ROOT/bin/nimbom" status --quiet --nodes "$DB" 2>/dev/null | awk -v id="$1" '$1 == id { print tolower($5) }'
}
node_stopped() { [ "$(db_node_state "$1")" = stopped ]; }
refusals() { grep -cF "STOP of db refused to protect the data: NIMBO node 2 runs on node3 and the database is Operational" \
  "$KC_LAB_DIR/node3/log/syslog" || true; }

# 1. The mirror comes back in time: no fence.
t0=$(now)
"$KC_BIN/nimbo_testbed" knob "$KC_ROOT" --count 1 startnode:3 exit 1
on node4 "$KC_ROOT/bin/nimbom" stopnode --yes 3 "$DB" >/dev/null || fail "nimbom stopnode 3 failed"
db_state_is Operational || fail "the database is $(db_state) with node 3 stopped"
on node1 crm_attribute --node node3 --name standby --update on --lifetime reboot
stopped_cleanly() { grep -qE "Result of stop operation for db(:[0-9]+)? on node3: ok" "$KC_LAB_DIR/node3/log/pacemaker.log"; }
wait_for "node3's STOP to succeed after the wait" 60 stopped_cleanly || story_finish
[ "$(refusals)" -ge 1 ] || fail "node3 logged no refused STOP"
fence_logged node3 "$t0" off && fail "node3 was fenced though its data became safe"
node_stopped 2 || fail "database node 2 is $(db_node_state 2) after node3's STOP"
[ "$(db_node_state 3)" != stopped ] || fail "database node 3 did not start again"
on node1 crm_attribute --node node3 --name standby --delete --lifetime reboot >/dev/null
wait_for "the whole database again" 90 db_whole || story_finish
wait_for "the clone on every node again" 60 db_started_on_is node1 "$ALL" || story_finish

# 2. The mirror stays down: the STOP fails at its time-out, node3 is fenced, and the outage shows.
t1=$(now)
"$KC_BIN/nimbo_testbed" knob "$KC_ROOT" startnode:3 exit 1
on node4 "$KC_ROOT/bin/nimbom" stopnode --yes 3 "$DB" >/dev/null || fail "nimbom stopnode 3 failed"
r=$(refusals)
on node1 crm_attribute --node node3 --name standby --update on --lifetime reboot
wait_for "node3 to be fenced" 60 fence_logged node3 "$t1" off || story_finish
read -r t_off _ <<<"$(fenced_since node3 "$t1" off)"
[ "$(refusals)" -gt "$r" ] || fail "node3's system log lost the refusal of its STOP"
awk -v a="$(seconds "$t1" "$t_off")" 'BEGIN { exit !(a >= 10) }' ||
  fail "node3 was fenced $(seconds "$t1" "$t_off") s after the standby, before the STOP waited"
wait_for "the database to go down with its last copy" 30 db_state_is NonOperational || story_finish
outage="database $DB is NonOperational and no node will start it (no stopstate): start it with nimbom start"
shown() { on node1 crm_mon -1 | grep -F "returned 'OCF_DEGRADED'" | has "($outage)"; }
wait_for "crm_mon to show the outage as a failure" 60 shown || story_finish
"$KC_BIN/nimbo_testbed" knob "$KC_ROOT" --clear
check_invariants
story_finish
