#!/usr/bin/env bash
# A node crash: every process of node2 is killed at once. Its peers fence it; the database
# stays up on the rest meanwhile (database node 0, the mirror of node2's database node 1, keeps
# running); once node2 has rebooted and rejoined, its database node is started again there.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fencing_lib.sh"

story_up_around node2
t_crash=$(now)
"$KC_LAB" kill node2
node_gone node2 "its crash"
[ "$(db_state)" = Operational ] || fail "the database is $(db_state) after node2 crashed"

db_up_until "the peers to fence node2" 60 fence_logged node2 "$t_crash" off || story_finish
read -r t_fence by <<<"$(fenced_since node2 "$t_crash" off)"
[ "$by" != node2 ] || fail "node2 fenced itself"
back_whole node2 "$t_crash"
figure "crash to fence" "$(seconds "$t_crash" "$t_fence")"
figure "crash: fence to whole again" "$(seconds "$t_fence" "$T_WHOLE")"
check_invariants
story_finish
