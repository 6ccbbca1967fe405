#!/usr/bin/env bash
# ocf-tester for both agents on a one-node lab cluster against the simulated installation. The
# database pairs node1-priv with node2-priv, so the CIB also holds node2 (configured, down).
source "$(dirname "$0")/lib.sh"

one_node_lab

out=$(on node1 ocf-tester -n db -o Confdir_list="$KC_ROOT/conf/db" -o NIMBO_ROOT="$KC_ROOT" \
  -o DB_Name=db /usr/lib/ocf/resource.d/kvrl/nimbo 2>&1) || fail "ocf-tester nimbo: $out"
grep -q "passed all tests" <<<"$out" || fail "ocf-tester nimbo did not pass: $out"
expect_log node1 "nimbo_validate[" 
expect_log node1 "[nimbo,db,db] INFO: Started the fault monitor."
expect_log node1 "[nimbo,db,db] NOTICE: Running nimbom stop."
expect_log node1 "[nimbo,db,db] INFO: Database is already stopped."

out=$(on node1 ocf-tester -n ma -o NIMBO_ROOT="$KC_ROOT" \
  -o NIMBO_MA_START="$KC_ROOT/ma/node1/ma-initd" -o NIMBO_MA_USER=nobody \
  -o NIMBO_MA_CFG="$KC_ROOT/ma/node1/mgt.cfg" -o NIMBOM_PASSWORDFILE="$KC_ROOT/etc/nimbo.pw" \
  /usr/lib/ocf/resource.d/kvrl/nimbo_ma 2>&1) || fail "ocf-tester nimbo_ma: $out"
grep -q "passed all tests" <<<"$out" || fail "ocf-tester nimbo_ma did not pass: $out"
expect_log node1 "[nimbo_ma,ma,ma] INFO: Started the fault monitor."
expect_log node1 "[nimbo_ma,ma,ma] INFO: Stopped the fault monitor."

# The status the programs set is a transient node attribute crm_mon -A shows.
# The attribute daemon may take a moment on a loaded machine.
ma_status_shown() { on node1 crm_mon -1 -A | grep -q "kc-ma-status"; }
wait_for "crm_mon -A to show kc-ma-status" 30 ma_status_shown
finish
