# Helpers shared by the demonstration stories (scripts/demo_story.sh on the simulated cluster,
# platform/pcmk/demo.sh on Pacemaker). Sourced; the story sets $inst (the NIMBO root of its
# simulated installation) and $tb (the nimbo_testbed program) before it uses the node helpers.

# Bold only where a terminal shows it; a log or a pipe gets plain text.
bold= plain=
if [ -t 1 ]; then
  bold=$(tput bold 2>/dev/null || true)
  plain=$(tput sgr0 2>/dev/null || true)
fi
say() { printf '%s>>> %s%s\n' "$bold" "$*" "$plain"; }
chapter() { printf '\n%s==== %s ====%s\n' "$bold" "$*" "$plain"; }

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$1 waited=0
  shift
  until "$@" >/dev/null 2>&1; do
    waited=$((waited + 1))
    [ "$waited" -le $((limit * 5)) ] || return 1
    sleep 0.2
  done
}
db_state() { "$inst/bin/nimbom" status --quiet nimbodb 2>/dev/null | awk '{ print $2 }'; }
db_state_is() { [ "$(db_state)" = "$1" ]; }
node_runs() { "$tb" pid "$inst" "$1" >/dev/null 2>&1; }
node_pid() { "$tb" pid "$inst" "$1" 2>/dev/null || echo 0; }
