#!/usr/bin/env bash
# ocft cases for the agents' validation failures, on a one-node lab cluster (two nodes configured).
source "$(dirname "$0")/lib.sh"

one_node_lab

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
