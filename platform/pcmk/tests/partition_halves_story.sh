#!/usr/bin/env bash
# A partition of two against two: node1 and node2 are cut off from node3 and node4, so that no
# side has quorum. With no-quorum-policy=freeze (the lab's and the recommended setting) each
# side keeps what runs and starts, stops and fences nothing: the database keeps running whole,
# and within a side the fault monitors still repair their own database nodes (database node 0,
# killed, is started again on node1). Once the partition heals, the halves join into one
# cluster with quorum, and the database clone runs on every node with no step taken.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fencing_lib.sh"

story_up
t_cut=$(now)
"$KC_LAB" partition node1,node2 node3,node4
wait_for "two halves" 30 members_are node1 "node1 node2" || story_finish
wait_for "two halves" 30 members_are node3 "node3 node4" || story_finish
for n in node1 node3; do has_quorum "$n" && fail "the half of $n has quorum"; done

old=$(db_pid 0)
kill -9 "$old"
db_up_until "node1's fault monitor to start database node 0 again" 60 db_pid 0 || story_finish
[ "$(db_pid 0)" != "$old" ] || fail "database node 0 kept its process"
wait_for "the whole database within the halves" 30 db_whole
sleep 3
pids="$(db_pid 0) $(db_pid 1) $(db_pid 2) $(db_pid 3)"
[ ! -s "$KC_LAB_DIR/fence.log" ] || fail "a half without quorum fenced: $(cat "$KC_LAB_DIR/fence.log")"

t_heal=$(now)
"$KC_LAB" heal
wait_for "one cluster again" 60 members_are node1 "$ALL" || story_finish
wait_for "quorum again" 30 has_quorum node1
db_up_until "the clone on every node in one cluster" 60 db_started_on_is node1 "$ALL" || story_finish
db_whole || fail "the database is not whole after the healing"
t_whole=$(now)
[ "$pids" = "$(db_pid 0) $(db_pid 1) $(db_pid 2) $(db_pid 3)" ] ||
  fail "database nodes were restarted by the healing: $pids, now $(db_pid 0) $(db_pid 1) $(db_pid 2) $(db_pid 3)"
[ ! -s "$KC_LAB_DIR/fence.log" ] || fail "the healing fenced: $(cat "$KC_LAB_DIR/fence.log")"
for n in $ALL; do
  [ -z "$(db_stops_on "$n" "$t_cut")" ] || fail "the database was stopped on $n"
done
[ -z "$(whole_db_runs | awk -F'\t' -v since="$t_cut" '$1 > since')" ] ||
  fail "whole-database commands ran: $(whole_db_runs | awk -F'\t' -v since="$t_cut" '$1 > since')"
figure "partition 2:2: healing to whole" "$(seconds "$t_heal" "$t_whole")"
check_invariants
story_finish
