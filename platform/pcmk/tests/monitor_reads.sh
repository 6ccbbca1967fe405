#!/usr/bin/env bash
# What the agents' monitor reads of the live CIB: its node's transient attributes alone (not the
# whole CIB, whose status grows with the cluster), found whatever the case of the node's name.
# kcpcmk monitor of a resource that never ran on the node answers 7, unless the node's record of
# the resource says its last stop failed: then 1, with the reason.
source "$(dirname "$0")/lib.sh"

one_node_lab
monitor() { on node1 env KC_NODE="$1" "$KC_BIN/kcpcmk" monitor db; }
expect() {  # NODE-NAME RC TEXT
  local out rc=0
  out=$(monitor "$1") || rc=$?
  [ "$rc" -eq "$2" ] || fail "monitor as $1 answered $rc, not $2 ($out)"
  [ "$out" = "$3" ] || fail "monitor as $1 said \"$out\", not \"$3\""
}
expect node1 7 "no method of the resource ran on this node"
on node1 crm_attribute --node node1 --lifetime reboot --name kc-db-op --update stop-failed
# The attribute manager writes the CIB a moment later.
wait_for "the record in the CIB" 30 \
  sh -c "$KC_LAB exec node1 cibadmin --query --scope status | grep -q 'name=\"kc-db-op\" value=\"stop-failed\"'"
expect node1 1 "the last stop of db on node1 failed"
expect NODE1 1 "the last stop of db on NODE1 failed"
# Another node's record is not this node's.
expect node2 7 "no method of the resource ran on this node"
on node1 crm_attribute --node node1 --lifetime reboot --name kc-db-op --delete
wait_for "no record in the CIB" 30 \
  sh -c "! $KC_LAB exec node1 cibadmin --query --scope status | grep -q 'name=\"kc-db-op\"'"
expect node1 7 "no method of the resource ran on this node"
# A name that cannot be a node's is refused, not put into the query.
expect "node1']|//*[@x='" 1 "the CIB cannot be read"
finish
