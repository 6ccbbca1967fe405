#!/usr/bin/env bash
# OCF results and conventions on a two-node lab whose node2 lacks the data services' programs: a
# start with missing or invalid parameters answers OCF_ERR_CONFIGURED (6) after validate-all; a
# probe where the software is not installed answers 7; a probe or `crm_resource --force-check`
# leaves a restart the fault monitor asked for to the recurring monitor.
source "$(dirname "$0")/lib.sh"

tb=$KC_BIN/nimbo_testbed
"$tb" create "$KC_ROOT" --db nimbodb --pairs 1 --agents 2 --agent-user nobody >/dev/null
"$KC_LAB" up 2
mkdir "$KC_TMP/empty"
on node2 mount --bind "$KC_TMP/empty" "$KC_BIN"

# A management agent primitive on node1 with the given instance attributes, monitor interval and
# target role.
ma_on_node1() {
  local id=$1 attrs=$2 interval=${3:-10s} role=${4:-Started}
  on node1 cibadmin --create --scope resources --xml-text "
    <primitive id=\"$id\" class=\"ocf\" provider=\"kvrl\" type=\"nimbo_ma\">
    <meta_attributes id=\"$id-meta\">$(nv "$id" target-role "$role")</meta_attributes>
    <instance_attributes id=\"$id-ia\">$attrs</instance_attributes>
    <operations><op id=\"$id-start\" name=\"start\" interval=\"0\" timeout=\"60s\"/>
    <op id=\"$id-monitor\" name=\"monitor\" interval=\"$interval\" timeout=\"30s\"/></operations>
    </primitive>"
  on node1 cibadmin --create --scope constraints --xml-text "
    <rsc_location id=\"$id-on-node1\" rsc=\"$id\" node=\"node1\" score=\"INFINITY\"/>"
}
nv() { printf '<nvpair id="%s-%s" name="%s" value="%s"/>' "$1" "$2" "$2" "$3"; }
ma_attrs() {  # id, then NAME=VALUE pairs that replace or add to the valid set
  local id=$1 out="" kv
  shift
  declare -A a=([NIMBO_ROOT]="$KC_ROOT" [NIMBO_MA_START]="$KC_ROOT/ma/node1/ma-initd"
    [NIMBO_MA_USER]=nobody [NIMBO_MA_CFG]="$KC_ROOT/ma/node1/mgt.cfg"
    [NIMBOM_PASSWORDFILE]="$KC_ROOT/etc/nimbo.pw")
  for kv in "$@"; do
    if [ "${kv#*=}" = "-" ]; then unset "a[${kv%%=*}]"; else a[${kv%%=*}]=${kv#*=}; fi
  done
  for k in "${!a[@]}"; do out+=$(nv "$id" "$k" "${a[$k]}"); done
  echo "$out"
}

# 1. Missing or invalid parameters: the start answers 6, Pacemaker does not try it again.
while read -r id change; do
  ma_on_node1 "$id" "$(ma_attrs "$id" "$change")"
  wait_for "the start of $id to answer 6" 60 recorded_rc_is node1 "${id}_start_0" 6 || finish
  wait_for "$id to stay stopped" 30 started_on_is "$id" "" || finish
done <<EOF
ma-nocfg NIMBO_MA_CFG=-
ma-nouser NIMBO_MA_USER=nosuchuser
ma-relroot NIMBO_ROOT=opt/nimbo
EOF

# 2. Probes where the software is not installed answer 7, not installed being not running: of
#    node2, which lacks the programs, and of node1 for a resource (stopped, so only probed) whose
#    NIMBO_ROOT names no installation.
ma_on_node1 ma-noroot "$(ma_attrs ma-noroot NIMBO_ROOT="$KC_TMP/missing")" 10s Stopped
wait_for "the probe of ma-noroot on node1 to answer 7" 60 \
  recorded_rc_is node1 ma-noroot_monitor_0 7 || finish
for id in ma-nocfg ma-nouser ma-relroot ma-noroot; do
  recorded_rc_is node2 "${id}_monitor_0" 7 ||
    fail "the probe of $id on node2 answered $(recorded_rcs node2 "${id}_monitor_0"), not 7"
done
on node1 crm_mon -1 | grep -F "on node2" >/dev/null && fail "failed actions on node2: $(on node1 crm_mon -1)"

# 3. A restart the fault monitor asked for waits for the recurring monitor (every 120 s, so not
#    within this test): a probe and a forced check only tell of it.
ma_on_node1 ma1 "$(ma_attrs ma1 Thorough_probe_interval=1)" 120s
# Started means the start completed: the fault monitor runs only after it.
wait_for "ma1 to start on node1" 60 recorded_rc_is node1 ma1_start_0 0 || finish
port=$("$tb" info "$KC_ROOT" | awk -F= '$1 == "agent.node1.port" { print $2 }')
m1=$(log_count node1)
"$tb" knob "$KC_ROOT" "ma:$port" mute
asked() { new_log node1 "$m1" | has "restart of the resource on node <node1> requested."; }
wait_for "the fault monitor to ask for a restart" 60 asked || finish
"$tb" knob "$KC_ROOT" --clear
pending() { on node1 "$KC_BIN/kcpcmk" monitor ma1 | has "(the fault monitor asked for a restart)"; }
pending || fail "no pending restart after the fault monitor asked: $(on node1 "$KC_BIN/kcpcmk" monitor ma1)"
out=$(on node1 crm_resource --force-check --resource ma1 2>&1) || fail "force-check failed: $out"
agent() {  # the agent's monitor by hand, interval $1 (ms)
  on node1 env OCF_ROOT=/usr/lib/ocf OCF_RESOURCE_INSTANCE=ma1 OCF_RESKEY_CRM_meta_interval="$1" \
    /usr/lib/ocf/resource.d/kvrl/nimbo_ma monitor >/dev/null 2>&1
}
rc=0
agent 0 || rc=$?
[ "$rc" -eq 0 ] || fail "a probe of ma1 with a restart pending answered $rc, not 0"
pending || fail "the probe or the forced check carried out the pending restart"
rc=0
agent 120000 || rc=$?
[ "$rc" -eq 1 ] || fail "the recurring monitor with a restart pending answered $rc, not 1"
pending && fail "the recurring monitor left the restart pending"
finish
