#!/usr/bin/env bash
# Runs the demonstration (scripts/demo.sh) as `make demo` does, its output going to a file, and
# checks what a reader of it is owed: it ends well, no terminal escapes outside a terminal, no
# heading without anything under it, and every line a method's command printed names its node.
# With --as-nobody it runs as the user nobody (skipped, exit 77, when this is not root or nobody
# cannot reach the build), which is the demo of an ordinary user.
#
# usage: tests/demo_test.sh SOURCE_DIR BUILD_DIR [--as-nobody]
set -uo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
out=$(mktemp /tmp/kcdemo_test.XXXXXX)
trap 'rm -f "$out"' EXIT
chmod 0644 "$out"

cmd=("$src/scripts/demo.sh" "$build")
if [ "${3:-}" = --as-nobody ]; then
  [ "$(id -u)" -eq 0 ] || { echo "not root: cannot become nobody"; exit 77; }
  command -v setpriv >/dev/null || { echo "no setpriv"; exit 77; }
  setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$build/bin/kcsim" -a \
    -r "$src/scripts/demo.sh" || { echo "nobody cannot reach $build"; exit 77; }
  cmd=(setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin
       HOME=/tmp "${cmd[@]}")
fi
"${cmd[@]}" >"$out" 2>&1
rc=$?
cat "$out"
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
[ "$rc" -eq 0 ] || fail "the demo exited $rc"
if grep -q $'\e' "$out"; then fail "terminal escapes in output that is no terminal"; fi
# A heading ("Resources:") must have an indented line under it.
empty=$(awk 'prev != "" && $0 !~ /^  / { print prev } { prev = ($0 ~ /^[A-Z][A-Za-z ]*:$/) ? $0 : "" }
             END { if (prev != "") print prev }' "$out")
[ -z "$empty" ] || fail "headings with nothing under them: $empty"
# What the methods' commands (nimbom, ma_status) print, only ever with the node it came from.
untagged=$(grep -E '^(Database |Node [0-9]|ma at port )' "$out")
[ -z "$untagged" ] || fail "method output without its node: $untagged"
grep -qE '^node[1-4]: Database nimbodb (started|stopped)\.$' "$out" ||
  fail "no method output with its node"
if [ "${3:-}" = --as-nobody ] || [ "$(id -u)" -ne 0 ]; then
  [ "$(head -1 "$out")" = "demo: not root, so the management agent's data service (it switches to the agent's user and back to root) is left out; the database's story is told in full" ] ||
    fail "an ordinary user is not told first what is left out"
else
  grep -qE '^node[1-4]: ma at port [0-9]+ is running\.$' "$out" || fail "the agents did not start"
fi
[ "$failures" -eq 0 ]
