#!/usr/bin/env bash
# How the backend reads the CIB, as Pacemaker hands it over, on a one-node lab cluster (two nodes
# configured, as the database's mirror pair needs):
#  - a ban (crm_resource --ban, a cli-ban- constraint) leaves the node list as configured, so
#    validate-all still passes;
#  - the running operation's time-out is OCF_RESKEY_CRM_meta_timeout; the others are read as
#    Pacemaker reads them (an op meta attribute, an ISO 8601 time-out being its 20 s default), and
#    migration-threshold and failure-timeout come from rsc_defaults;
#  - the agent takes the local node from OCF_RESKEY_CRM_meta_on_node and never runs crm_node.
source "$(dirname "$0")/lib.sh"

"$KC_BIN/nimbo_testbed" create "$KC_ROOT" --db db --pairs 1 --agents 1 --agent-user nobody \
  >/dev/null
# node2 is configured but never runs: fencing could never fence it, and would try again and
# again; this test looks at a quiet cluster.
"$KC_LAB" up 1 --no-fencing
on node1 cibadmin --create --scope nodes --xml-text '<node id="2" uname="node2"/>'
on node1 crm_attribute --node node2 --lifetime forever --name kc-private-hostname \
  --update node2-priv
on node1 crm_attribute --type rsc_defaults --name migration-threshold --update 3
on node1 crm_attribute --type rsc_defaults --name failure-timeout --update 10min
on node1 cibadmin --create --scope resources --xml-text "<clone id=\"db-rg\">
<meta_attributes id=\"db-rg-meta\"><nvpair id=\"db-rg-max\" name=\"clone-max\" value=\"2\"/>
<nvpair id=\"db-rg-role\" name=\"target-role\" value=\"Stopped\"/></meta_attributes>
<primitive id=\"db\" class=\"ocf\" provider=\"kvrl\" type=\"nimbo\">
<instance_attributes id=\"db-ia\"><nvpair id=\"db-root\" name=\"NIMBO_ROOT\" value=\"$KC_ROOT\"/>
<nvpair id=\"db-name\" name=\"DB_Name\" value=\"db\"/>
<nvpair id=\"db-confdir\" name=\"Confdir_list\" value=\"$KC_ROOT/conf/db\"/></instance_attributes>
<operations><op id=\"db-start\" name=\"start\" interval=\"0\" timeout=\"PT5M\"/>
<op id=\"db-stop\" name=\"stop\" interval=\"0\"><meta_attributes id=\"db-stop-meta\">
<nvpair id=\"db-stop-timeout\" name=\"timeout\" value=\"300s\"/></meta_attributes></op>
<op id=\"db-reload\" name=\"reload-agent\" interval=\"0\" timeout=\"5m\"/>
<op id=\"db-monitor\" name=\"monitor\" interval=\"10s\" timeout=\"30s\"/></operations>
</primitive></clone>"

agent=/usr/lib/ocf/resource.d/kvrl/nimbo
# The agent as Pacemaker runs it on node1, with a crm_node on PATH that records every call.
mkdir -p "$KC_TMP/fake"
printf '#!/bin/sh\necho "$*" >>%s/crm_node.calls\nexit 1\n' "$KC_TMP" >"$KC_TMP/fake/crm_node"
chmod 755 "$KC_TMP/fake/crm_node"
as_pacemaker() {
  on node1 env PATH="$KC_TMP/fake:$PATH" OCF_ROOT=/usr/lib/ocf OCF_RESOURCE_INSTANCE=db:0 \
    OCF_RESKEY_CRM_meta_on_node=node1 OCF_RESKEY_NIMBO_ROOT="$KC_ROOT" OCF_RESKEY_DB_Name=db \
    OCF_RESKEY_Confdir_list="$KC_ROOT/conf/db" "$@"
}
properties() {
  on node1 env KC_PCMK_RTFILE="$KC_PCMK_SRC/../../nimbo/nimbo.rt" OCF_RESKEY_CRM_meta_on_node=node1 \
    "$@" "$KC_BIN/kcpcmk" properties db
}
expect_property() {
  grep -qx -- "$2" <<<"$1" || fail "expected $2 in: $(tr '\n' ' ' <<<"$1")"
}

# A ban is temporary: the node list stays node1,node2 and validation passes.
on node1 crm_resource --ban --resource db-rg --node node2 >/dev/null 2>&1
on node1 cibadmin --query --scope constraints | grep -q 'id="cli-ban-db-rg-on-node2"' ||
  fail "crm_resource --ban made no cli-ban constraint"
rc=0
as_pacemaker "$agent" validate-all >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "validate-all after a ban answered $rc, not 0"
node_log node1 | grep -qF "Nodelist must contain an even number of nodes." &&
  fail "the ban changed the node list"
out=$(properties)
expect_property "$out" "Nodelist=node1,node2"
on node1 crm_resource --clear --resource db-rg >/dev/null 2>&1

# Time-outs and retries.
out=$(properties)
expect_property "$out" "Stop_timeout=300"  # the op's meta attribute
expect_property "$out" "Start_timeout=20"  # PT5M: Pacemaker's default
expect_property "$out" "Update_timeout=300"
expect_property "$out" "Thorough_probe_interval=10"
expect_property "$out" "Retry_count=3"
expect_property "$out" "Retry_interval=600"
out=$(properties KC_PCMK_ACTION=stop OCF_RESKEY_CRM_meta_timeout=120000)
expect_property "$out" "Stop_timeout=120"  # what Pacemaker gives the running stop
expect_property "$out" "Start_timeout=20"

# The local node from Pacemaker's environment: no crm_node, and the monitor of a resource that
# never ran here answers 7.
rc=0
as_pacemaker OCF_RESKEY_CRM_meta_interval=0 "$agent" monitor >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 7 ] || fail "the probe answered $rc, not 7"
[ ! -s "$KC_TMP/crm_node.calls" ] || fail "the agent ran crm_node: $(cat "$KC_TMP/crm_node.calls")"
finish
