#!/usr/bin/env bash
# Parameter changes of the database clone as Pacemaker carries them out, on a two-node lab: a
# parameter only the fault monitor acts on is reloaded (reload-agent: VALIDATE, then UPDATE)
# without touching the database, and not with values that do not validate (refused, the instance
# going on); any other change restarts the clone, which stops the whole database and starts it
# again under its stopstate rule;
# an installation path that does not exist ends in a clean stop and a start "not configured",
# never in a blocked instance.
source "$(dirname "$0")/lib.sh"

"$KC_BIN/nimbo_testbed" create "$KC_ROOT" --db nimbodb --pairs 1 --stopstate >/dev/null
"$KC_LAB" up 2
on node1 cibadmin --create --scope resources --xml-text "$(db_clone_xml 2 "$KC_ROOT")"
wait_for "db-rg to start on both nodes" 90 started_on_is db-rg "node1 node2" || finish
wait_for "the database to run" 60 db_state_is FaultTolerant || finish

# 1. A reloadable parameter: both instances reload, the database nodes keep running.
pids="$(db_node_pid 0) $(db_node_pid 1)"
m1=$(log_count node1)
m2=$(log_count node2)
stops=$(nimbom_runs "stop --yes nimbodb")
on node1 crm_resource --resource db --set-parameter Auto_recovery_command \
  --parameter-value /bin/true >/dev/null
updated() { new_log "$1" "$2" | grep -F "nimbo_update[" | has "INFO: Completed successfully."; }
wait_for "node1 to reload" 60 updated node1 "$m1" || finish
wait_for "node2 to reload" 60 updated node2 "$m2" || finish
reloaded_only() {
  new_log "$1" "$2" | grep -F "nimbo_validate[" | has "INFO: Completed successfully." ||
    fail "$1 reloaded without VALIDATE"
  if new_log "$1" "$2" | has "Stopping Kavrel ONE NIMBO."; then fail "$1 stopped the database"; fi
}
reloaded_only node1 "$m1"
reloaded_only node2 "$m2"
[ "$(db_node_pid 0) $(db_node_pid 1)" = "$pids" ] || fail "the database nodes were restarted"
[ "$(nimbom_runs "stop --yes nimbodb")" -eq "$stops" ] || fail "the reload stopped the database"

# 2. New values that do not validate are not reloaded: no UPDATE; the refusal is recorded on the
#    node and the instance goes on (success, so that Pacemaker does not stop it).
m1=$(log_count node1)
rc=0
on node1 env OCF_ROOT=/usr/lib/ocf OCF_RESOURCE_INSTANCE=db OCF_RESKEY_Auto_recovery=true \
  OCF_RESKEY_DB_password_file="$KC_ROOT/etc/missing.pw" \
  /usr/lib/ocf/resource.d/kvrl/nimbo reload-agent >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "reload-agent with a missing password file answered $rc, not 0"
new_log node1 "$m1" | has "nimbo_update[" && fail "UPDATE ran for values that do not validate"
on node1 crm_attribute --node node1 --lifetime reboot --name kc-db-refused --query --quiet |
  has "refused: " || fail "node1 recorded no refused change"

# 3. Another installation path is no reload but a restart: the whole database stops, once, and
#    starts again under its stopstate from the new path.
ln -s "$KC_ROOT" "$KC_TMP/nimbo-link"
m1=$(log_count node1)
m2=$(log_count node2)
starts=$(nimbom_runs "start nimbodb")
on node1 crm_resource --resource db --set-parameter NIMBO_ROOT \
  --parameter-value "$KC_TMP/nimbo-link" >/dev/null
stopped_once() { [ "$(nimbom_runs "stop --yes nimbodb")" -eq $((stops + 1)) ]; }
wait_for "the restart to stop the database" 60 stopped_once || finish
started_again() { [ "$(nimbom_runs "start nimbodb")" -gt "$starts" ]; }
wait_for "the database to start again" 90 started_again || finish
wait_for "db-rg to start on both nodes" 90 started_on_is db-rg "node1 node2" || finish
wait_for "the database to run" 60 db_state_is FaultTolerant || finish
stopped_once || fail "the restart ran nimbom stop $(($(nimbom_runs "stop --yes nimbodb") - stops)) times"
{ new_log node1 "$m1"; new_log node2 "$m2"; } |
  has "Needed Kavrel Cluster nodes are online, continuing with database start." ||
  fail "the database did not start under its stopstate rule"
{ new_log node1 "$m1"; new_log node2 "$m2"; } | has "nimbo_update[" &&
  fail "a change of NIMBO_ROOT was reloaded"

# 4. A path that does not exist: stopped cleanly, the start not configured, nothing blocked.
stops=$(nimbom_runs "stop --yes nimbodb")
on node1 crm_resource --resource db --set-parameter NIMBO_ROOT \
  --parameter-value "$KC_TMP/elsewhere" >/dev/null
not_configured() { recorded_rc_is node1 db_start_0 6 && recorded_rc_is node2 db_start_0 6; }
wait_for "both starts to answer not configured" 90 not_configured || finish
wait_for "db-rg to stop everywhere" 60 started_on_is db-rg "" || finish
on node1 crm_mon -1 | grep -E "blocked|FAILED" >/dev/null && fail "an instance is blocked: $(on node1 crm_mon -1)"
[ "$(nimbom_runs "stop --yes nimbodb")" -eq $((stops + 1)) ] || fail "the database was not stopped once"
db_state_is Stopped || fail "the database is $(db_state), not Stopped"

# 5. Mended and cleaned up, it starts under the stopstate rule.
m1=$(log_count node1)
m2=$(log_count node2)
on node1 crm_resource --resource db --set-parameter NIMBO_ROOT --parameter-value "$KC_ROOT" >/dev/null
on node1 crm_resource --cleanup --resource db >/dev/null
wait_for "db-rg to start on both nodes" 90 started_on_is db-rg "node1 node2" || finish
wait_for "the database to run" 60 db_state_is FaultTolerant || finish
{ new_log node1 "$m1"; new_log node2 "$m2"; } |
  has "Needed Kavrel Cluster nodes are online, continuing with database start." ||
  fail "the database did not start under its stopstate rule"
finish
