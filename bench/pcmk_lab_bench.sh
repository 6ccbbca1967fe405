#!/usr/bin/env bash
# The Pacemaker backend's benchmark with its live figures: brings up a lab cluster of four nodes
# with the database clone running on all of them (a simulated installation of two mirror pairs),
# runs <build>/bin/pcmk_cib_bench --lab, and removes the lab, the installation and every process.
# Needs root and the packages .ci/run installs.
#
# usage: bench/pcmk_lab_bench.sh [BUILD_DIR] [PAIRS]
source "$(dirname "$0")/../platform/pcmk/tests/lib.sh" "${1:-build}"
pairs=${2:-30}

"$KC_BIN/nimbo_testbed" create "$KC_ROOT" --db nimbodb --pairs 2 --agents 4 --agent-user nobody \
  --running >/dev/null
"$KC_LAB" up 4 >/dev/null
on node1 cibadmin --create --scope resources --xml-text "<clone id=\"db-rg\">
<meta_attributes id=\"db-rg-meta\"><nvpair id=\"db-rg-max\" name=\"clone-max\" value=\"4\"/>
</meta_attributes><primitive id=\"db\" class=\"ocf\" provider=\"kvrl\" type=\"nimbo\">
<instance_attributes id=\"db-ia\"><nvpair id=\"db-root\" name=\"NIMBO_ROOT\" value=\"$KC_ROOT\"/>
<nvpair id=\"db-name\" name=\"DB_Name\" value=\"nimbodb\"/>
<nvpair id=\"db-confdir\" name=\"Confdir_list\" value=\"$KC_ROOT/conf/nimbodb\"/>
</instance_attributes><operations>
<op id=\"db-start-op\" name=\"start\" interval=\"0\" timeout=\"60s\"/>
<op id=\"db-stop-op\" name=\"stop\" interval=\"0\" timeout=\"20s\"/>
<op id=\"db-monitor-op\" name=\"monitor\" interval=\"10s\" timeout=\"30s\"/></operations>
</primitive></clone>"
started_everywhere() {
  [ "$(on node1 crm_resource --resource db-rg --locate 2>/dev/null | grep -c 'is running on')" -eq 4 ]
}
wait_for "the database clone to run on all four nodes" 120 started_everywhere
[ "$KC_FAILED" -eq 0 ] || finish
"$KC_BIN/pcmk_cib_bench" --pairs "$pairs" --lab "$KC_LAB" || fail "the benchmark failed"
[ "$KC_FAILED" -eq 0 ] || finish
