#!/usr/bin/env bash
# A Pacemaker + Corosync cluster of 1 to 4 nodes on this machine, without systemd: each node is a
# network namespace whose daemons run under their own mount and UTS namespaces (own tmpfs on /run
# and /dev/shm, own /var/lib/pacemaker, /var/lib/corosync, /var/log/pacemaker, /etc/corosync and
# /var/lib/resource-agents, where ocft keeps its cases).
#
#   lab.sh up N             start nodes node1..nodeN and wait until every one is online
#   lab.sh down             kill every process of the lab's namespaces and remove them
#   lab.sh exec NODE CMD... run CMD inside NODE (its network, mounts and host name)
#   lab.sh pids NODE        pids of every process that runs inside NODE
#
# Environment:
#   KC_LAB_DIR   the lab's directory (default /tmp/kcpcmk-lab); several labs may run at once
#   KC_LAB_OCF   a directory whose agents each node sees as /usr/lib/ocf/resource.d/kvrl (inside
#                the node only: the host's /usr/lib/ocf/resource.d is left as it is)
#
# Addresses exist only inside the lab: a one-node cluster uses 127.0.0.1 of its namespace, a
# larger one 198.51.100.I/24 on a bridge that lives in a namespace of its own.
set -euo pipefail

LAB=${KC_LAB_DIR:-/tmp/kcpcmk-lab}
OCF_DIR=/usr/lib/ocf/resource.d
# Namespace and link names must be unique per lab and short (link names: 15 characters).
TAG=$(printf '%s' "$LAB" | cksum | cut -c1-6)
BRNS="kc${TAG}br"

die() { echo "lab.sh: $*" >&2; exit 1; }
ns_of() { echo "kc${TAG}n$1"; }
node_count() { cat "$LAB/nodes" 2>/dev/null || echo 0; }

node_init_pid() {
  local f="$LAB/node$1/init.pid"
  [ -s "$f" ] || return 1
  local pid
  pid=$(cat "$f")
  [ -d "/proc/$pid" ] || return 1
  echo "$pid"
}

# Every process whose network namespace is the node's.
node_pids() {
  local ns
  ns=$(ns_of "$1")
  [ -e "/run/netns/$ns" ] || return 0
  ip netns pids "$ns" 2>/dev/null || true
}

write_corosync_conf() {
  local n=$1 i addr
  {
    cat <<EOF
totem {
  version: 2
  cluster_name: kclab${TAG}
  transport: knet
  crypto_cipher: none
  crypto_hash: none
  token: 1000
}
logging {
  to_stderr: no
  to_syslog: no
  to_logfile: yes
  logfile: /var/log/pacemaker/corosync.log
}
quorum {
  provider: corosync_votequorum
}
nodelist {
EOF
    for i in $(seq 1 "$n"); do
      if [ "$n" -eq 1 ]; then addr=127.0.0.1; else addr=198.51.100.$i; fi
      printf '  node {\n    name: node%d\n    nodeid: %d\n    ring0_addr: %s\n  }\n' "$i" "$i" "$addr"
    done
    echo "}"
  } >"$LAB/corosync/corosync.conf"
}

# The starting CIB: no fencing in a lab, a short DC dead time so that a node comes up in seconds,
# and a cluster that keeps running resources when it loses quorum (nodes are stopped on purpose).
write_cib() {
  local dir=$1
  cat >"$dir/cib.xml" <<'EOF'
<cib validate-with="pacemaker-3.0" epoch="1" num_updates="0" admin_epoch="0">
  <configuration>
    <crm_config>
      <cluster_property_set id="cib-bootstrap-options">
        <nvpair id="cib-bootstrap-options-stonith-enabled" name="stonith-enabled" value="false"/>
        <nvpair id="cib-bootstrap-options-dc-deadtime" name="dc-deadtime" value="2s"/>
        <nvpair id="cib-bootstrap-options-no-quorum-policy" name="no-quorum-policy" value="ignore"/>
        <nvpair id="cib-bootstrap-options-recheck" name="cluster-recheck-interval" value="30s"/>
      </cluster_property_set>
    </crm_config>
    <nodes/>
    <resources/>
    <constraints/>
  </configuration>
  <status/>
</cib>
EOF
  chown hacluster:haclient "$dir/cib.xml"
  chmod 600 "$dir/cib.xml"
}

# Commands for a node's first process that give the node its own view of the OCF agents'
# directory: every provider of the host's, and KC_LAB_OCF as provider kvrl. The view is built in the
# node's directory and bound inside the node's mount namespace only, so nothing is made on the host.
ocf_view_commands() {
  local view="$1/ocf" e name
  echo "mkdir -p '$view/kvrl'"
  for e in "$OCF_DIR"/* "$OCF_DIR"/.[!.]*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    name=${e##*/}
    [ "$name" = kvrl ] && continue
    if [ -d "$e" ]; then
      echo "mkdir -p '$view/$name'; mount --rbind '$e' '$view/$name'"
    else
      echo "touch '$view/$name'; mount --bind '$e' '$view/$name'"
    fi
  done
  echo "mount --bind '$KC_LAB_OCF' '$view/kvrl'"
  echo "mount --rbind '$view' '$OCF_DIR'"
}

start_node() {
  local i=$1 n=$2 ns d
  ns=$(ns_of "$i")
  d="$LAB/node$i"
  mkdir -p "$d"/{pacemaker/cib,pacemaker/pengine,pacemaker/blackbox,pacemaker/cores,corosync,log}
  mkdir -p "$d/resource-agents"
  chown -R hacluster:haclient "$d/pacemaker" "$d/log"
  chmod 750 "$d/pacemaker/cib"
  write_cib "$d/pacemaker/cib"
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  if [ "$n" -gt 1 ]; then
    ip link add "kc${TAG}v$i" type veth peer name "kc${TAG}b$i"
    ip link set "kc${TAG}v$i" netns "$ns"
    ip link set "kc${TAG}b$i" netns "$BRNS"
    ip -n "$BRNS" link set "kc${TAG}b$i" master br0 up
    ip -n "$ns" link set "kc${TAG}v$i" name eth0
    ip -n "$ns" addr add "198.51.100.$i/24" dev eth0
    ip -n "$ns" link set eth0 up
  fi
  local ocf_view=""
  [ -n "${KC_LAB_OCF:-}" ] && ocf_view=$(ocf_view_commands "$d")
  mkdir -p /var/lib/corosync /var/log/pacemaker /var/lib/resource-agents
  # The node's first process sets up its mounts and host name, then runs the daemons; it stays
  # as the anchor that `exec` enters.
  setsid ip netns exec "$ns" unshare -m -u --propagation private bash -c "
    set -e
    mount -t tmpfs -o mode=755 tmpfs /run
    # The daemons' IPC lives in /dev/shm: the node's own, so that it ends with the node instead
    # of piling up on the host (a killed daemon leaves its buffers behind).
    mount -t tmpfs -o mode=1777,size=256m tmpfs /dev/shm
    mount --bind '$d/pacemaker' /var/lib/pacemaker
    mount --bind '$d/corosync' /var/lib/corosync
    mount --bind '$d/log' /var/log/pacemaker
    mount --bind '$LAB/corosync' /etc/corosync
    mount --bind '$d/resource-agents' /var/lib/resource-agents
    $ocf_view
    hostname node$i
    echo \$\$ >'$d/init.pid'
    corosync -f >>'$d/log/corosync.out' 2>&1 &
    for t in \$(seq 1 50); do corosync-cfgtool -s >/dev/null 2>&1 && break; sleep 0.1; done
    PCMK_logfile=/var/log/pacemaker/pacemaker.log pacemakerd -f >>'$d/log/pacemakerd.out' 2>&1 &
    wait
  " </dev/null >/dev/null 2>&1 &
}

wait_online() {
  local n=$1 i out
  for _ in $(seq 1 600); do
    out=$( (cmd_exec node1 crm_mon -1 --output-as=xml) 2>/dev/null) || true
    local ok=1
    for i in $(seq 1 "$n"); do
      grep -q "<node name=\"node$i\" id=\"$i\" online=\"true\"" <<<"$out" || ok=0
    done
    grep -q 'with_quorum="true"' <<<"$out" || ok=0
    [ "$ok" -eq 1 ] && return 0
    sleep 0.2
  done
  die "the cluster did not come up within 120 seconds (logs in $LAB/node*/log)"
}

cmd_up() {
  local n=${1:-}
  [[ "$n" =~ ^[1-4]$ ]] || die "usage: lab.sh up N (N from 1 to 4)"
  [ "$(node_count)" -eq 0 ] || die "a lab runs already in $LAB (lab.sh down first)"
  command -v pacemakerd >/dev/null || die "pacemaker is not installed"
  mkdir -p "$LAB/corosync"
  echo "$n" >"$LAB/nodes"
  write_corosync_conf "$n"
  if [ "$n" -gt 1 ]; then
    ip netns add "$BRNS"
    ip -n "$BRNS" link add br0 type bridge
    ip -n "$BRNS" link set br0 up
  fi
  local i
  for i in $(seq 1 "$n"); do start_node "$i" "$n"; done
  for i in $(seq 1 "$n"); do
    for _ in $(seq 1 100); do node_init_pid "$i" >/dev/null && break; sleep 0.05; done
    node_init_pid "$i" >/dev/null || die "node$i did not start"
  done
  wait_online "$n"
  # Private interconnect names as the simulated installation lays out its mirror pairs.
  for i in $(seq 1 "$n"); do
    (cmd_exec node1 crm_attribute --node "node$i" --lifetime forever \
      --name kc-private-hostname --update "node$i-priv") >/dev/null
  done
}

cmd_down() {
  local i ns pids
  for i in $(seq 1 4); do
    ns=$(ns_of "$i")
    [ -e "/run/netns/$ns" ] || continue
    local killed=""
    for _ in $(seq 1 50); do
      pids=$(node_pids "$i")
      [ -z "$pids" ] && break
      killed="$killed $pids"
      # shellcheck disable=SC2086
      kill -9 $pids 2>/dev/null || true
      sleep 0.1
    done
    # Gone means reaped, not only signalled.
    for _ in $(seq 1 100); do
      local left=0 p
      for p in $killed; do [ -e "/proc/$p" ] && left=1; done
      [ "$left" -eq 0 ] && break
      sleep 0.1
    done
    ip netns del "$ns" 2>/dev/null || true
  done
  if [ -e "/run/netns/$BRNS" ]; then ip netns del "$BRNS"; fi
  rm -rf "$LAB"
}

cmd_exec() {
  local node=${1:-}
  shift || true
  [[ "$node" =~ ^node([1-4])$ ]] || die "usage: lab.sh exec NODE CMD..."
  local pid
  pid=$(node_init_pid "${BASH_REMATCH[1]}") || die "$node does not run"
  [ $# -gt 0 ] || set -- bash
  exec nsenter -t "$pid" -n -m -u -- "$@"
}

case "${1:-}" in
  up) shift; cmd_up "$@" ;;
  down) cmd_down ;;
  exec) shift; cmd_exec "$@" ;;
  pids)
    [[ "${2:-}" =~ ^node([1-4])$ ]] || die "usage: lab.sh pids NODE"
    node_pids "${BASH_REMATCH[1]}"
    ;;
  *) die "usage: lab.sh up N | down | exec NODE CMD... | pids NODE" ;;
esac
