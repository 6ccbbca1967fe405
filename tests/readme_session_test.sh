#!/usr/bin/env bash
# Runs the session by hand of README.md as it is written there: every line of its two code blocks
# (from "A session by hand:" to the verb table), in one shell, from a directory that looks like
# the source tree (build/ and nimbo/ in it). Only what a test must change is changed: the cluster
# and the installation live in this test's own directory instead of /tmp/mycluster and
# /tmp/mynimbo, and "make build &&" is left out (the build is there). After each step it checks
# what the README says of it.
#
# usage: tests/readme_session_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
scratch=$(mktemp -d /tmp/kcreadme.XXXXXX)
chmod 0755 "$scratch"
mkdir "$scratch/work"
ln -s "$build" "$scratch/work/build"
ln -s "$src/nimbo" "$scratch/work/nimbo"

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

cleanup() {
  [ -x "$build/bin/kcsim" ] && KC_STATE_DIR=$scratch/mycluster "$build/bin/kcsim" down >/dev/null 2>&1
  [ -d "$scratch/mynimbo" ] && "$build/bin/nimbo_testbed" kill "$scratch/mynimbo" >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT

# The session's commands, continuation lines joined, one per line.
commands=$(awk '
  /^A session by hand:/ { on = 1; next }
  /^`kcsim --help` lists/ { on = 0 }
  on && /^    / { line = line substr($0, 5); if (line ~ /\\$/) { sub(/\\$/, "", line); next }
                  print line; line = "" }' "$src/README.md")
[ -n "$commands" ] || { echo "README.md has no session by hand" >&2; exit 1; }
[ "$(grep -c '' <<<"$commands")" -ge 12 ] || { echo "the session looks cut short:" >&2; echo "$commands" >&2; exit 1; }

# Nodes of the group and its state on each, from `kcsim status nimbo-rg`.
group_states() { kcsim status nimbo-rg | awk 'NR > 1 { $1 = ""; sub(/^ +/, ""); print }' | sort -u; }

# What the README says of a step; $1 the command as written, $2 its exit code, $3 its output.
check() {
  local cmd=$1 rc=$2 out=$3 want=0
  case "$cmd" in
    "kcsim run START nimbo-rs --node node1"*) want=1 ;;  # no NIMBO installation yet
  esac
  [ "$rc" = "$want" ] || fail "\"$cmd\" exited $rc, not $want: $out"
  case "$cmd" in
    "kcsim init --nodes 4"*)
      [ "$(kcsim status | awk '/^Nodes:/ { on = 1; next } on && NF == 0 { exit } on { print $2 "/" $3 }' | tr '\n' ' ')" = \
        "node1/node1-priv node2/node2-priv node3/node3-priv node4/node4-priv " ] ||
        fail "init did not make node1..node4 with their private names" ;;
    "kcsim run START"*)
      kcsim log --resource nimbo-rs --raw | grep -qx "Failed to validate configuration." ||
        fail "the reason of the failed START is not in the log" ;;
    "kcsim status"*)
      grep -q '^  nimbo-rs  group nimbo-rg  type KVRL.nimbo  enabled$' <<<"$out" ||
        fail "status does not show the resource: $out"
      grep -q '^    NIMBO_ROOT{node4}=/opt/nimbo-alt$' <<<"$out" ||
        fail "status does not show the per-node NIMBO_ROOT: $out" ;;
    "kcsim log --resource nimbo-rs"*)
      grep -q ' node1 nimbo_svc_start\[[0-9]*\]: \[KVRL.nimbo,nimbo-rg,nimbo-rs\] ERROR: Failed to validate configuration.$' <<<"$out" ||
        fail "log does not show START's error as a syslog line: $out" ;;
    "kcsim rg online nimbo-rg"*)
      [ "$(group_states)" = "Online" ] || fail "not every node is Online: $(kcsim status nimbo-rg)" ;;
    "kcsim pmf list"*)
      [ "$(grep -c '^nimbo-rs/node[1-4]/fm/0  *running ' <<<"$out")" = 4 ] ||
        fail "not four fault monitors under the process monitor: $out" ;;
    "kcsim rg offline nimbo-rg"*)
      [ "$(group_states)" = "Offline" ] || fail "not every node is Offline: $(kcsim status nimbo-rg)"
      [ "$("$scratch/mynimbo/bin/nimbom" status --quiet db1 2>/dev/null)" = "db1 Stopped" ] ||
        fail "the database did not stop" ;;
  esac
}

cd "$scratch/work" || exit 1
steps=0
while IFS= read -r cmd; do
  [ -n "$cmd" ] || continue
  run=${cmd//\/tmp\/mycluster/$scratch/mycluster}
  run=${run//\/tmp\/mynimbo/$scratch/mynimbo}
  run=${run#make build && }
  echo "\$ $cmd"
  # In this shell, so that the session's exports hold for the steps after.
  eval "$run" >"$scratch/step.out" 2>&1
  rc=$?
  out=$(cat "$scratch/step.out")
  [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/    /'
  check "$cmd" "$rc" "$out"
  steps=$((steps + 1))
done <<<"$commands"

# The last line ends the session: nothing of it may be left.
if pgrep -f "$scratch/" >/dev/null; then fail "processes of the session are left: $(pgrep -af "$scratch/")"; fi
echo "$steps steps, $failures failed"
[ "$failures" -eq 0 ]
