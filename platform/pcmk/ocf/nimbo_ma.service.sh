# What of the management agent runs on this node: a process "ma" of the installation started with
# this node's configuration file, as the start looks for an agent started outside the cluster, in
# this node's network namespace (where the agent listens; on a lab host the nodes share the
# process table).

# True when the NIMBO installation the resource names is on this node.
kc_software_installed() {
  [ -n "${OCF_RESKEY_NIMBO_ROOT:-}" ] && [ -x "$OCF_RESKEY_NIMBO_ROOT/bin/ma" ]
}

# Prints what runs and answers 0; answers 1 when nothing runs.
kc_service_runs() {
  kc_pids=""
  kc_net=$(readlink "/proc/$$/ns/net")
  for kc_proc in /proc/[0-9]*; do
    read -r kc_comm 2>/dev/null <"$kc_proc/comm" || continue
    [ "$kc_comm" = ma ] || continue
    [ "$(readlink "$kc_proc/ns/net" 2>/dev/null)" = "$kc_net" ] || continue
    kc_args=$(tr '\0' '\n' 2>/dev/null <"$kc_proc/cmdline") || continue
    kc_exe=$(printf '%s\n' "$kc_args" | sed -n 1p)
    kc_cfg=$(printf '%s\n' "$kc_args" | sed -n 2p)
    case $kc_exe in
      "$OCF_RESKEY_NIMBO_ROOT"/*) ;;
      *) continue ;;
    esac
    [ "$kc_cfg" = "${OCF_RESKEY_NIMBO_MA_CFG:-}" ] && kc_pids="$kc_pids ${kc_proc#/proc/}"
  done
  [ -n "$kc_pids" ] || return 1
  echo "the management agent (pid$kc_pids) runs"
  return 0
}

# A management agent is the node's own: there is nothing it holds alone, nothing that waits for
# another node's start.
kc_down_for_good() { return 1; }
kc_stop_refused() { return 1; }
kc_stop_safe() { return 1; }
