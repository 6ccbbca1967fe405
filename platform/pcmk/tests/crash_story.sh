#!/usr/bin/env bash
# A node crash: every process of node2 is killed at once. Its peers fence it; the database
# stays up on the rest meanwhile (database node 0, the mirror of node2's database node 1, keeps
# running); once node2 has rebooted and rejoined, its database node is started again there.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fencing_lib.sh"

story_up
before=$(node_processes node2)
others="$(db_pid 0) $(db_pid 2) $(db_pid 3)"
t_crash=$(now)
"$KC_LAB" kill node2
left=$(survivors "$before")
[ -z "$left" ] || fail "processes of node2 outlived its crash: $left"
[ "$(db_state)" = Operational ] || fail "the database is $(db_state) after node2 crashed"

db_up_until "the peers to fence node2" 60 fence_logged node2 "$t_crash" off || story_finish
read -r t_fence by <<<"$(fenced_since node2 "$t_crash" off)"
[ "$by" != node2 ] || fail "node2 fenced itself"
db_up_until "node2 back and the database whole" 90 db_whole || story_finish
t_whole=$(now)
wait_for "the clone on every node again" 30 db_started_on_is node1 "$ALL"
[ "$others" = "$(db_pid 0) $(db_pid 2) $(db_pid 3)" ] ||
  fail "database nodes of the other nodes were restarted: $others, now $(db_pid 0) $(db_pid 2) $(db_pid 3)"
for n in node1 node3 node4; do
  [ -z "$(db_stops_on "$n" "$t_crash")" ] || fail "the database was stopped on $n too"
done
figure "crash to fence" "$(seconds "$t_crash" "$t_fence")"
figure "crash: fence to whole again" "$(seconds "$t_fence" "$t_whole")"
check_invariants
story_finish
