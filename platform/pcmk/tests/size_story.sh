#!/usr/bin/env bash
# The fencing stories on a larger cluster: STORY_NODES nodes (default 16) with DB_PER_HOST
# database nodes each (default 1), the database clone on every node, then in a row: a node
# crashed, a failed STOP, one node cut off from the rest (1:15 on sixteen nodes), the cluster cut
# in two halves (8:8), and two nodes crashed at once. After each the same holds as after every
# fault of the random run (faults_lib.sh): the fences it calls for and no other, the database
# never down and whole again with the clone on every node, the other nodes' database nodes
# untouched, the invariants of every story. It prints the time each step took as FIGURE lines.
#
# usage: size_story.sh BUILD_DIR (as root; STORY_LAB_OPTIONS: more options of lab.sh up)
export STORY_NODES=${STORY_NODES:-16}
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fencing_lib.sh"
source "$(dirname "$0")/faults_lib.sh"
[ "$STORY_NODES" -ge 4 ] || { echo "STORY_NODES: at least 4 nodes" >&2; exit 2; }

t=$(now)
story_up
figure "$STORY_NODES nodes: up, database clone started, database whole" "$(seconds "$t" "$(now)")"
n=$STORY_NODES
first_half=$(seq -f 'node%g' 1 $((n / 2)) | tr '\n' , | sed 's/,$//')
steps=(
  "crash|fault_crash node2"
  "failed stop|fault_failed_stop node$((n / 2 + 1))"
  "1:$((n - 1)) partition|fault_cut_off node$((n - 1))"
  "$((n / 2)):$((n / 2)) partition|fault_halves $first_half"
  "two nodes crashed at once|fault_two node2 node$((n / 2 + 2))"
)
for step in "${steps[@]}"; do
  what=${step%%|*}
  echo "step: $what (${step#*|})"
  t=$(now)
  # shellcheck disable=SC2086  # the fault and its nodes
  ${step#*|}
  figure "$n nodes, $what: to whole again" "$(seconds "$t" "$(now)")"
done
story_finish
