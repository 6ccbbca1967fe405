# shellcheck shell=bash
# The faults the random run and the stories at size inflict on the fencing stories' lab (sourced
# after fencing_lib.sh), each followed by what must hold after it (after_fault): the fences it
# calls for and no other, the database never down and whole again, the clone on every node of
# one cluster with quorum and nothing pending, the database nodes of the nodes not hit with the
# same processes, no stop of the database on those, and the invariants of every story. Each
# prints how long it took until all of that held (FAULT_SECONDS). A fault that must choose
# (the halves of fault_halves) asks pick N for a number below N, in PICK.

pick() { PICK=$((RANDOM % $1)); }
# The mirror neighbour of a node (node1 and node2, node3 and node4, ...).
neighbour() {
  local h=${1#node}
  if [ $((h % 2)) -eq 1 ]; then echo "node$((h + 1))"; else echo "node$((h - 1))"; fi
}

# Fences of a node since a time, by the log of the fence agent ("off" or "reboot" lines).
fences_since() {
  # No log yet: no fence yet.
  [ -e "$KC_LAB_DIR/fence.log" ] || return 0
  awk -F'\t' -v since="$1" '$1 > since && $5 == "off" { print $3 }' "$KC_LAB_DIR/fence.log" |
    sort -u -V | tr '\n' ' ' | sed 's/ $//'
}
# The node was fenced by another node since T0.
expect_fenced() {
  db_up_until "the peers to fence $1" 60 fence_logged "$1" "$T0" off || story_finish
  local by
  read -r _ by <<<"$(fenced_since "$1" "$T0" off)"
  [ "$by" != "$1" ] || fail "$1 fenced itself"
}
# The snapshot before a fault of TARGETS (lab nodes): their processes, the database node
# processes of the others.
before_fault() {
  TARGETS=$*
  T0=$(now)
  BEFORE=""
  local n
  for n in $TARGETS; do BEFORE+="$(node_processes "$n") "; done
  OTHERS=$(db_pids_but "$@")
}
# What holds after every fault, FENCED being the nodes that had to be fenced (their processes
# all gone) and MAYBE those that might be.
after_fault() {
  local fenced=$1 maybe=${2:-} n left got
  for n in $fenced; do expect_fenced "$n"; done
  if [ -n "$fenced" ]; then
    left=$(survivors "$BEFORE")
    [ -z "$left" ] || fail "processes of $fenced outlived their fence: $left"
  fi
  db_up_until "the database whole again" "$(scaled 120)" db_whole || story_finish
  wait_for "one cluster of every node with quorum" "$(scaled 60)" members_are node1 "$ALL" ||
    story_finish
  # Nothing pending any more (a fence of a node that came back too late, say).
  "$KC_LAB" settle || { fail "the cluster did not settle"; story_finish; }
  db_up_until "the database whole again" "$(scaled 60)" db_whole || story_finish
  has_quorum node1 || fail "the cluster has no quorum"
  db_up_until "the clone on every node again" "$(scaled 60)" db_started_on_is node1 "$ALL" ||
    story_finish
  local now_pids
  # shellcheck disable=SC2086  # the nodes, one word each
  now_pids=$(db_pids_but $TARGETS)
  [ "$OTHERS" = "$now_pids" ] ||
    fail "database nodes of nodes not faulted were restarted: $OTHERS, now $now_pids"
  got=$(fences_since "$T0")
  for n in $got; do
    [[ " $fenced $maybe " == *" $n "* ]] || fail "$n was fenced, which no fault called for"
  done
  for n in $ALL; do
    [[ " $TARGETS " == *" $n "* ]] || [ -z "$(db_stops_on "$n" "$T0")" ] ||
      fail "the database was stopped on $n, which no fault hit"
  done
  check_invariants
  "$KC_BIN/nimbo_testbed" knob "$KC_ROOT" --clear >/dev/null
  [ "$KC_FAILED" -eq 0 ] || story_finish
}

fault_crash() {
  before_fault "$1"
  "$KC_LAB" kill "$1"
  after_fault "$1"
}
fault_corosync() {
  before_fault "$1"
  local p pid=""
  for p in $("$KC_LAB" pids "$1"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = corosync ] && pid=$p
  done
  [ -n "$pid" ] || { fail "$1 runs no corosync"; story_finish; }
  kill -9 "$pid"
  after_fault "$1"
}
# Frozen for less than the token: nothing follows; for longer, the peers may fence it (a fence
# kills the stopped processes as any others) or it comes back into the membership.
fault_freeze() {
  local secs=$2 e p
  before_fault "$1"
  local frozen
  frozen=$(node_processes "$1")
  for e in $frozen; do kill -STOP "${e%%:*}" 2>/dev/null || true; done
  sleep "$secs"
  for e in $frozen; do
    p=${e%%:*}
    if [ "$(proc_start "$p")" = "${e#*:}" ]; then kill -CONT "$p" 2>/dev/null || true; fi
  done
  # Long enough for the membership to change, had the freeze outlasted the token.
  sleep 5
  if [ "$secs" -le 1 ]; then after_fault ""; else after_fault "" "$1"; fi
}
# Its STOP fails: in standby until its next boot while `nimbom stopnode` of its database nodes
# fails once each.
fault_failed_stop() {
  local id
  before_fault "$1"
  for id in $(db_ids_of "$1"); do
    "$KC_BIN/nimbo_testbed" knob "$KC_ROOT" --count 1 "stopnode:$id" exit 3
  done
  on node1 crm_attribute --node "$1" --name standby --update on --lifetime reboot
  after_fault "$1"
}
# Cut off: the majority fences it; rebooted behind the cut it sees only itself and starts
# nothing; the cut heals once it is up again.
fault_cut_off() {
  before_fault "$1"
  "$KC_LAB" partition "$1"
  expect_fenced "$1"
  wait_for "$1 to boot alone" 60 members_are "$1" "$1" || story_finish
  has_quorum "$1" && fail "$1 alone has quorum"
  "$KC_LAB" heal
  after_fault "$1"
}
# Two halves without quorum: neither side fences, starts or stops anything. The first half is
# GROUP (node1,node2,...), else half of the nodes chosen at random.
fault_halves() {
  local half=() n
  before_fault
  [ -z "${1:-}" ] || IFS=, read -ra half <<<"$1"
  for n in $ALL; do
    [ -z "${1:-}" ] || break
    pick 2
    [ "$PICK" -eq 0 ] && half+=("$n")
  done
  # Exactly half the nodes: fill up or drop in node order.
  for n in $ALL; do
    [ ${#half[@]} -lt $((STORY_NODES / 2)) ] || break
    [[ " ${half[*]} " == *" $n "* ]] || half+=("$n")
  done
  half=("${half[@]:0:$((STORY_NODES / 2))}")
  "$KC_LAB" partition "$(IFS=,; echo "${half[*]}")"
  wait_for "two halves" 30 members_are "${half[0]}" "$(printf '%s\n' "${half[@]}" | sort -V |
    tr '\n' ' ' | sed 's/ $//')" || story_finish
  has_quorum "${half[0]}" && fail "the half of ${half[0]} has quorum"
  sleep 2
  "$KC_LAB" heal
  after_fault ""
}
# Two nodes crashed at once, not mirrors of each other: with four nodes the other two have no
# quorum and fence nobody, so both are powered on again after a while; in a larger cluster the
# rest fences them.
fault_two() {
  local a=$1 b=$2
  before_fault "$a" "$b"
  "$KC_LAB" kill "$a" &
  "$KC_LAB" kill "$b"
  wait $! || fail "the kill of $a failed"
  if [ $((STORY_NODES - 2)) -gt $((STORY_NODES / 2)) ]; then
    after_fault "$a $b"
  else
    sleep 5
    [ -z "$(fences_since "$T0")" ] || fail "a partition without quorum fenced: $(fences_since "$T0")"
    "$KC_LAB" start "$a"
    "$KC_LAB" start "$b"
    after_fault "" "$a $b"
  fi
}

