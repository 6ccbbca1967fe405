#!/usr/bin/env bash
# A STOP that fails on one node. node3 goes into standby until its next boot while `nimbom
# stopnode` of its database node fails once: its STOP fails, and with fencing on Pacemaker
# fences node3. Every process of node3 is gone, its database node with them; the clone goes
# on on the others, whose database nodes keep running; node3, rebooted, rejoins without the
# standby and its database node starts again there.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fencing_lib.sh"

story_up
before=$(node_processes node3)
others="$(db_pid 0) $(db_pid 1) $(db_pid 3)"
t0=$(now)
"$KC_BIN/nimbo_testbed" knob "$KC_ROOT" --count 1 stopnode:2 exit 3
on node1 crm_attribute --node node3 --name standby --update on --lifetime reboot

wait_for "node3 to be fenced" 60 fence_logged node3 "$t0" off || story_finish
read -r t_off by <<<"$(fenced_since node3 "$t0" off)"
[ "$by" != node3 ] || fail "node3 fenced itself"
db_pid 2 >/dev/null && fail "database node 2 runs after node3 was fenced"
[ "$(db_state)" = Operational ] || fail "the database is $(db_state) without node3"
left=$(survivors "$before")
[ -z "$left" ] || fail "processes of node3 outlived its fencing: $left"
grep -qE "Result of stop operation for db(:[0-9]+)? on node3: error" \
  "$KC_LAB_DIR/node3/log/pacemaker.log" || fail "node3 recorded no failed stop of db"
grep -qF $'\tnode3\texit 3\tstopnode --no-repair --yes 2 '"$DB" "$KC_ROOT/var/log/nimbom.log" ||
  fail "node3's STOP did not fail in nimbom stopnode"

db_up_until "node3 back and the database whole" 90 db_whole || story_finish
t_whole=$(now)
wait_for "the clone on every node again" 30 db_started_on_is node1 "$ALL"
[ "$others" = "$(db_pid 0) $(db_pid 1) $(db_pid 3)" ] ||
  fail "database nodes of the other nodes were restarted: $others, now $(db_pid 0) $(db_pid 1) $(db_pid 3)"
for n in node1 node2 node4; do
  [ -z "$(db_stops_on "$n" "$t0")" ] || fail "the database was stopped on $n too"
done
figure "failed stop: fence to whole again" "$(seconds "$t_off" "$t_whole")"
check_invariants
story_finish
