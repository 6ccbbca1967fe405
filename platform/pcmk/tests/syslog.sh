#!/usr/bin/env bash
# The method programs' log lines under Pacemaker go to syslog(3) as resource agents' lines do
# (facility daemon, the program as ident, the line's priority) and stay in the node's own store,
# which the installed tree's `kcpcmk log` reads. On a one-node lab (two nodes configured), with a
# system log of its own for each run of the agent.
source "$(dirname "$0")/lib.sh"

one_node_lab
# The installed tree, staged: some of its directories are absolute (the OCF agents').
DESTDIR=$KC_TMP/stage cmake --install "$KC_BUILD" --component pacemaker >/dev/null
kcpcmk=$(find "$KC_TMP/stage" -path '*/pacemaker/bin/kcpcmk' | head -n 1)
[ -x "$kcpcmk" ] || { fail "the installed tree has no pacemaker/bin/kcpcmk"; finish; }

# Runs the command inside node1 in a mount namespace of its own whose /dev holds the devices the
# agent and Pacemaker's tools use and, as /dev/log, the socket of a system log that appends every
# datagram to the file $1.
with_syslog() {
  local file=$1
  shift
  on node1 unshare -m --propagation private bash -c '
    dev=$1 file=$2 sink=$3
    shift 3
    set -e
    mkdir -p "$dev/shm" "$dev/pts"
    for f in null zero full random urandom; do
      touch "$dev/$f"
      mount --bind "/dev/$f" "$dev/$f"
    done
    mount --rbind /dev/shm "$dev/shm"
    mount --rbind /dev/pts "$dev/pts"
    ln -sfn /proc/self/fd "$dev/fd"
    mount --rbind "$dev" /dev
    "$sink" /dev/log "$file" &
    for _ in $(seq 1 50); do [ -S /dev/log ] && break; sleep 0.1; done
    set +e
    "$@"
    rc=$?
    kill $! && wait $!
    exit $rc' _ "$KC_TMP/dev" "$file" "$KC_BIN/pcmk_syslog_sink" "$@"
}
agent() {  # extra OCF_RESKEY_ settings, then the action
  with_syslog "$KC_TMP/syslog" env OCF_ROOT=/usr/lib/ocf OCF_RESOURCE_INSTANCE=db \
    OCF_RESKEY_Confdir_list="$KC_ROOT/conf/db" OCF_RESKEY_NIMBO_ROOT="$KC_ROOT" \
    OCF_RESKEY_DB_Name=db "$@" /usr/lib/ocf/resource.d/kvrl/nimbo validate-all >/dev/null 2>&1
}
: >"$KC_TMP/syslog"

agent OCF_RESKEY_Debug_level=9 || fail "validate-all failed"
agent OCF_RESKEY_NIMBO_ROOT=opt/nimbo && fail "validate-all of a relative NIMBO_ROOT succeeded"

# <PRI> is facility daemon (3) times 8 plus the line's priority: 30 info, 27 error, 31 debug.
while IFS='|' read -r pri level text; do
  grep -E "^<$pri>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} nimbo_validate\[[0-9]+\]: \[nimbo,db,db\] $level: $text\$" \
    "$KC_TMP/syslog" >/dev/null || fail "no syslog line <$pri> nimbo_validate[PID]: [nimbo,db,db] $level: $text"
done <<'EOF'
30|INFO|Completed successfully\.
27|ERROR|NIMBO_ROOT is not an absolute path\.
31|DEBUG\(9\)|Getting Nodelist\.
EOF

# The store keeps the same lines, for the reader the installed tree carries.
pid=$(sed -n 's/^<30>.* nimbo_validate\[\([0-9]*\)\]: \[nimbo,db,db\] INFO: Completed successfully\.$/\1/p' \
  "$KC_TMP/syslog" | head -n 1)
on node1 "$kcpcmk" log | has "node1 nimbo_validate[$pid]: [nimbo,db,db] INFO: Completed successfully." ||
  fail "kcpcmk log lacks the line of nimbo_validate[$pid]"
[ "$(on node1 "$kcpcmk" log --raw --program nimbo_validate | grep -c -x "NIMBO_ROOT is not an absolute path.")" -eq 1 ] ||
  fail "kcpcmk log --raw --program nimbo_validate does not show the error once"
on node1 "$kcpcmk" --help | has "kcpcmk log" || fail "kcpcmk --help does not tell of log"
finish
