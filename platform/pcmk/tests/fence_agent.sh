#!/usr/bin/env bash
# The lab's fence agent through its interface, as Pacemaker's fencer runs it (options on
# standard input) and from the command line, on a two-node lab: it shows in /usr/sbin inside the
# nodes only, its meta-data, list, monitor and status; off ends every process of node2, on boots
# it again and it rejoins; it refuses a lab that others than root may change, and the lab's verbs
# refuse what makes no sense.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/fencing_lib.sh"

# Without fencing, so that the cluster does not fence node2 itself once it is off here.
"$KC_LAB" up 2 --no-fencing
# Options as the fencer hands them: name=value lines on standard input.
agent() { printf '%s\n' "$@" "lab_dir=$KC_LAB_DIR" | on node1 fence_kclab; }

[ ! -e /usr/sbin/fence_kclab ] || fail "fence_kclab is in the machine's /usr/sbin"
on node1 stonith_admin --list-installed | grep -qx ' *fence_kclab' ||
  fail "Pacemaker does not find fence_kclab inside node1"
meta=$(on node1 stonith_admin --metadata --agent fence_kclab) || fail "no meta-data through Pacemaker"
xmllint --noout - <<<"$meta" || fail "the meta-data is no XML"
for a in on off reboot status list monitor metadata; do
  grep -q "<action name=\"$a\"" <<<"$meta" || fail "the meta-data names no action $a"
done
[ "$(agent action=list)" = "$(printf 'node1\nnode2')" ] || fail "list: $(agent action=list)"
agent action=monitor || fail "monitor failed"
rc=0
agent action=status port=node2 || rc=$?
[ "$rc" -eq 0 ] || fail "status of a running node2 answered $rc"

before=$(node_processes node2)
[ -n "$before" ] || fail "node2 runs no process"
agent action=off port=node2 || fail "off failed"
left=$(survivors "$before")
[ -z "$left" ] || fail "processes of node2 outlived off: $left"
[ -z "$("$KC_LAB" pids node2)" ] || fail "node2 runs processes after off"
rc=0
agent action=status nodename=node2 || rc=$?
[ "$rc" -eq 2 ] || fail "status of node2 after off answered $rc"
grep -qP '\toff\tnode2\tnode1\toff$' "$KC_LAB_DIR/fence.log" || fail "off was not logged"

on node1 fence_kclab -o on -n node2 "--lab-dir=$KC_LAB_DIR" || fail "on from the command line failed"
[ "$("$KC_LAB" state node2)" = on ] || fail "node2 is not on after on"
wait_for "node2 to rejoin" 60 members_are node1 "node1 node2"

for bad in "action=off port=node3" "action=off port=../x" "action=burn port=node2"; do
  # shellcheck disable=SC2086
  if agent $bad 2>/dev/null; then fail "the agent took $bad"; fi
done
# A lab directory that others than root may change is not taken: its lab.sh would run as root.
bad=$KC_TMP/badlab
mkdir -p "$bad/bin" && cp "$KC_LAB_DIR/nodes" "$bad/" && cp "$KC_LAB_DIR/bin/lab.sh" "$bad/bin/"
chmod 0775 "$bad/bin"
if printf 'action=list\nlab_dir=%s\n' "$bad" | on node1 fence_kclab 2>/dev/null; then
  fail "the agent took a lab directory that others may change"
fi
for bad in "kill node3" "start node1" "partition node1,node2" "partition node1 node1" "up 5" \
  "up 0" "up 33" "kill node02" "exec node33 true"; do
  # shellcheck disable=SC2086
  if "$KC_LAB" $bad 2>/dev/null; then fail "lab.sh took $bad"; fi
done
finish
