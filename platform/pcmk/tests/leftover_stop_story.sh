#!/usr/bin/env bash
# A STOP whose method answers success while a database node still runs. node3 goes into standby
# until its next boot while `nimbom stopnode` of its database node exits 1 once, which STOP takes
# for success: the agent looks after STOP, finds database node 2 running on node3 and fails the
# stop with a reason that says so, and with fencing on Pacemaker fences node3, ending the
# database node. The reason outlives the fence in node3's system log (kept in the lab's
# directory); the others' database nodes keep running; node3, rebooted, is back in the database.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fencing_lib.sh"

story_up_around node3
t0=$(now)
"$KC_BIN/nimbo_testbed" knob "$KC_ROOT" --count 1 stopnode:2 exit 1
on node1 crm_attribute --node node3 --name standby --update on --lifetime reboot

wait_for "node3 to be fenced" 60 fence_logged node3 "$t0" off || story_finish
node_gone node3 "its fencing"
[ "$(db_state)" = Operational ] || fail "the database is $(db_state) without node3"
grep -qF $'\tnode3\texit 1\tstopnode --no-repair --yes 2 '"$DB" "$KC_ROOT/var/log/nimbom.log" ||
  fail "node3's nimbom stopnode did not exit 1"
reason="STOP of db succeeded, but NIMBO node 2 runs on node3."
grep -qE "Result of stop operation for db(:[0-9]+)? on node3: error" \
  "$KC_LAB_DIR/node3/log/pacemaker.log" || fail "node3 recorded no failed stop of db"
grep -F "nimbo(db)[" "$KC_LAB_DIR/node3/log/syslog" | has "ERROR: $reason" ||
  fail "node3's system log lost the reason of its failed stop"
cat "$KC_LAB_DIR"/node[124]/log/pacemaker.log | has "$reason" ||
  fail "no other node's log tells the failed stop of db with: $reason"

back_whole node3 "$t0"
check_invariants
story_finish
