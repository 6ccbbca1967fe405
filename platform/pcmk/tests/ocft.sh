#!/usr/bin/env bash
# ocft cases for the agents' validation failures, on a one-node lab cluster (two nodes configured).
source "$(dirname "$0")/lib.sh"

"$KC_BIN/nimbo_testbed" create "$KC_ROOT" --db db --pairs 1 --agents 1 --agent-user nobody \
  --running >/dev/null
# node2 is configured but never runs: fencing could never fence it, and would try again and
# again; these tests look at a quiet cluster.
"$KC_LAB" up 1 --no-fencing
on node1 cibadmin --create --scope nodes --xml-text '<node id="2" uname="node2"/>'
on node1 crm_attribute --node node2 --lifetime forever --name kc-private-hostname \
  --update node2-priv

on node1 ocft make -d "$KC_PCMK_SRC/tests/ocft" nimbo nimbo_ma >/dev/null
out=$(KC_OCFT_ROOT=$KC_ROOT on node1 ocft test nimbo nimbo_ma 2>&1 | sed 's/\x1b\[[0-9;]*m//g')
echo "$out"
cases=$(grep -c '^CASE ' "$KC_PCMK_SRC/tests/ocft/nimbo" "$KC_PCMK_SRC/tests/ocft/nimbo_ma" |
  awk -F: '{ s += $2 } END { print s }')
ok=$(grep -c ' - OK\.$' <<<"$out" || true)
[ "$ok" -eq "$cases" ] || fail "$ok of $cases ocft cases passed"
expect_log node1 "ERROR: Nodelist must contain an even number of nodes."
expect_log node1 "ERROR: Confdir_list is not an absolute path."
expect_log node1 "ERROR: NIMBO_ROOT is not an absolute path."
finish
