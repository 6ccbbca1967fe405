#!/usr/bin/env bash
# The command line of every program of ours (kcsim, kcpcmk, nimbo_testbed) against one table:
# the same forms are taken and the same mistakes get the same message and exit code everywhere;
# and each program fails, with a message, when its output cannot be written (/dev/full).
#
# usage: tests/command_line_test.sh BUILD_DIR
set -uo pipefail

bin=$(cd "$1" && pwd)/bin
scratch=$(mktemp -d /tmp/kccmdline.XXXXXX)
trap '[ -d "$scratch/inst" ] && "$bin/nimbo_testbed" kill "$scratch/inst" >/dev/null 2>&1; rm -rf "$scratch"' EXIT
export KC_STATE_DIR=$scratch/state
"$bin/kcsim" init --nodes 2 >/dev/null || exit 1
"$bin/kcsim" rg create web --nodelist node1,node2 >/dev/null || exit 1
inst=$scratch/inst
"$bin/nimbo_testbed" create "$inst" --db db --pairs 1 >/dev/null || exit 1
have_kcpcmk=1
[ -x "$bin/kcpcmk" ] || have_kcpcmk=0

failures=0
checked=0
# A row: exit code, the whole standard error ("" for none), the program and its arguments.
row() {
  local code=$1 want=$2 prog=$3
  shift 3
  if [ "$prog" = kcpcmk ] && [ $have_kcpcmk = 0 ]; then return; fi
  local err rc
  err=$("$bin/$prog" "$@" 2>&1 >/dev/null)
  rc=$?
  checked=$((checked + 1))
  if [ "$rc" != "$code" ] || [ "$err" != "$want" ]; then
    echo "FAILED: $prog $* exits $rc with \"$err\", not $code with \"$want\"" >&2
    failures=$((failures + 1))
  fi
}

for p in kcsim kcpcmk nimbo_testbed; do
  row 2 "$p: unknown verb \"frob\" ($p --help lists them)" $p frob
done
# Mistakes in options: the same words from every program.
row 2 'kcsim: status: unknown option --yaml' kcsim status --yaml
row 2 'kcpcmk: log: unknown option --yaml' kcpcmk log --yaml
row 2 'nimbo_testbed: info: unknown option --yaml' nimbo_testbed info "$inst" --yaml
row 2 'kcsim: log: unknown option -q' kcsim log -q
row 2 'nimbo_testbed: knob: unknown option -q' nimbo_testbed knob "$inst" -q
row 2 'kcsim: log: option -n needs a value' kcsim log -n
row 2 'kcpcmk: log: option --resource needs a value' kcpcmk log --resource
row 2 'nimbo_testbed: knob: option --count needs a value' nimbo_testbed knob "$inst" --count
row 2 'kcsim: status: option --json takes no value' kcsim status --json=yes
row 2 'kcpcmk: monitor: option --act takes no value' kcpcmk monitor --act=yes db
row 2 'nimbo_testbed: create: option --running takes no value' \
  nimbo_testbed create "$scratch/x" --db d --pairs 1 --running=yes
# A single-valued option given twice, in either form, is refused rather than "last wins".
row 2 'kcsim: init: --nodes given twice' kcsim init --nodes 2 --nodes=3 --force
row 2 'kcsim: log: -n given twice' kcsim log -n1 -n 2
row 2 'kcpcmk: log: --program given twice' kcpcmk log --program a --program=b
row 2 'nimbo_testbed: create: --pairs given twice' \
  nimbo_testbed create "$scratch/x" --db d --pairs 1 --pairs 2
row 2 'kcsim: rs create: property "Start_timeout" given twice' \
  kcsim rs create r --group g --type T -p Start_timeout=1 -p Start_timeout=2
# Words that do not belong.
row 2 'kcsim: log: unexpected argument "extra"' kcsim log extra
row 2 'kcpcmk: privname: unexpected argument "extra"' kcpcmk privname extra
row 2 'nimbo_testbed: info: unexpected argument "extra"' nimbo_testbed info "$inst" extra
row 2 'kcpcmk: group: needs a RESOURCE' kcpcmk group
row 2 'nimbo_testbed: info: needs a directory' nimbo_testbed info
# The forms users have: --opt=value, -nVALUE, and -- before words that look like options.
row 0 '' kcsim log -n0
row 0 '' kcsim log --lines=0 --level=ERR
row 0 '' kcsim status --json -- web
row 0 '' nimbo_testbed info -- "$inst"
row 0 '' nimbo_testbed knob "$inst" --count=1 status state Weird
row 0 '' nimbo_testbed knob "$inst" --clear
# An installation is replaced only when asked to (its processes would be ended).
row 2 "nimbo_testbed: create: an installation already exists in $inst (use --force to replace it)" \
  nimbo_testbed create "$inst" --db db --pairs 1
row 0 '' nimbo_testbed create "$inst" --db db --pairs 1 --force

# Output that cannot be written fails the program, whatever it was asked.
full() {  # the program and its arguments
  local prog=$1
  shift
  if [ "$prog" = kcpcmk ] && [ $have_kcpcmk = 0 ]; then return; fi
  local err rc
  err=$("$bin/$prog" "$@" 2>&1 >/dev/full)
  rc=$?
  checked=$((checked + 1))
  if [ "$rc" = 0 ] || ! grep -qx "$prog: cannot write the output: No space left on device" <<<"$err"; then
    echo "FAILED: $prog $* >/dev/full exits $rc with \"$err\"" >&2
    failures=$((failures + 1))
  fi
}
for p in kcsim kcpcmk nimbo_testbed; do
  full $p --version
  full $p --help
done
full kcsim status
full kcsim status --json
full kcsim pmf list --json
full kcsim help rs
full kcsim init --nodes 2 --force
full nimbo_testbed info "$inst"
full nimbo_testbed kill "$inst"
full nimbo_testbed create "$scratch/y" --db d --pairs 1
"$bin/nimbo_testbed" kill "$scratch/y" >/dev/null 2>&1

echo "$((checked - failures)) passed, $failures failed"
[ "$failures" = 0 ]
