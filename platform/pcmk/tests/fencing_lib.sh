# shellcheck shell=bash
# What the fencing stories share (sourced after lib.sh): a lab of STORY_NODES nodes (default 4, an
# even number) with fencing on; the database of DB_PER_HOST database nodes per lab node (default
# 1) in mirror pairs across neighbouring nodes (database node j*STORY_NODES+h-1 on nodeh, whose
# mirror is the one of the same j on the neighbour: with the defaults node 0 on node1, 1 on
# node2, 2 on node3, 3 on node4), laid out with one node supervisor per lab node, so that each
# database node runs inside the lab node of its host; its clone created stopped and probed, the
# database started whole from node1, then the clone started on every node. STORY_LAB_OPTIONS:
# more options of lab.sh up (--token ...). And the invariants every story asserts on the recorded
# nimbom runs and on the processes:
#   - never two whole-database runs (nimbom start, stop, clear) overlap;
#   - no STOP of the database succeeds on a node while a database node of that node runs;
#   - no database node starts on a node that went down (crashed or fenced) before Pacemaker
#     starts the database there again: no fault monitor's restart brings one back there.
# Times are UTC with milliseconds, as every log of the lab and the installation writes them.

DB=nimbodb
STORY_NODES=${STORY_NODES:-4}
DB_PER_HOST=${DB_PER_HOST:-1}
if ! [[ "$STORY_NODES" =~ ^[1-9][0-9]*$ ]] || [ $((STORY_NODES % 2)) -ne 0 ]; then
  echo "STORY_NODES: an even number of nodes, not '$STORY_NODES'" >&2
  exit 2
fi
if ! [[ "$DB_PER_HOST" =~ ^[1-9][0-9]*$ ]]; then
  echo "DB_PER_HOST: a number of database nodes, not '$DB_PER_HOST'" >&2
  exit 2
fi
ALL=$(seq -f 'node%g' 1 "$STORY_NODES" | tr '\n' ' ' | sed 's/ $//')
# Database node ids, and the lab node of each (by id).
DB_IDS=$(seq 0 $((STORY_NODES * DB_PER_HOST - 1)) | tr '\n' ' ')
db_host() { echo "node$(($1 % STORY_NODES + 1))"; }
# The database node ids of a lab node.
db_ids_of() {
  local h=${1#node} j
  for ((j = 0; j < DB_PER_HOST; j++)); do printf '%s ' $((j * STORY_NODES + h - 1)); done
}
# Waits that grow with the cluster: seconds for a four-node lab, scaled.
scaled() { echo $(($1 * (STORY_NODES > 4 ? STORY_NODES : 4) / 4)); }
DB_CLONE="<clone id=\"db-rg\"><meta_attributes id=\"db-rg-meta\">
<nvpair id=\"db-rg-max\" name=\"clone-max\" value=\"$STORY_NODES\"/></meta_attributes>
<primitive id=\"db\" class=\"ocf\" provider=\"kvrl\" type=\"nimbo\">
<instance_attributes id=\"db-ia\">
<nvpair id=\"db-root\" name=\"NIMBO_ROOT\" value=\"$KC_ROOT\"/>
<nvpair id=\"db-name\" name=\"DB_Name\" value=\"$DB\"/>
<nvpair id=\"db-confdir\" name=\"Confdir_list\" value=\"$KC_ROOT/conf/$DB\"/>
<nvpair id=\"db-pw\" name=\"DB_password_file\" value=\"$KC_ROOT/etc/nimbo.pw\"/>
</instance_attributes>
<operations><op id=\"db-start-op\" name=\"start\" interval=\"0\" timeout=\"60s\"/>
<op id=\"db-stop-op\" name=\"stop\" interval=\"0\" timeout=\"20s\"/>
<op id=\"db-monitor-op\" name=\"monitor\" interval=\"3s\" timeout=\"30s\"/></operations>
</primitive></clone>"

now() { date -u +%Y-%m-%dT%H:%M:%S.%3NZ; }
# Seconds from the first time to the second, one decimal.
seconds() {
  awk -v a="$(date -u -d "$1" +%s.%3N)" -v b="$(date -u -d "$2" +%s.%3N)" \
    'BEGIN { printf "%.1f", b - a }'
}
figure() { echo "FIGURE $1: $2 s"; }

db_state() { "$KC_ROOT/bin/nimbom" status --quiet "$DB" 2>/dev/null | awk '{ print $2 }'; }
db_state_is() { [ "$(db_state)" = "$1" ]; }
db_pid() { "$KC_BIN/nimbo_testbed" pid "$KC_ROOT" "$1" 2>/dev/null; }
# Nodes where the clone's instance is started, as node $1 sees the cluster, on one line.
db_started_on() {
  on "$1" crm_resource --resource db-rg --locate 2>/dev/null |
    awk '/is running on:/ { print $NF }' | sort -V | tr '\n' ' ' | sed 's/ $//'
}
db_started_on_is() { [ "$(db_started_on "$1")" = "$2" ]; }
# Every node's START of the clone completed (its result recorded: rc 0, not pending): crm_mon
# shows an instance Started while its START still runs.
starts_done() {
  local got
  got=$(on node1 cibadmin --query --scope status 2>/dev/null | xmllint --xpath \
    "count(//lrm_rsc_op[@operation_key='db_start_0'][@rc-code='0'][@op-status='0'])" - 2>/dev/null) ||
    return 1
  [ "${got%.*}" -ge "$STORY_NODES" ]
}
# Members of the cluster as node $1 sees it, and whether its partition has quorum.
members_are() {
  local out
  out=$(on "$1" crm_mon -1 --output-as=xml 2>/dev/null) || return 1
  [ "$(grep -o '<node name="node[0-9]*" id="[0-9]*" online="true"' <<<"$out" | cut -d'"' -f2 |
    sort -V | tr '\n' ' ' | sed 's/ $//')" = "$2" ]
}
# (has reads all of crm_mon's output: a larger cluster's is more than a pipe holds, and crm_mon
# would die of the broken pipe.)
has_quorum() { on "$1" crm_mon -1 --output-as=xml 2>/dev/null | has 'with_quorum="true"'; }
# The database is whole: every database node runs inside the lab node of its host.
db_whole() {
  db_state_is FaultTolerant || return 1
  local id pid
  for id in $DB_IDS; do
    pid=$(db_pid "$id") || return 1
    [ "$(readlink "/proc/$pid/ns/net")" = "$(cat "$KC_LAB_DIR/$(db_host "$id")/netns")" ] || return 1
  done
}
# Start time of a live process (not a zombie), which tells it from a later one of the same pid.
proc_start() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # shellcheck disable=SC2086
  set -- ${s##*) }
  [ "$1" != Z ] && echo "${20}"
}
# "pid:start time" of every process of a lab node, to tell later whether any of them survived.
node_processes() {
  local p start
  for p in $("$KC_LAB" pids "$1"); do
    # One that ended meanwhile is no process of the node any more.
    start=$(proc_start "$p") && echo "$p:$start"
  done
  return 0
}
# Those still alive five seconds later (a process that was exiting by itself may have left its
# namespaces already, and on a loaded machine take a while to end), with state and command line.
survivors() {
  local e p left=""
  for _ in $(seq 1 50); do
    left=""
    for e in $1; do
      p=${e%%:*}
      [ "$(proc_start "$p")" = "${e#*:}" ] || continue
      left+="$p $(sed 's/.*) \(.\).*/\1/' "/proc/$p/stat" 2>/dev/null)"
      left+=" $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null); "
    done
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  echo "$left"
}
# The first line of the lab's fence log for an action on a node since a time: "TIME BY WHAT".
fenced_since() {
  awk -F'\t' -v node="$1" -v since="$2" -v what="$3" \
    '$1 > since && $3 == node && $5 == what { print $1 "\t" $4; exit }' \
    "$KC_LAB_DIR/fence.log" 2>/dev/null
}
fence_logged() { [ -n "$(fenced_since "$@")" ]; }

# Waits as wait_for does, failing at once if the database goes down meanwhile.
db_up_until() {
  local what=$1 secs=$2 state
  shift 2
  for _ in $(seq 1 $((secs * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    state=$(db_state)
    case $state in
      Operational | FaultTolerant) ;;
      *) fail "the database is $state while waiting for: $what"; return 1 ;;
    esac
    sleep 0.2
  done
  fail "timed out after ${secs}s waiting for: $what"
  return 1
}

# Every node has probed the clone and found it not running.
probed_everywhere() {
  local n
  for n in $ALL; do recorded_rc_is "$n" db_monitor_0 7 || return 1; done
}

# The database nodes as nimbo_testbed create takes them (see the top).
db_layout() {
  local id mirror
  for id in $DB_IDS; do
    if [ $((id % STORY_NODES % 2)) -eq 0 ]; then mirror=$((id + 1)); else mirror=$((id - 1)); fi
    printf -- '--node %s=%s-priv,mirror=%s ' "$id" "$(db_host "$id")" "$mirror"
  done
}

story_up() {
  # shellcheck disable=SC2046
  "$KC_BIN/nimbo_testbed" create "$KC_ROOT" --db "$DB" $(db_layout) --host-supervisors >/dev/null
  export KC_LAB_NIMBO=$KC_ROOT
  # shellcheck disable=SC2086
  "$KC_LAB" up "$STORY_NODES" ${STORY_LAB_OPTIONS:-}
  # The clone first, stopped, so that its probes find nothing running (a database node running
  # without the clone's fault monitor is a failed instance to Pacemaker); then the database
  # started whole from node1, and the clone, whose starts find it running.
  local stopped='<nvpair id="db-rg-role" name="target-role" value="Stopped"/></meta_attributes>'
  on node1 cibadmin --create --scope resources --xml-text "${DB_CLONE/<\/meta_attributes>/$stopped}"
  wait_for "the probes of the clone" "$(scaled 60)" probed_everywhere || story_finish
  on node1 "$KC_ROOT/bin/nimbom" start "$DB" >/dev/null
  on node1 crm_resource --resource db-rg --meta --delete-parameter target-role >/dev/null
  wait_for "the database clone on every node" "$(scaled 90)" db_started_on_is node1 "$ALL" ||
    story_finish
  wait_for "the START of the clone on every node" "$(scaled 90)" starts_done || story_finish
  wait_for "the whole database" "$(scaled 30)" db_whole || story_finish
}

# The story's set-up, then a snapshot of the node the story is about (BEFORE: its processes)
# and of the others (OTHERS: their database node processes).
story_up_around() {
  story_up
  BEFORE=$(node_processes "$1")
  OTHERS=$(db_pids_but "$1")
}
# "ID:PID" of the database nodes of every node but $1.
db_pids_but() {
  local id
  for id in $DB_IDS; do
    [[ " $* " == *" $(db_host "$id") "* ]] || printf '%s:%s ' "$id" "$(db_pid "$id")"
  done
}
# None of the node's processes of the snapshot outlived what happened to it ($2 says what).
node_gone() {
  local left
  left=$(survivors "$BEFORE")
  [ -z "$left" ] || fail "processes of $1 outlived $2: $left"
  local id
  for id in $(db_ids_of "$1"); do
    db_pid "$id" >/dev/null && fail "database node $id of $1 runs after $2"
  done
  return 0
}
# The node is back: the database whole, its clone on every node (T_WHOLE: when); the others
# went on meanwhile with the same database node processes, the database never stopped on them.
back_whole() {
  local node=$1 since=$2 n
  db_up_until "$node back and the database whole" "$(scaled 90)" db_whole || story_finish
  # shellcheck disable=SC2034  # the stories' figures
  T_WHOLE=$(now)
  wait_for "the clone on every node again" "$(scaled 30)" db_started_on_is node1 "$ALL"
  [ "$OTHERS" = "$(db_pids_but "$node")" ] ||
    fail "database nodes of the other nodes were restarted: $OTHERS, now $(db_pids_but "$node")"
  for n in $ALL; do
    [ "$n" = "$node" ] || [ -z "$(db_stops_on "$n" "$since")" ] ||
      fail "the database was stopped on $n too"
  done
}

# When the lab's run began, in seconds: its first record that carries a year (the power log's
# first boot, else the first nimbom run), else the lab's clock now.
lab_run_began() {
  local first
  first=$({ cut -f1 "$KC_LAB_DIR/power.log"; cut -f1 "$KC_ROOT/var/log/nimbom.log"; } 2>/dev/null |
    grep -E '^[0-9]{4}-' | sort | head -n 1)
  date -u -d "${first:-now}" +%s
}

# Pacemaker's log lines of a node, with their time turned into the form of the other logs.
# Those lines carry no year: each takes the year that puts it nearest to the start of the run,
# so that a run across the turn of a year, or records read in another year, keep their order
# (29 February is tried in leap years only). One awk for all lines: the checks run often.
pcmk_log_times() {
  local began
  began=$(lab_run_began)
  { grep -E "$2" "$KC_LAB_DIR/$1/log/pacemaker.log" 2>/dev/null || true; } | cut -c1-19 |
    awk -v began="$began" -v year="$(date -u -d "@$began" +%Y)" '
      function leap(y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 }
      # Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
      function days(y, m, d,   era, yoe, doy, doe) {
        if (m <= 2) y--
        era = int(y / 400); yoe = y - era * 400
        doy = int((153 * (m > 2 ? m - 3 : m + 9) + 2) / 5) + d - 1
        doe = yoe * 365 + int(yoe / 4) - int(yoe / 100) + doy
        return era * 146097 + doe - 719468
      }
      {
        at = index("JanFebMarAprMayJunJulAugSepOctNovDec", substr($0, 1, 3))
        if (at == 0 || (at - 1) % 3 != 0) next
        m = (at + 2) / 3; d = substr($0, 5, 2) + 0; hms = substr($0, 8, 8)
        split(hms, t, ":")
        best = ""
        for (y = year - 1; y <= year + 1; y++) {
          if (m == 2 && d == 29 && !leap(y)) continue
          dist = days(y, m, d) * 86400 + t[1] * 3600 + t[2] * 60 + t[3] - began
          if (dist < 0) dist = -dist
          if (best == "" || dist < best_dist) { best = y; best_dist = dist }
        }
        if (best != "") printf "%04d-%02d-%02dT%s.%sZ\n", best, m, d, hms, substr($0, 17, 3)
      }'
}

# Whole-database runs: BEGIN, END ("running" while it runs, "lost" when its process ended
# without a record), HOST, ARGS. A run whose node was killed ends when the lab killed it.
whole_db_runs() {
  awk -F'\t' -v db="$DB" -v power="$KC_LAB_DIR/power.log" '
    BEGIN {
      while ((getline line < power) > 0) {
        split(line, f, "\t")
        if (f[3] == "off") { n = split(f[4], p, " "); for (i = 1; i <= n; i++) killed[p[i]] = f[1] }
      }
    }
    $5 != "start " db && $5 != "stop --yes " db && $5 !~ ("^clear .* " db "$") { next }
    $4 == "begin" { runs++; begun[runs] = $1; pid[runs] = $2; host[runs] = $3; args[runs] = $5
                    open[$2] = runs; next }
    $4 ~ /^exit / && ($2 in open) { ended[open[$2]] = $1; delete open[$2] }
    END {
      for (r = 1; r <= runs; r++) {
        if (r in ended) e = ended[r]
        else if (pid[r] in killed) e = killed[pid[r]]
        else e = system("kill -0 " pid[r] " 2>/dev/null") == 0 ? "running" : "lost"
        print begun[r] "\t" e "\t" host[r] "\t" args[r]
      }
    }' "$KC_ROOT/var/log/nimbom.log"
}

# Lives of the database nodes' processes: ID, HOST (a lab node), START, END ("running" while
# it runs, "lost" when it ended without a record).
db_node_lives() {
  local id host
  for id in $(awk '$1 == "node" { print $2 }' "$KC_ROOT/conf/$DB/def"); do
    host=$(awk -v id="$id" '$1 == "node" && $2 == id { sub(/-priv$/, "", $3); print $3 }' \
      "$KC_ROOT/conf/$DB/def")
    awk -v id="$id" -v host="$host" -v power="$KC_LAB_DIR/power.log" '
      BEGIN {
        while ((getline line < power) > 0) {
          split(line, f, "\t")
          if (f[3] == "off") { n = split(f[4], p, " "); for (i = 1; i <= n; i++) killed[p[i]] = f[1] }
        }
      }
      function emit(next_start) {
        if (start == "") return
        if (stop != "") e = stop
        else if (pid in killed) e = killed[pid]
        else if (next_start != "") e = next_start
        else e = system("kill -0 " pid " 2>/dev/null") == 0 ? "running" : "lost"
        print id "\t" host "\t" start "\t" e
      }
      $7 == "running," { emit($1); start = $1; pid = $9; stop = ""; next }
      $7 == "stopping" && stop == "" { stop = $1 }
      END { emit("") }' "$KC_ROOT/var/$DB/node-$id.log"
  done
}

# The invariants of every story; each violation fails the test with what was seen.
check_invariants() {
  local v
  v=$(whole_db_runs | sort | awk -F'\t' '
    { end = ($2 == "running" || $2 == "lost") ? "~" : $2 }
    NR > 1 && $1 < last_end { print "whole-database runs overlap: [" last "] and [" $0 "]" }
    end > last_end { last_end = end; last = $0 }')
  [ -z "$v" ] || fail "$v"
  local lives n t
  lives=$(db_node_lives)
  for n in $ALL; do
    for t in $(pcmk_log_times "$n" "Result of stop operation for db(:[0-9]+)? on $n: ok"); do
      v=$(awk -F'\t' -v n="$n" -v t="$t" '$2 == n && $3 < t && ($4 == "running" || $4 == "lost" || $4 > t) {
        print "STOP succeeded on " n " at " t " while database node " $1 " ran there (" $3 " to " $4 ")" }' \
        <<<"$lives")
      [ -z "$v" ] || fail "$v"
    done
  done
  local off start
  while IFS=$'\t' read -r off n _; do
    start=$(pcmk_log_times "$n" "Requesting local execution of start operation for db(:[0-9]+)? on $n" |
      awk -v off="$off" '$1 > off { print; exit }')
    v=$(awk -F'\t' -v n="$n" -v off="$off" -v start="$start" '$2 == n && $3 > off &&
      (start == "" || $3 < start) {
      print "database node " $1 " started on " n " at " $3 ", which went down at " off \
        " and was not given the database again " (start == "" ? "since" : "before " start) }' \
      <<<"$lives")
    [ -z "$v" ] || fail "$v"
  done < <(awk -F'\t' '$3 == "off" { print $1 "\t" $2 }' "$KC_LAB_DIR/power.log" 2>/dev/null)
}

# Times since $2 at which Pacemaker began a stop of the database on node $1.
db_stops_on() {
  pcmk_log_times "$1" "Requesting local execution of stop operation for db(:[0-9]+)? on $1" |
    awk -v since="$2" '$1 > since'
}

# Whole-database runs by a node since a time.
whole_db_runs_by() {
  whole_db_runs | awk -F'\t' -v host="$1" -v since="$2" '$3 == host && $1 > since'
}

# finish, with what the lab and the installation recorded when the story failed.
story_finish() {
  if [ "$KC_FAILED" -ne 0 ]; then
    local f
    for f in "$KC_LAB_DIR/fence.log" "$KC_LAB_DIR/power.log" "$KC_ROOT/var/log/nimbom.log"; do
      echo "--- $f" >&2
      cat "$f" >&2 2>/dev/null || true
    done
    echo "--- lives of the database nodes" >&2
    db_node_lives >&2
    local d
    for d in "$KC_LAB_DIR"/node*/; do
      [ -f "$d/log/pacemaker.log" ] || continue
      echo "--- ${d%/}/log/pacemaker.log: the controller's last notices" >&2
      { grep -E 'pacemaker-controld.*(notice|warning|error|crit)' "$d/log/pacemaker.log" || true; } |
        tail -n 30 >&2
    done
  fi
  finish
}
