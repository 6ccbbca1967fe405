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
