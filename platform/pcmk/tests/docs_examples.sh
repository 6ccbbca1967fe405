#!/usr/bin/env bash
# The examples of docs/pacemaker.md's "A resource by hand", run as written on a lab of four nodes
# with fencing on: the interconnect host names, the database's first start, the database and
# management agent clones with cibadmin, with crmsh and with pcs (each in turn, the clones
# removed in between), and the checks of a change before it is made. Inside each node, /opt/nimbo
# is the simulated installation and /srv/nimbo/nimbodb its database's configuration directory,
# as the examples have them (mounts in the node's own mount namespace only).
source "$(dirname "$0")/lib.sh"

DOC=$KC_PCMK_SRC/../../docs/pacemaker.md
ALL="node1 node2 node3 node4"
"$KC_BIN/nimbo_testbed" create "$KC_ROOT" --db nimbodb --pairs 2 --agents 4 --agent-user nobody \
  >/dev/null
"$KC_LAB" up 4
for n in $ALL; do
  on "$n" sh -c 'mount -t tmpfs -o mode=755 kclab-opt /opt && mkdir /opt/nimbo &&
    mount --bind "$1" /opt/nimbo && mount -t tmpfs -o mode=755 kclab-srv /srv &&
    mkdir -p /srv/nimbo/nimbodb && mount --bind "$1/conf/nimbodb" /srv/nimbo/nimbodb' _ "$KC_ROOT" ||
    { fail "the examples' paths cannot be made in $n"; finish; }
done


# finish, with what the cluster shows when the test failed.
docs_finish() {
  if [ "$KC_FAILED" -ne 0 ]; then
    echo "--- crm_mon" >&2
    on node1 crm_mon -1 -r -A >&2 2>&1 || true
    echo "--- operations" >&2
    on node1 cibadmin --query --scope status 2>/dev/null | grep -o 'operation_key="[^"]*"[^>]*rc-code="[0-9]*"' |
      sed 's/ .*rc-code/ rc/' >&2 || true
  fi
  finish
}

# What the database says of itself where the examples run it (the installation as /opt/nimbo).
db_state() { on node1 /opt/nimbo/bin/nimbom status --quiet nimbodb 2>/dev/null | awk '{ print $2 }'; }

# The section's code blocks (lines indented by four spaces), each in a file named after its
# subsection and its place there: intro-1, cibadmin-1, ..., check-2.
mkdir "$KC_TMP/blocks"
awk -v dir="$KC_TMP/blocks" '
  /^## / { in_section = ($0 == "## A resource by hand"); sub_name = "intro"; n = 0; next }
  !in_section { next }
  /^### / {
    sub_name = ($0 ~ /cibadmin/) ? "cibadmin" : ($0 ~ /crmsh/) ? "crmsh" : ($0 ~ /pcs/) ? "pcs" : "check"
    n = 0; next
  }
  /^    / { if (!in_block) { n++; in_block = 1; file = dir "/" sub_name "-" n } print substr($0, 5) > file; next }
  { in_block = 0 }' "$DOC"
for b in intro-1 intro-2 cibadmin-1 cibadmin-2 crmsh-1 crmsh-2 pcs-1 pcs-2 check-1 check-2; do
  [ -s "$KC_TMP/blocks/$b" ] || fail "docs/pacemaker.md has no example $b"
done
[ "$KC_FAILED" -eq 0 ] || docs_finish
# Runs an example on node1, as written; its output goes to $KC_TMP/out, its exit status to RC.
example_rc() {
  RC=0
  on node1 bash -e "$KC_TMP/blocks/$1" >"$KC_TMP/out" 2>&1 || RC=$?
}
example() {
  example_rc "$1"
  [ "$RC" -eq 0 ] || { fail "example $1 failed: $(cat "$KC_TMP/out")"; return 1; }
}
probed() {  # every node probed both clones and found them not running
  local n
  for n in $ALL; do
    recorded_rc_is "$n" db_monitor_0 7 && recorded_rc_is "$n" ma_monitor_0 7 || return 1
  done
}
ma_runs_everywhere() {
  local n
  for n in 1 2 3 4; do
    pgrep -f -- "$KC_ROOT/ma/node$n/mgt.cfg" >/dev/null || return 1
  done
}
attr() { on node1 crm_attribute --node "$1" --lifetime reboot --name "$2" --query --quiet 2>/dev/null; }
statuses_online() {
  local n
  for n in $ALL; do [ "$(attr "$n" kc-db-status)" = 0 ] || return 1; done
}

example intro-1 || docs_finish
for n in $ALL; do
  on node1 crm_attribute --node "$n" --lifetime forever --name kc-private-hostname --query --quiet |
    grep -qx "$n-priv" || fail "$n has no kc-private-hostname $n-priv"
done

for tool in ${KC_DOCS_TOOLS:-cibadmin crmsh pcs}; do
  example "$tool-1" || docs_finish
  wait_for "the probes of both clones ($tool)" 90 probed || docs_finish
  started_on_is db-rg "" && started_on_is ma-rg "" || fail "a clone runs before it is started ($tool)"
  example intro-2 || docs_finish
  wait_for "the database to run ($tool)" 60 db_state_is FaultTolerant || docs_finish
  example "$tool-2" || docs_finish
  wait_for "db-rg on every node ($tool)" 90 started_on_is db-rg "$ALL" || docs_finish
  wait_for "ma-rg on every node ($tool)" 90 started_on_is ma-rg "$ALL" || docs_finish
  wait_for "every management agent with its own configuration ($tool)" 60 ma_runs_everywhere || docs_finish
  wait_for "every status Online ($tool)" 60 statuses_online || docs_finish
  attr node3 kc-db-message | has "Successfully started Kavrel ONE NIMBO Database." ||
    fail "node3's status message is: $(attr node3 kc-db-message) ($tool)"
  on node1 crm_mon -1 | grep -E "FAILED|Failed" >/dev/null && fail "failures ($tool): $(on node1 crm_mon -1)"
  if [ "$tool" = cibadmin ]; then
    # The checks of a change before it is made, while the clones run: nothing changes.
    example_rc check-1
    [ "$RC" -ne 0 ] || fail "crm_resource --validate of values that do not validate exited 0"
    has "DB_password_file must be set when Auto_recovery is set to true." <"$KC_TMP/out" ||
      fail "crm_resource --validate did not tell why: $(cat "$KC_TMP/out")"
    example check-2
    [ "$(grep -c "Reload" "$KC_TMP/out")" -eq 4 ] ||
      fail "the shadow CIB's simulation did not reload the four instances: $(cat "$KC_TMP/out")"
    on node1 cibadmin --query --scope resources | grep -q Auto_recovery &&
      fail "a check changed the live configuration"
  fi
  # Away again, as a new database would find the cluster: stopped, removed, history forgotten.
  on node1 crm_resource --resource db-rg --meta --set-parameter target-role --parameter-value Stopped >/dev/null
  on node1 crm_resource --resource ma-rg --meta --set-parameter target-role --parameter-value Stopped >/dev/null
  wait_for "db-rg to stop ($tool)" 90 started_on_is db-rg "" || docs_finish
  wait_for "ma-rg to stop ($tool)" 90 started_on_is ma-rg "" || docs_finish
  wait_for "the database to stop ($tool)" 30 db_state_is Stopped || docs_finish
  on node1 cibadmin --delete --xml-text '<clone id="db-rg"/>' >/dev/null
  on node1 cibadmin --delete --xml-text '<clone id="ma-rg"/>' >/dev/null
  # A refresh forgets the removed clones' history too (a cleanup keeps that of stopped ones).
  on node1 crm_resource --refresh >/dev/null 2>&1
  rm -f "$KC_ROOT/conf/nimbodb/stopstate"
  gone() { ! on node1 cibadmin --query --scope status | grep -E 'lrm_resource id="(db|ma)"' >/dev/null; }
  wait_for "the clones' history to go ($tool)" 30 gone || docs_finish
done
docs_finish
