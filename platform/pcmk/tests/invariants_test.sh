#!/usr/bin/env bash
# The fencing stories' invariant checks on made-up records, no cluster needed: each kind of
# violation is found and named, and a history without one passes.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fencing_lib.sh"

"$KC_BIN/nimbo_testbed" create "$KC_ROOT" --db "$DB" --pairs 2 --host-supervisors >/dev/null
for n in $ALL; do mkdir -p "$KC_LAB_DIR/$n/log"; done
# Database node processes that no longer run, with pids no process has here.
dead=$(($(cat /proc/sys/kernel/pid_max) - 1))

# The records' times: seconds after BASE, in the form of nimbom's and the lab's logs, and in
# Pacemaker's, which has no year.
at() { date -u -d "@$((BASE + 10#$1))" +%Y-%m-%dT%H:%M:%S.000Z; }
run() {  # SECONDS PID HOST begin|exit N ARGS
  printf '%s\t%s\t%s\t%s\t%s\n' "$(at "$1")" "$2" "$3" "$4" "$5" >>"$KC_ROOT/var/log/nimbom.log"
}
life() {  # ID START-SECONDS PID [STOP-SECONDS]
  local f=$KC_ROOT/var/$DB/node-$1.log
  echo "$(at "$2") node $1 of database $DB running, pid $3" >>"$f"
  [ -z "${4:-}" ] || echo "$(at "$4") node $1 of database $DB stopping on signal 15" >>"$f"
}
pcmk() {  # NODE SECONDS TEXT
  echo "$(LC_ALL=C date -u -d "@$((BASE + 10#$2))" '+%b %d %H:%M:%S.000') $1 pacemaker-controld  [1] (log) notice: $3" \
    >>"$KC_LAB_DIR/$1/log/pacemaker.log"
}
power() { printf '%s\t%s\t%s\t%s\n' "$(at "$1")" "$2" "$3" "$4" >>"$KC_LAB_DIR/power.log"; }

pid() { echo $((dead - $1)); }
# A history every invariant holds for: node3 goes down while it runs a whole-database stop,
# which the lab's kill ends before node1 runs one; node3's database node comes back only once
# Pacemaker starts the database there again, and stops before its STOP succeeds.
clean() {
  for id in 0 1 3; do life "$id" 01 "$(pid "$id")" 05; done
  life 2 01 "$(pid 2)"
  run 10 "$(pid 10)" node3 begin "stop --yes $DB"
  power 12 node3 off "$(pid 2) $(pid 10)"
  run 13 "$(pid 11)" node1 begin "stop --yes $DB"
  run 14 "$(pid 11)" node1 "exit 0" "stop --yes $DB"
  pcmk node3 20 "Requesting local execution of start operation for db on node3"
  life 2 21 "$(pid 12)" 30
  pcmk node3 31 "Result of stop operation for db on node3: ok"
}
overlap() {
  clean
  run 40 "$(pid 13)" node1 begin "start $DB"
  run 41 "$(pid 14)" node2 begin "start $DB"
  run 42 "$(pid 13)" node1 "exit 0" "start $DB"
  run 43 "$(pid 14)" node2 "exit 0" "start $DB"
}
stop_while_running() {
  clean
  life 3 40 "$(pid 15)" 45
  pcmk node4 44 "Result of stop operation for db on node4: ok"
}
started_before_given() {
  for id in 0 1 3; do life "$id" 01 "$(pid "$id")" 05; done
  life 2 01 "$(pid 2)"
  run 10 "$(pid 10)" node1 begin "stop --yes $DB"
  run 11 "$(pid 10)" node1 "exit 0" "stop --yes $DB"
  power 12 node3 off "$(pid 2)"
  life 2 21 "$(pid 12)" 30
  pcmk node3 22 "Requesting local execution of start operation for db on node3"
}
started_while_down() {
  clean
  power 40 node1 off ""
  life 0 41 "$(pid 16)"
}

tab=$'\t'
year=$(date -u +%Y)
# Records of a year other than this one, and of a run across the turn of a year (its first
# Pacemaker line falls on 31 December, the later ones on 1 January).
for base in "$((year - 2))-03-01T10:00:00Z" "$((year - 1))-12-31T23:59:35Z"; do
  BASE=$(date -u -d "$base" +%s)
  cases=(
    "clean|"
    "overlap|whole-database runs overlap: [$(at 40)$tab$(at 42)${tab}node1${tab}start $DB] and [$(at 41)"
    "stop_while_running|STOP succeeded on node4 at $(at 44) while database node 3 ran there"
    "started_while_down|database node 0 started on node1 at $(at 41), which went down at $(at 40)"
    "started_before_given|database node 2 started on node3 at $(at 21), which went down at $(at 12) and was not given the database again before $(at 22)"
  )
  for c in "${cases[@]}"; do
    name=${c%%|*} want=${c#*|}
    rm -f "$KC_ROOT/var/log/nimbom.log" "$KC_ROOT/var/$DB"/node-*.log "$KC_LAB_DIR/power.log" \
      "$KC_LAB_DIR"/node*/log/pacemaker.log
    "$name"
    # A subshell of its own, so that the violations found do not fail this test.
    # shellcheck disable=SC2034
    got=$( (KC_FAILED=0; check_invariants) 2>&1)
    if [ -z "$want" ]; then
      [ -z "$got" ] || fail "$name from $base: a violation reported: $got"
    else
      grep -qF -- "FAIL: $want" <<<"$got" || fail "$name from $base: no report of \"$want\" in: $got"
    fi
  done
done
finish
