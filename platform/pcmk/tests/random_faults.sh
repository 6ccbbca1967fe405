#!/usr/bin/env bash
# Faults chosen at random, one after another, on the fencing stories' lab (four nodes unless
# STORY_NODES says otherwise) with the database clone on every node: a node crashed, its
# Corosync killed, a node frozen (SIGSTOP to every process of it) and woken again after 1, 3 or
# 6 seconds, a failed STOP, one node cut off, the cluster cut in two halves, two nodes crashed at
# once. Each fault hits any node, the one of the fault before it again as often as not. After
# each: what must follow followed (a fence of the faulted node and only of it, or no fence where
# none is due), the database never went down, it is whole again with the clone on every node of
# one cluster with quorum, the database nodes of the other nodes kept their processes, and the
# invariants of every story hold on the whole history so far.
#
# usage: random_faults.sh BUILD_DIR [FAULTS [SEED]]
#   FAULTS  how many faults in a row (default KC_FAULTS, else 30)
#   SEED    the seed of the choices, 0 to 32767 (default KC_SEED, else one at random); it is
#           printed first, so that a failing run can be repeated with it
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fencing_lib.sh"
source "$(dirname "$0")/faults_lib.sh"

faults=${2:-${KC_FAULTS:-30}}
seed=${3:-${KC_SEED:-$(($(date +%s%N) / 1000 % 32768))}}
[[ "$faults" =~ ^[1-9][0-9]*$ ]] || { echo "FAULTS: a number of faults, not '$faults'" >&2; exit 2; }
if ! [[ "$seed" =~ ^[0-9]+$ ]] || [ "$seed" -gt 32767 ]; then
  echo "SEED: a number from 0 to 32767, not '$seed'" >&2
  exit 2
fi
echo "random faults: $faults faults on $STORY_NODES nodes, seed $seed" \
  "(again: $0 $KC_BUILD $faults $seed)"
RANDOM=$seed
# Choices come from pick only, in this shell (a subshell would draw from a copy of the state).
read -ra nodes <<<"$ALL"

# A node at random, the last one faulted as often as not.
LAST=""
pick_node() {
  pick 2
  if [ -n "$LAST" ] && [ "$PICK" -eq 0 ]; then NODE=$LAST; return; fi
  pick "$STORY_NODES"
  NODE=${nodes[$PICK]}
}
story_up
kinds=(crash corosync freeze failed_stop cut_off halves two)
for ((f = 1; f <= faults; f++)); do
  pick ${#kinds[@]}
  kind=${kinds[$PICK]}
  pick_node
  t=$(now)
  case $kind in
    freeze)
      pick 3
      secs=$((PICK == 0 ? 1 : PICK == 1 ? 3 : 6))
      echo "fault $f: freeze $NODE ${secs}s"
      fault_freeze "$NODE" "$secs"
      ;;
    halves)
      echo "fault $f: halves"
      fault_halves
      ;;
    two)
      other=$NODE
      while [ "$other" = "$NODE" ] || [ "$other" = "$(neighbour "$NODE")" ]; do
        pick "$STORY_NODES"
        other=${nodes[$PICK]}
      done
      echo "fault $f: two $NODE $other"
      fault_two "$NODE" "$other"
      ;;
    *)
      echo "fault $f: $kind $NODE"
      "fault_$kind" "$NODE"
      ;;
  esac
  LAST=$NODE
  echo "fault $f: whole again after $(seconds "$t" "$(now)") s"
done
story_finish
