#!/usr/bin/env bash
# The Pacemaker figures of one cluster size, for bench/pcmk_figures.sh: brings up the fencing
# stories' lab of STORY_NODES nodes (one database node per node, the clone on every node), and
# prints one "VALUE key number" line per figure:
#   settled       seconds from `lab.sh up` to a settled cluster
#   clone         seconds from the clone's start (the database running whole already, as the
#                 stories start it) until every node's START has completed
#   monitor, cibadmin   the agent's monitor and one `cibadmin --query --local` on node1 (ms,
#                 medians of pcmk_cib_bench --lab)
#   refresh, refresh_whole  what a fault monitor's refresh reads after a change, in the process:
#                 the lean copy, and the whole CIB as it was read before (ms, medians)
#   pss           memory per node (MB, PSS of every process of the node, the database node too)
#   cpu, cib_cpu  idle CPU per node over IDLE_SECONDS (cpu-seconds a minute), of all its
#                 processes and of its CIB manager (pacemaker-based) alone
#   cib           CIB size (kB)
#   crash_fence, crash_whole    node2 crashed: seconds to its fence, from the fence to the
#                 database whole (the last database node of node2 running again, by its own
#                 log: polling the whole database takes a second on 32 nodes)
#   stop_whole    a failed STOP on the last node: seconds from the fence to the database whole
#   token, consensus  the Corosync token and consensus in use (ms)
# With TIMELINE=FILE it writes the timeline of the crash there (see pcmk_figures.sh). Every step
# is checked as in the stories (faults_lib.sh); a failed check fails the run.
#
# usage: bench/pcmk_size_figures.sh BUILD_DIR (as root; STORY_NODES, STORY_LAB_OPTIONS as for
#        platform/pcmk/tests/size_story.sh)
source "$(dirname "$0")/../platform/pcmk/tests/lib.sh"
source "$(dirname "$0")/../platform/pcmk/tests/fencing_lib.sh"
source "$(dirname "$0")/../platform/pcmk/tests/faults_lib.sh"
IDLE_SECONDS=${IDLE_SECONDS:-30}
value() { echo "VALUE $1 $2"; }
# When the last database node of node $1 was running again after time $2, by their own logs.
back_since() {
  local id t last=""
  for id in $(db_ids_of "$1"); do
    t=$(awk -v since="$2" '$7 == "running," && $1 > since { print $1; exit }' \
      "$KC_ROOT/var/$DB/node-$id.log")
    [ -n "$t" ] || return 1
    [[ "$t" < "$last" ]] || last=$t
  done
  echo "$last"
}
# Clock ticks of every process of a node so far: all, and the CIB manager's.
node_ticks() {
  local p total=0 cib=0 s f
  for p in $("$KC_LAB" pids "$1"); do
    s=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    # shellcheck disable=SC2086
    set -- ${s##*) }
    f=$((${12} + ${13}))
    total=$((total + f))
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = pacemaker-based ] && cib=$((cib + f))
  done
  echo "$total $cib"
}

# 1. Up and settled; the clone started, the database whole.
# shellcheck disable=SC2046  # one word per option
"$KC_BIN/nimbo_testbed" create "$KC_ROOT" --db "$DB" $(db_layout) --host-supervisors >/dev/null
export KC_LAB_NIMBO=$KC_ROOT
t=$(now)
# shellcheck disable=SC2086
"$KC_LAB" up "$STORY_NODES" ${STORY_LAB_OPTIONS:-}
value settled "$(seconds "$t" "$(now)")"
stopped='<nvpair id="db-rg-role" name="target-role" value="Stopped"/></meta_attributes>'
on node1 cibadmin --create --scope resources --xml-text "${DB_CLONE/<\/meta_attributes>/$stopped}"
wait_for "the probes of the clone" "$(scaled 60)" probed_everywhere || story_finish
t=$(now)
on node1 "$KC_ROOT/bin/nimbom" start "$DB" >/dev/null
on node1 crm_resource --resource db-rg --meta --delete-parameter target-role >/dev/null
wait_for "the START of the clone on every node" "$(scaled 90)" starts_done || story_finish
value clone "$(seconds "$t" "$(now)")"
wait_for "the database clone on every node" "$(scaled 90)" db_started_on_is node1 "$ALL" ||
  story_finish
wait_for "the whole database" "$(scaled 30)" db_whole || story_finish
"$KC_LAB" settle
read -r token consensus < <(on node1 corosync-cmapctl -g runtime.config.totem.token 2>/dev/null |
  awk '{ t = $NF } END { printf "%s ", t }'
  on node1 corosync-cmapctl -g runtime.config.totem.consensus 2>/dev/null | awk '{ print $NF }')
value token "$token"
value consensus "$consensus"

# 2. Idle: memory, CPU, the CIB, the monitor.
sleep 5
hz=$(getconf CLK_TCK)
declare -A before
for n in $ALL; do before[$n]=$(node_ticks "$n"); done
sleep "$IDLE_SECONDS"
all=0 cib=0
for n in $ALL; do
  read -r a c <<<"$(node_ticks "$n")"
  read -r a0 c0 <<<"${before[$n]}"
  all=$((all + a - a0))
  cib=$((cib + c - c0))
done
awk -v t="$all" -v c="$cib" -v n="$STORY_NODES" -v hz="$hz" -v s="$IDLE_SECONDS" \
  'BEGIN { printf "VALUE cpu %.2f\nVALUE cib_cpu %.2f\n", t / hz / n * 60 / s, c / hz / n * 60 / s }'
pss=0
for n in $ALL; do
  for p in $("$KC_LAB" pids "$n"); do
    k=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null) || k=0
    pss=$((pss + ${k:-0}))
  done
done
awk -v k="$pss" -v n="$STORY_NODES" 'BEGIN { printf "VALUE pss %.0f\n", k / 1024 / n }'
value cib "$(on node1 cibadmin --query --local | wc -c | awk '{ printf "%.0f", $1 / 1024 }')"
bench=$("$KC_BIN/pcmk_cib_bench" --pairs 20 --lab "$KC_LAB") || { fail "pcmk_cib_bench failed"; story_finish; }
echo "$bench" >&2
awk '$1 == "agent" && $2 == "monitor," { print "VALUE monitor " $4; print "VALUE cibadmin " $6 }
  $1 == "CIB" && $2 == "refresh," { print "VALUE refresh " $4; print "VALUE refresh_whole " $6 }' \
  <<<"$bench"

# 3. A crash: to the fence, from the fence to the database whole.
before_fault node2
"$KC_LAB" kill node2
db_up_until "the peers to fence node2" 120 fence_logged node2 "$T0" off || story_finish
read -r t_fence _ <<<"$(fenced_since node2 "$T0" off)"
db_up_until "the database whole" "$(scaled 120)" db_whole || story_finish
t_whole=$(back_since node2 "$t_fence") || { fail "no database node of node2 ran again"; story_finish; }
value crash_fence "$(seconds "$T0" "$t_fence")"
value crash_whole "$(seconds "$t_fence" "$t_whole")"
t_crash=$T0
after_fault node2
if [ -n "${TIMELINE:-}" ]; then
  # The crash's timeline: TIME(s from the crash) NODE KIND TEXT, KIND one of power, fence,
  # member, op (an operation of the clone), nimbom.
  base=$(date -u -d "$t_crash" +%s.%3N)
  rel() { awk -v b="$base" -v t="$(date -u -d "$1" +%s.%3N)" 'BEGIN { printf "%.2f", t - b }'; }
  until=$(now)
  {
    awk -F'\t' -v a="$t_crash" -v b="$until" '$1 >= a && $1 <= b { print $1 "\t" $2 "\tpower\t" $3 }' \
      "$KC_LAB_DIR/power.log"
    awk -F'\t' -v a="$t_crash" -v b="$until" '$1 >= a && $1 <= b {
      print $1 "\t" $4 "\tfence\t" $2 " " $3 " " $5 }' "$KC_LAB_DIR/fence.log"
    # The commands the methods ran on the nodes, not the status queries.
    awk -F'\t' -v a="$t_crash" -v b="$until" '$1 >= a && $1 <= b && $4 ~ /^(begin|exit)/ &&
      $3 ~ /^node[0-9]+(-priv)?$/ && $5 !~ /^status/ {
      sub(/-priv$/, "", $3); print $1 "\t" $3 "\tnimbom\t" $4 " " $5 }' "$KC_ROOT/var/log/nimbom.log"
    for n in $ALL; do
      grep -E "(Requesting local execution of (start|stop) operation for db|Result of (start|stop) operation for db|Node node[0-9]+ state is now (lost|member))" \
        "$KC_LAB_DIR/$n/log/pacemaker.log" 2>/dev/null | while IFS= read -r line; do
        t=$(date -u -d "${line:0:19}" +%Y-%m-%dT%H:%M:%S.%3NZ 2>/dev/null) || continue
        [[ "$t" > "$t_crash" && "$t" < "$until" ]] || continue
        case $line in
          *"state is now"*) printf '%s\t%s\tmember\t%s\n' "$t" "$n" \
            "$(grep -oE 'node[0-9]+ state is now (lost|member)' <<<"$line")" ;;
          *Requesting*) printf '%s\t%s\top\t%s\n' "$t" "$n" \
            "$(grep -oE '(start|stop) operation' <<<"$line") begins" ;;
          *) printf '%s\t%s\top\t%s\n' "$t" "$n" "$(grep -oE '(start|stop) operation.*' <<<"$line" |
            sed 's/ for db[^ ]* on node[0-9]*//')" ;;
        esac
      done
    done
  } | sort | while IFS=$'\t' read -r t n kind text; do
    printf '%s\t%s\t%s\t%s\n' "$(rel "$t")" "${n#node}" "$kind" "$text"
  done >"$TIMELINE"
fi

# 4. A failed STOP on the last node: from its fence to the database whole.
last=node$STORY_NODES
before_fault "$last"
for id in $(db_ids_of "$last"); do
  "$KC_BIN/nimbo_testbed" knob "$KC_ROOT" --count 1 "stopnode:$id" exit 3
done
on node1 crm_attribute --node "$last" --name standby --update on --lifetime reboot
db_up_until "the peers to fence $last" 120 fence_logged "$last" "$T0" off || story_finish
read -r t_fence _ <<<"$(fenced_since "$last" "$T0" off)"
db_up_until "the database whole" "$(scaled 120)" db_whole || story_finish
t_whole=$(back_since "$last" "$t_fence") || { fail "no database node of $last ran again"; story_finish; }
value stop_whole "$(seconds "$t_fence" "$t_whole")"
after_fault "$last"
story_finish
