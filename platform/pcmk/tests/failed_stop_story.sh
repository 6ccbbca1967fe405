#!/usr/bin/env bash
# A STOP that fails on one node. node3 goes into standby until its next boot while `nimbom
# stopnode` of its database node fails once: its STOP fails, and with fencing on Pacemaker
# fences node3. Every process of node3 is gone, its database node with them; the clone goes
# on on the others, whose database nodes keep running; node3, rebooted, rejoins without the
# standby and its database node starts again there.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fencing_lib.sh"

story_up_around node3
t0=$(now)
"$KC_BIN/nimbo_testbed" knob "$KC_ROOT" --count 1 stopnode:2 exit 3
on node1 crm_attribute --node node3 --name standby --update on --lifetime reboot

wait_for "node3 to be fenced" 60 fence_logged node3 "$t0" off || story_finish
read -r t_off by <<<"$(fenced_since node3 "$t0" off)"
[ "$by" != node3 ] || fail "node3 fenced itself"
node_gone node3 "its fencing"
[ "$(db_state)" = Operational ] || fail "the database is $(db_state) without node3"
grep -qE "Result of stop operation for db(:[0-9]+)? on node3: error" \
  "$KC_LAB_DIR/node3/log/pacemaker.log" || fail "node3 recorded no failed stop of db"
grep -qF $'\tnode3\texit 3\tstopnode --no-repair --yes 2 '"$DB" "$KC_ROOT/var/log/nimbom.log" ||
  fail "node3's STOP did not fail in nimbom stopnode"

back_whole node3 "$t0"
figure "failed stop: fence to whole again" "$(seconds "$t_off" "$T_WHOLE")"
check_invariants
story_finish
