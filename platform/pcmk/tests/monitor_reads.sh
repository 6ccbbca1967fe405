#!/usr/bin/env bash
# What the agents' monitor reads of the live CIB: its node's transient attributes alone (not the
# whole CIB, whose status grows with the cluster), found whatever the case of the node's name.
# kcpcmk monitor of a resource that never ran on the node answers 7, unless the node's record of
# the resource says its last stop failed: then 1, with the reason. And what the method programs
# read (kcpcmk states, through the backend as they do): a lean copy of the CIB, without the
# operation histories, while the agent's records tell every state; the whole CIB once where a
# node has no record.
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

# The method programs' reads. The primitive is stopped; node1's probe left a history, no record.
on node1 cibadmin --create --scope resources --xml-text '<clone id="db-rg">
<meta_attributes id="db-rg-meta"><nvpair id="db-rg-role" name="target-role" value="Stopped"/>
</meta_attributes><primitive id="db" class="ocf" provider="kvrl" type="nimbo"/></clone>'
probed() { on node1 cibadmin --query --xpath "//lrm_resource[@id='db']" >/dev/null 2>&1; }
wait_for "the probe of db on node1" 30 probed
states() {  # TEXT: what kcpcmk states --reads db must print
  local out rc=0
  out=$(on node1 "$KC_BIN/kcpcmk" states --reads db:0 2>&1) || rc=$?
  [ "$rc" -eq 0 ] || fail "kcpcmk states answered $rc ($out)"
  [ "$out" = "$1" ] || fail "kcpcmk states said \"$out\", not \"$1\""
}
states "node1	Offline	Offline
node2	Offline	Offline
CIB reads: 1 lean, 1 whole"
on node1 crm_attribute --node node1 --lifetime reboot --name kc-db-op --update online
wait_for "the record in the CIB" 30 \
  sh -c "$KC_LAB exec node1 cibadmin --query --scope status | grep -q 'name=\"kc-db-op\" value=\"online\"'"
states "node1	Online	Online
node2	Offline	Offline
CIB reads: 1 lean, 0 whole"
finish
