#!/usr/bin/env bash
# The bash completion of kcsim (platform/kcsim/kcsim.bash-completion) against the built kcsim and
# a scratch cluster: what it offers for a table of command lines.
#
# usage: tests/completion_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
scratch=$(mktemp -d /tmp/kccompletion.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export PATH=$build/bin:$PATH KC_STATE_DIR=$scratch/state
kcsim init --nodes 2 >/dev/null || exit 1
kcsim rg create web-rg --nodelist node1,node2 >/dev/null || exit 1
mkdir -p "$scratch/T"
printf 'method START start\nproperty Port int 5\nproperty Path string\n' >"$scratch/T/T.rt"
kcsim rt register T --basedir "$scratch/T" --file "$scratch/T/T.rt" >/dev/null || exit 1
kcsim rs create web --group web-rg --type T --no-validate -x Port=8 >/dev/null || exit 1

# shellcheck source=/dev/null
source "$src/platform/kcsim/kcsim.bash-completion"
failures=0
offers() {  # expected words (one string), then the words of the command line, the last the cursor's
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _kcsim
  local got="${COMPREPLY[*]}"
  if [ "$got" != "$want" ]; then
    echo "FAILED: [$*] offers \"$got\", not \"$want\"" >&2
    failures=$((failures + 1))
  fi
}
offers "state status" kcsim st
offers "create delete offline online" kcsim rg ""
offers "web-rg" kcsim rg online w
offers "--node" kcsim rg online web-rg --n
offers "node1 node2" kcsim log --node ""
offers "--json" kcsim status --j
offers "web-rg web" kcsim status ""
offers "delete disable" kcsim rs d
offers "list" kcsim pmf ""
offers "node1 node2" kcsim state rg web-rg ""
offers "DEBUG" kcsim log --level DE
offers "START STOP" kcsim run ST
offers "--version" kcsim --v
offers "health help" kcsim he
offers "clear create" kcsim rs c
offers "web-rg web" kcsim health ""
offers "Online Online_Faulted" kcsim state rg web-rg node1 Onl
offers "Pending_Online Pending_Offline" kcsim state rg web-rg node1 P
offers "Start_Failed Stop_Failed Starting Stopping" kcsim state rs web node1 St
offers "Start_timeout= Stop_timeout=" kcsim rs set web -p St
offers "Port= Probe_timeout=" kcsim rs set web -x P
offers "Retry_count= Retry_interval=" kcsim rs create x --group web-rg -p Re
[ "$failures" -eq 0 ]
