#!/usr/bin/env bash
# A reloadable parameter changed to a value that does not validate, on a two-node lab with
# fencing on: reload-agent refuses it and answers success, so that nothing stops; the database
# nodes, the management agents and their fault monitors go on with the values they have; the
# refusal names the parameter and the reason in each node's system log and in the instance's
# status message (crm_mon -A), until a valid change is reloaded. A start with the refused values
# still answers 6. And a failed start shows the method's own first error line as its reason in
# crm_mon, not the method's closing words.
source "$(dirname "$0")/lib.sh"

"$KC_BIN/nimbo_testbed" create "$KC_ROOT" --db nimbodb --pairs 1 --agents 2 --agent-user nobody \
  --stopstate >/dev/null
"$KC_LAB" up 2
on node1 cibadmin --create --scope resources --xml-text "$(db_clone_xml 2 "$KC_ROOT")"
on node1 cibadmin --create --scope resources --xml-text "$(ma_clone_xml 2 "$KC_ROOT")"
wait_for "db-rg to start on both nodes" 90 started_on_is db-rg "node1 node2" || finish
wait_for "ma-rg to start on both nodes" 90 started_on_is ma-rg "node1 node2" || finish
wait_for "the database to run" 60 db_state_is FaultTolerant || finish

syslog_has() { has "$2" <"$KC_LAB_DIR/$1/log/syslog"; }
attr() { on node1 crm_attribute --node "$1" --lifetime reboot --name "$2" --query --quiet 2>/dev/null; }
message_is() { [ "$(attr "$1" "kc-$2-message")" = "$3" ]; }
# Pacemaker records a reload in the history of the start; its own log tells each result.
reloads() { grep -c "Result of reload-agent operation for $2 on $1: $3" "$KC_LAB_DIR/$1/log/pacemaker.log" || true; }
# The fault monitors of a resource (every node), and the management agent process of a node.
# Other labs of this build may run the same programs: only this lab's processes count.
fm_pids() {
  { pgrep -f -- "^$KC_BIN/$1 -R $2 " || true; } |
    { grep -Fx -f <("$KC_LAB" pids node1; "$KC_LAB" pids node2) || true; } | sort -n | tr '\n' ' '
}
ma_pid() {
  local p
  for p in $(pgrep -x ma); do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | has "$KC_ROOT/ma/$1/mgt.cfg" && echo "$p"
  done
  return 0
}

# A valid change first, so that the instances' kept values hold Auto_recovery=true.
m1=$(log_count node1)
m2=$(log_count node2)
on node1 crm_resource --resource db --set-parameter Auto_recovery --parameter-value true >/dev/null
updated() { new_log "$1" "$2" | grep -F "nimbo_update[" | has "INFO: Completed successfully."; }
wait_for "node1 to reload" 60 updated node1 "$m1" || finish
wait_for "node2 to reload" 60 updated node2 "$m2" || finish

# 1. DB_password_file removed while Auto_recovery is true: refused, and nothing stops.
pids="$(db_node_pid 0) $(db_node_pid 1)"
fms=$(fm_pids nimbo_probe db)
stops=$(nimbom_runs "stop --yes nimbodb")
r1=$(reloads node1 db ok)
r2=$(reloads node2 db ok)
m1=$(log_count node1)
m2=$(log_count node2)
on node1 crm_resource --resource db --delete-parameter DB_password_file >/dev/null
reason="DB_password_file must be set when Auto_recovery is set to true."
note="[Change of DB_password_file refused: $reason]"
refused_told() { attr "$1" kc-db-message | has "$note"; }
wait_for "node1's status to tell the refusal" 60 refused_told node1 || finish
wait_for "node2's status to tell the refusal" 60 refused_told node2 || finish
for n in node1 node2; do
  syslog_has "$n" "reload-agent of db refused for DB_password_file: $reason db goes on with the values it has." ||
    fail "$n's system log has no line of the refused reload"
  message_is "$n" db "Successfully started Kavrel ONE NIMBO Database. $note" ||
    fail "$n's status message is: $(attr "$n" kc-db-message)"
done
[ "$(reloads node1 db ok)" -gt "$r1" ] && [ "$(reloads node2 db ok)" -gt "$r2" ] ||
  fail "the reload-agent operations did not answer ok"
for n in node1 node2; do
  [ "$(reloads "$n" db "[a-z]" | head -1)" -eq "$(reloads "$n" db ok)" ] || fail "a reload-agent on $n failed"
done
sleep 4  # a monitor cycle: nothing that follows a failed reload may come
on node1 crm_mon -1 -A | has "$note" || fail "crm_mon -A does not show the refusal"
on node1 crm_mon -1 | grep -E "FAILED|Stopped|Failed" >/dev/null && fail "after the refusal: $(on node1 crm_mon -1)"
started_on_is db-rg "node1 node2" || fail "db-rg runs on $(started_on db-rg)"
[ "$(db_node_pid 0) $(db_node_pid 1)" = "$pids" ] || fail "the database nodes were restarted"
[ "$(nimbom_runs "stop --yes nimbodb")" -eq "$stops" ] || fail "the refused reload stopped the database"
[ "$(fm_pids nimbo_probe db)" = "$fms" ] || fail "the fault monitors were restarted: $fms, now $(fm_pids nimbo_probe db)"
{ new_log node1 "$m1"; new_log node2 "$m2"; } | has "nimbo_update[" && fail "UPDATE ran for values that do not validate"

# 2. A start with the refused values still answers 6, with the method's reason.
rc=0
out=$(on node1 env OCF_ROOT=/usr/lib/ocf OCF_RESOURCE_INSTANCE=db:0 OCF_RESKEY_CRM_meta_on_node=node1 \
  OCF_RESKEY_NIMBO_ROOT="$KC_ROOT" OCF_RESKEY_DB_Name=nimbodb OCF_RESKEY_Auto_recovery=true \
  OCF_RESKEY_Confdir_list="$KC_ROOT/conf/nimbodb" /usr/lib/ocf/resource.d/kvrl/nimbo start 2>&1) || rc=$?
[ "$rc" -eq 6 ] || fail "a start with the refused values answered $rc, not 6"
grep -qxF "ocf-exit-reason:$reason" <<<"$out" || fail "the start's exit reason is not the method's: $out"

# 3. Mended, the change reloads and the note goes.
m1=$(log_count node1)
on node1 crm_resource --resource db --set-parameter DB_password_file \
  --parameter-value "$KC_ROOT/etc/nimbo.pw" >/dev/null
wait_for "node1 to reload" 60 updated node1 "$m1" || finish
mended() { message_is "$1" db "Successfully started Kavrel ONE NIMBO Database." && [ -z "$(attr "$1" kc-db-refused)" ]; }
wait_for "node1's status without the note" 30 mended node1 || fail "node1: $(attr node1 kc-db-message)"
wait_for "node2's status without the note" 30 mended node2 || fail "node2: $(attr node2 kc-db-message)"

# 4. The management agent: a password file that does not exist is refused the same way.
mas="$(ma_pid node1) $(ma_pid node2)"
on node1 crm_resource --resource ma --set-parameter NIMBOM_PASSWORDFILE \
  --parameter-value "$KC_ROOT/etc/missing.pw" >/dev/null
ma_refused() { attr "$1" kc-ma-refused | has "Change of NIMBOM_PASSWORDFILE refused: "; }
wait_for "node1 to refuse the agent's change" 60 ma_refused node1 || finish
wait_for "node2 to refuse the agent's change" 60 ma_refused node2 || finish
syslog_has node1 "reload-agent of ma refused for NIMBOM_PASSWORDFILE: " ||
  fail "node1's system log has no line of the agent's refused reload"
sleep 4
started_on_is ma-rg "node1 node2" || fail "ma-rg runs on $(started_on ma-rg)"
[ "$(ma_pid node1) $(ma_pid node2)" = "$mas" ] || fail "the management agents were restarted"

# 5. A failed start tells the method's first error line (not "Failed to validate configuration.").
on node1 cibadmin --create --scope resources --xml-text "
  <primitive id=\"ma-bad\" class=\"ocf\" provider=\"kvrl\" type=\"nimbo_ma\">
  <instance_attributes id=\"ma-bad-ia\">
  <nvpair id=\"ma-bad-root\" name=\"NIMBO_ROOT\" value=\"opt/nimbo\"/>
  <nvpair id=\"ma-bad-start\" name=\"NIMBO_MA_START\" value=\"$KC_ROOT/bin/ma-initd\"/>
  <nvpair id=\"ma-bad-user\" name=\"NIMBO_MA_USER\" value=\"nobody\"/>
  <nvpair id=\"ma-bad-cfg\" name=\"NIMBO_MA_CFG\" value=\"$KC_ROOT/ma/node1/mgt.cfg\"/>
  </instance_attributes></primitive>"
on node1 cibadmin --create --scope constraints --xml-text \
  '<rsc_location id="ma-bad-on-node1" rsc="ma-bad" node="node1" score="INFINITY"/>'
if ! wait_for "the start of ma-bad to answer 6" 60 recorded_rc_is node1 ma-bad_start_0 6; then
  on node1 crm_mon -1 -r >&2 || true
  echo "--- ma-bad's operations: $(recorded_rcs node1 ma-bad_monitor_0) (probe), $(recorded_rcs node2 ma-bad_monitor_0) (node2's probe)" >&2
  finish
fi
on node1 crm_mon -1 | grep -F "ma-bad start on node1 returned 'not configured'" |
  has "(NIMBO_ROOT is not an absolute path.)" || fail "crm_mon shows no reason of the method: $(on node1 crm_mon -1)"
finish
