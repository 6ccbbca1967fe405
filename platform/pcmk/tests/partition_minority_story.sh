#!/usr/bin/env bash
# A partition of one node against three: the cluster traffic of node3 is cut off. The majority
# keeps quorum and the database and fences node3, whose database node ends with it; node3,
# rebooted and still cut off, has no quorum and starts nothing. The minority never runs a
# whole-database nimbom start or stop. Once the partition heals, node3 rejoins and the database
# is whole again.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fencing_lib.sh"

story_up_around node3
t_cut=$(now)
"$KC_LAB" partition node3

db_up_until "the majority to fence node3" 60 fence_logged node3 "$t_cut" off || story_finish
read -r t_fence by <<<"$(fenced_since node3 "$t_cut" off)"
[ "$by" != node3 ] || fail "node3 fenced itself"
node_gone node3 "its fencing"
wait_for "the majority without node3, with quorum" 30 members_are node1 "node1 node2 node4"
has_quorum node1 || fail "the majority has no quorum"
# Rebooted behind the cut, node3 sees only itself: no quorum, nothing started.
wait_for "node3 to boot alone" 60 members_are node3 "node3"
has_quorum node3 && fail "node3 alone has quorum"
sleep 6
db_pid 2 >/dev/null && fail "database node 2 started on node3 while it was cut off"
[ "$(db_state)" = Operational ] || fail "the database is $(db_state) while node3 is cut off"

t_heal=$(now)
"$KC_LAB" heal
back_whole node3 "$t_cut"
runs=$(whole_db_runs_by node3 "$t_cut")
[ -z "$runs" ] || fail "the minority ran whole-database commands: $runs"
figure "partition 1:3: cut to fence" "$(seconds "$t_cut" "$t_fence")"
figure "partition 1:3: healing to whole" "$(seconds "$t_heal" "$T_WHOLE")"
check_invariants
story_finish
