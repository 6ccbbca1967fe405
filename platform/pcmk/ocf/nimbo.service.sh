# What of the database runs on this node, asked of the database itself: `nimbom status --quiet
# --nodes` lists every database node with the interconnect host it runs on and its state, and
# every state but "stopped" counts as running.

# True when the NIMBO installation the resource names is on this node.
kc_software_installed() {
  [ -n "${OCF_RESKEY_NIMBO_ROOT:-}" ] && [ -x "$OCF_RESKEY_NIMBO_ROOT/bin/nimbom" ]
}

# Prints what runs and answers 0; answers 1 when nothing runs; prints why and answers 2 when the
# database cannot tell.
kc_service_runs() {
  if ! kc_host=$("$KC_HELPER" privname); then
    echo "the interconnect host name of $KC_NODE is unknown"
    return 2
  fi
  if ! kc_list=$("$OCF_RESKEY_NIMBO_ROOT/bin/nimbom" status --quiet --nodes \
      "${OCF_RESKEY_DB_Name:-}" 2>/dev/null) ||
     printf '%s\n' "$kc_list" | head -n 1 | grep -q 'Error:'; then
    echo "nimbom cannot list the nodes of database ${OCF_RESKEY_DB_Name:-}"
    return 2
  fi
  kc_ids=$(printf '%s\n' "$kc_list" | awk -v host="$kc_host" '
    NF >= 5 && tolower($2) == tolower(host) && tolower($5) != "stopped" {
      ids = ids (ids == "" ? "" : " ") $1
    }
    END { print ids }')
  [ -n "$kc_ids" ] || return 1
  case $kc_ids in
    *" "*) echo "NIMBO nodes $kc_ids run" ;;
    *) echo "NIMBO node $kc_ids runs" ;;
  esac
  return 0
}

# The database's state as it tells it (Operational, FaultTolerant, NonOperational, Stopped, ...);
# empty when it cannot tell.
kc_db_state() {
  "$OCF_RESKEY_NIMBO_ROOT/bin/nimbom" status --quiet "${OCF_RESKEY_DB_Name:-}" 2>/dev/null |
    awk 'NR == 1 && $1 != "Error:" { print $2 }'
}

# Prints why and answers 0 when the database is down and no node will start it by itself: no
# stopstate (the record of a whole-database stop, under which the fault monitors start it again)
# in the first configuration directory.
kc_down_for_good() {
  kc_dbs=$(kc_db_state)
  case $kc_dbs in
    NonOperational | Stopped) ;;
    *) return 1 ;;
  esac
  kc_confdir=${OCF_RESKEY_Confdir_list%%,*}
  [ -e "$kc_confdir/stopstate" ] && return 1
  echo "database ${OCF_RESKEY_DB_Name:-} is $kc_dbs and no node will start it (no stopstate): start it with nimbom start"
  return 0
}

# Prints what and answers 0 when a failed STOP was STOP refusing to stop this node's database
# nodes because they hold the last copy of their data: the database is Operational (not
# FaultTolerant) and they still run.
kc_stop_refused() {
  [ "$(kc_db_state)" = Operational ] || return 1
  kc_what=$(kc_service_runs) || return 1
  echo "$kc_what on $KC_NODE and the database is Operational"
}

# True once a refused STOP may stop this node's database nodes without losing data.
kc_stop_safe() {
  [ "$(kc_db_state)" = FaultTolerant ]
}
