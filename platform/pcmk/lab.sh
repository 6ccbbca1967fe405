#!/usr/bin/env bash
# A Pacemaker + Corosync cluster of 1 to 32 nodes on this machine, without systemd: each node is a
# network namespace whose daemons run under their own mount and UTS namespaces (own tmpfs on /run
# and /dev/shm, own /var/lib/pacemaker, /var/lib/corosync, /var/log/pacemaker, /etc/corosync and
# /var/lib/resource-agents, where ocft keeps its cases). Fencing is on: the lab's fence agent
# (fence_kclab) can end every process of a node and boot it again.
#
#   lab.sh up N [--no-fencing] [--token MS] [--token-coefficient MS]
#                               start nodes node1..nodeN (N from 1 to 32) and wait until the
#                               cluster has settled: every node online with quorum, a DC that
#                               runs no transition, the fence device started;
#                               --no-fencing: stonith-enabled=false, no-quorum-policy=ignore;
#                               --token, --token-coefficient: Corosync's totem token and
#                               token_coefficient (default 2300 and 0: a crash is fenced after
#                               the same time, about 7 s, at every size; see docs/pacemaker.md)
#   lab.sh down                 kill every process of the lab's namespaces at once and remove them
#   lab.sh settle               wait until the cluster has settled, as `up` does (as node1 sees it)
#   lab.sh exec NODE CMD...     run CMD inside NODE (its network, mounts and host name)
#   lab.sh pids NODE            pids of every process that runs inside NODE
#   lab.sh kill NODE            a crash: SIGKILL to every process of NODE at once; it stays down
#   lab.sh start NODE           boot NODE that is down: a fresh /run, its daemons, its node
#                               supervisor; returns once it boots (it joins the cluster later)
#   lab.sh restart NODE         kill, then start: a reboot
#   lab.sh state NODE           "on" while a process of NODE runs, else "off"
#   lab.sh partition GROUP...   drop the cluster traffic between groups of nodes (each GROUP a
#                               comma-separated list; the nodes not named form one more group)
#   lab.sh heal                 let all cluster traffic through again
#
# Environment:
#   KC_LAB_DIR    the lab's directory (default /tmp/kcpcmk-lab); several labs may run at once
#   KC_LAB_TIMEOUT  seconds `up` waits for the cluster to settle (default 60 + 5 per node)
#   KC_LAB_OCF    a directory whose agents each node sees as /usr/lib/ocf/resource.d/kvrl (inside
#                 the node only: the host's /usr/lib/ocf/resource.d is left as it is)
#   KC_LAB_NIMBO  a simulated NIMBO installation laid out with --host-supervisors: every node
#                 runs the node supervisor of its host nodeN-priv from its boot on, so the
#                 database nodes of that host run inside the node and end with it
#   KC_LAB_SYSLOG a system log program (the build's pcmk_syslog_sink: SOCKET FILE): every node
#                 then has a /dev/log of its own, whose lines (Pacemaker's, the agents', the
#                 method programs') it appends to $KC_LAB_DIR/nodeN/log/syslog, which outlives
#                 the node's crashes and fences
#
# Addresses exist only inside the lab: a one-node cluster uses 127.0.0.1 of its namespace, a
# larger one 198.51.100.I/24 on a bridge that lives in a namespace of its own, where the
# partitions' nftables rules live too. kill, start and state work from inside a node as well
# (the fence agent uses them there): they find a node's processes through /proc, by the network
# namespace recorded in the lab's directory. start also needs the lab's own namespaces, which
# the fence agent enters through the lab's anchor process (host.pid).
set -euo pipefail

LAB=${KC_LAB_DIR:-/tmp/kcpcmk-lab}
OCF_DIR=/usr/lib/ocf/resource.d
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Namespace and link names must be unique per lab and short (link names: 15 characters).
TAG=$(printf '%s' "$LAB" | cksum | cut -c1-6)
BRNS="kc${TAG}br"
BOOT_PATH=/usr/sbin:/usr/bin:/sbin:/bin
MAX_NODES=32
# Seconds a power action waits for another one of the same node (a kill, a boot).
POWER_WAIT=120

die() { echo "lab.sh: $*" >&2; exit 1; }
ns_of() { echo "kc${TAG}n$1"; }
node_count() { cat "$LAB/nodes" 2>/dev/null || echo 0; }

# The number of a node name of this lab, or a usage error.
node_number() {
  if ! [[ "${1:-}" =~ ^node([1-9][0-9]?)$ ]] || [ "${BASH_REMATCH[1]}" -gt "$(node_count)" ]; then
    die "${1:-no node} is no node of the lab in $LAB"
  fi
  echo "${BASH_REMATCH[1]}"
}

node_init_pid() {
  local f="$LAB/node$1/init.pid"
  [ -s "$f" ] || return 1
  local pid
  pid=$(cat "$f")
  [ -d "/proc/$pid" ] || return 1
  echo "$pid"
}

# Every process whose network namespace is the node's, found through /proc (so also from
# inside another node, where /run/netns is not the host's).
node_pids() {
  local want
  want=$(cat "$LAB/node$1/netns" 2>/dev/null) || return 0
  local links=(/proc/[0-9]*/ns/net)
  # Processes that end meanwhile make stat fail; the others are still listed.
  { QUOTING_STYLE=literal stat -c '%N' "${links[@]}" 2>/dev/null || true; } |
    awk -v want="$want" '$3 == want { split($1, p, "/"); print p[3] }'
}

power_log() {
  printf '%s\t%s\t%s\t%s\n' "$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)" "$1" "$2" "$3" >>"$LAB/power.log"
}

write_corosync_conf() {
  local n=$1 token=$2 coefficient=$3 i addr
  # A link is declared dead after half the token without a ping, as by default; but pinged six
  # times as often as by default, so that a booted node's links are up (two pongs) after a
  # third of a second rather than after a second and more.
  local runtime=$((token + (n > 2 ? (n - 2) * coefficient : 0)))
  local ping_timeout=$((runtime / 2)) ping_interval=$((runtime / 12))
  {
    cat <<EOF
totem {
  version: 2
  cluster_name: kclab${TAG}
  transport: knet
  crypto_cipher: none
  crypto_hash: none
  token: $token
  token_coefficient: $coefficient
  interface {
    linknumber: 0
    knet_ping_interval: $ping_interval
    knet_ping_timeout: $ping_timeout
  }
}
logging {
  to_stderr: no
  to_syslog: no
  to_logfile: yes
  logfile: /var/log/pacemaker/corosync.log
  timestamp: hires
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

xml_escape() {
  local s=$1
  s=${s//&/&amp;}
  s=${s//</&lt;}
  s=${s//>/&gt;}
  s=${s//\"/&quot;}
  printf '%s' "$s"
}

# The starting CIB: a short DC dead time so that a node comes up in seconds. With fencing: the
# lab's fence device, and a partition without quorum keeps what runs and starts or stops
# nothing (freeze: see docs/pacemaker.md). Without: a cluster that keeps running resources when
# it loses quorum (nodes are stopped on purpose).
write_cib() {
  local dir=$1 fencing=$2 stonith=false quorum=ignore resources=""
  if [ "$fencing" = on ]; then
    stonith=true
    quorum=freeze
    resources="
    <primitive id=\"kclab-fence\" class=\"stonith\" type=\"fence_kclab\">
      <instance_attributes id=\"kclab-fence-ia\">
        <nvpair id=\"kclab-fence-lab-dir\" name=\"lab_dir\" value=\"$(xml_escape "$LAB")\"/>
      </instance_attributes>
      <operations>
        <op id=\"kclab-fence-monitor\" name=\"monitor\" interval=\"60s\" timeout=\"20s\"/>
      </operations>
    </primitive>"
  fi
  cat >"$dir/cib.xml" <<EOF
<cib validate-with="pacemaker-3.0" epoch="1" num_updates="0" admin_epoch="0">
  <configuration>
    <crm_config>
      <cluster_property_set id="cib-bootstrap-options">
        <nvpair id="cib-bootstrap-options-stonith-enabled" name="stonith-enabled" value="$stonith"/>
        <nvpair id="cib-bootstrap-options-stonith-timeout" name="stonith-timeout" value="30s"/>
        <nvpair id="cib-bootstrap-options-dc-deadtime" name="dc-deadtime" value="2s"/>
        <nvpair id="cib-bootstrap-options-no-quorum-policy" name="no-quorum-policy" value="$quorum"/>
        <nvpair id="cib-bootstrap-options-recheck" name="cluster-recheck-interval" value="30s"/>
      </cluster_property_set>
    </crm_config>
    <nodes/>
    <resources>$resources
    </resources>
    <constraints/>
  </configuration>
  <status/>
</cib>
EOF
  chown hacluster:haclient "$dir/cib.xml"
  chmod 600 "$dir/cib.xml"
}

# The node's network namespace, its link to the bridge and its address; and the node's
# directories with the starting CIB.
make_node() {
  local i=$1 n=$2 ns d
  ns=$(ns_of "$i")
  d="$LAB/node$i"
  mkdir -p "$d"/{pacemaker/cib,pacemaker/pengine,pacemaker/blackbox,pacemaker/cores,corosync,log}
  mkdir -p "$d/resource-agents"
  chown -R hacluster:haclient "$d/pacemaker" "$d/log"
  chmod 750 "$d/pacemaker/cib"
  write_cib "$d/pacemaker/cib" "$(cat "$LAB/fencing")"
  ip netns add "$ns"
  stat -L -c 'net:[%i]' "/run/netns/$ns" >"$d/netns"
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
}

# What a node runs from its boot on (lab.sh node-init NODE), inside its own mount and UTS
# namespaces. Its first process sets up the mounts and the host name, then runs the daemons; it
# stays as the anchor that `exec` enters. The lab's fence agent shows in /usr/sbin (where
# Pacemaker looks for fence agents), and KC_LAB_OCF as provider kvrl beside the host's providers,
# through overlays and mounts that exist only in the node's mount namespace: nothing is made on
# the host.
# A node's own system log: a /dev of the node's own (a tmpfs with the host's devices bound in),
# whose /dev/log is the socket of the lab's system log program, appending to the node's
# log/syslog in the lab's directory. Inside the node's mount namespace only.
node_system_log() {
  local d=$1 sink=$2 dev=$1/dev f
  [ -n "$sink" ] || return 0
  mkdir -p "$dev"
  mount -t tmpfs -o mode=755,size=1m kclab-dev "$dev"
  for f in null zero full random urandom tty ptmx; do
    [ -e "/dev/$f" ] || continue
    touch "$dev/$f"
    mount --bind "/dev/$f" "$dev/$f"
  done
  mkdir "$dev/pts" "$dev/shm"
  mount --rbind /dev/pts "$dev/pts"
  ln -s /proc/self/fd "$dev/fd"
  ln -s /proc/self/fd/0 "$dev/stdin"
  ln -s /proc/self/fd/1 "$dev/stdout"
  ln -s /proc/self/fd/2 "$dev/stderr"
  mount --move "$dev" /dev
  "$sink" /dev/log "$d/log/syslog" </dev/null >>"$d/log/syslog.out" 2>&1 &
  # Pacemaker's daemons log as hacluster.
  for _ in $(seq 1 50); do [ -S /dev/log ] && { chmod 666 /dev/log; return 0; }; sleep 0.05; done
  echo "lab.sh: the system log of $d did not start" >&2
}

node_init() {
  local i=$1 d=$LAB/node$1 ocf nimbo
  ocf=$(cat "$LAB/boot/ocf") nimbo=$(cat "$LAB/boot/nimbo")
  node_system_log "$d" "$(cat "$LAB/boot/syslog" 2>/dev/null || true)"
  mount -t tmpfs -o mode=755 tmpfs /run
  # The daemons' IPC lives in /dev/shm: the node's own, so that it ends with the node instead of
  # piling up on the host (a killed daemon leaves its buffers behind).
  mount -t tmpfs -o mode=1777,size=256m tmpfs /dev/shm
  mount --bind "$d/pacemaker" /var/lib/pacemaker
  mount --bind "$d/corosync" /var/lib/corosync
  mount --bind "$d/log" /var/log/pacemaker
  mount --bind "$LAB/corosync" /etc/corosync
  mount --bind "$d/resource-agents" /var/lib/resource-agents
  if [ -n "$ocf" ]; then
    mount -t overlay kclab-ocf -o "lowerdir=$LAB/ocf:$OCF_DIR" "$OCF_DIR"
    mount --bind "$ocf" "$OCF_DIR/kvrl"
  fi
  mount -t overlay kclab-sbin -o "lowerdir=$LAB/sbin:/usr/sbin" /usr/sbin
  hostname "node$i"
  echo $$ >"$d/init.pid"
  if [ -n "$nimbo" ]; then
    "$nimbo/lib/server/dru_nsup_srv" -L "node$i-priv" </dev/null \
      >>"$nimbo/var/log/nsup-node$i-priv.log" 2>&1 &
  fi
  corosync -f >>"$d/log/corosync.out" 2>&1 &
  for _ in $(seq 1 50); do corosync-cfgtool -s >/dev/null 2>&1 && break; sleep 0.1; done
  PCMK_logfile=/var/log/pacemaker/pacemaker.log pacemakerd -f >>"$d/log/pacemakerd.out" 2>&1 &
  wait
}

# Closes every descriptor above standard error that this shell holds: the node's processes must
# not inherit them. Above all the power lock of the node: a node whose daemons held it could
# never be killed or fenced again (each later power action would wait for it for ever).
close_inherited() {
  local fd
  for fd in "/proc/$BASHPID/fd"/*; do
    fd=${fd##*/}
    if ! [[ "$fd" =~ ^[0-9]+$ ]] || [ "$fd" -le 2 ]; then continue; fi
    { exec {fd}>&-; } 2>/dev/null || true
  done
}

boot_node() {
  local i=$1 tmp
  tmp=$(cat "$LAB/boot/tmpdir")
  mkdir -p /var/lib/corosync /var/log/pacemaker /var/lib/resource-agents
  rm -f "$LAB/node$i/init.pid"
  # The same clean environment whoever boots the node: the lab's user or the fence agent; and no
  # descriptor of whoever boots it.
  (close_inherited && cd / && exec setsid env -i PATH="$BOOT_PATH" TMPDIR="$tmp" KC_LAB_DIR="$LAB" \
    ip netns exec "$(ns_of "$i")" unshare -m -u --propagation private \
    bash "$LAB/bin/lab.sh" node-init "node$i") </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 400); do node_init_pid "$i" >/dev/null && return 0; sleep 0.05; done
  die "node$i did not boot"
}

# Seconds `up` waits for the cluster to settle.
settle_timeout() { echo "${KC_LAB_TIMEOUT:-$((60 + 5 * $1))}"; }

# Every node online in one partition with quorum, as node1 sees it.
wait_online() {
  local n=$1 secs out online
  secs=$(settle_timeout "$n")
  for _ in $(seq 1 $((secs * 5))); do
    out=$( (cmd_exec node1 crm_mon -1 --output-as=xml) 2>/dev/null) || true
    online=$(grep -c '<node name="node[0-9]*" id="[0-9]*" online="true"' <<<"$out" || true)
    if [ "$online" -eq "$n" ] && grep -q 'with_quorum="true"' <<<"$out"; then return 0; fi
    sleep 0.2
  done
  die "the cluster did not come up within ${secs} seconds (logs in $LAB/node*/log)"
}

# The state of every node's controller, as node1's asks them: "node1 S_IDLE node2 S_NOT_DC ...".
controller_states() {
  local i s out=""
  for i in $(seq 1 "$1"); do
    s=$( (cmd_exec node1 crmadmin --status "node$i" --output-as=xml) 2>/dev/null |
      sed -n 's/.*<crmd .*state="\([^"]*\)".*/\1/p' | head -1) || true
    out+="node$i ${s:-unknown} "
  done
  echo "${out% }"
}

# Settled: one DC, idle (no transition pending or running), every other controller not a DC and
# not electing or joining, three times in a row over a second; with fencing the fence device
# started.
wait_settled() {
  local n=$1 secs out states idle=0 dcs others w
  secs=$(settle_timeout "$n")
  local deadline=$((SECONDS + secs))
  while [ "$SECONDS" -lt "$deadline" ]; do
    states=$(controller_states "$n")
    dcs=0 others=0
    for w in $states; do
      case $w in
        S_IDLE) dcs=$((dcs + 1)) ;;
        S_NOT_DC) others=$((others + 1)) ;;
      esac
    done
    out=$( (cmd_exec node1 crm_mon -1 --output-as=xml) 2>/dev/null) || true
    if [ "$dcs" -eq 1 ] && [ "$others" -eq $((n - 1)) ] && { [ "$(cat "$LAB/fencing")" = off ] ||
        grep -q '<resource id="kclab-fence" [^>]*role="Started"' <<<"$out"; }; then
      idle=$((idle + 1))
      [ "$idle" -lt 3 ] || return 0
    else
      idle=0
    fi
    sleep 0.33
  done
  die "the cluster did not settle within ${secs} seconds (controllers: $states)"
}

host_anchor_pid() {
  local pid
  pid=$(cat "$LAB/host.pid" 2>/dev/null) || return 1
  [ "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" = "kclab-host infinity " ] || return 1
  echo "$pid"
}

usage_up="usage: lab.sh up N [--no-fencing] [--token MS] [--token-coefficient MS] (N from 1 to $MAX_NODES)"

cmd_up() {
  local n=${1:-} fencing=on token=2300 coefficient=0
  if ! [[ "$n" =~ ^[1-9][0-9]?$ ]] || [ "$n" -gt "$MAX_NODES" ]; then die "$usage_up"; fi
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --no-fencing) fencing=off ;;
      --token) token=${2:-}; shift ;;
      --token-coefficient) coefficient=${2:-}; shift ;;
      *) die "$usage_up" ;;
    esac
    shift
  done
  [[ "$token" =~ ^[1-9][0-9]{2,5}$ ]] || die "--token: milliseconds from 100 to 999999, not '$token'"
  [[ "$coefficient" =~ ^(0|[1-9][0-9]{0,4})$ ]] ||
    die "--token-coefficient: milliseconds from 0 to 99999, not '$coefficient'"
  [ "$(node_count)" -eq 0 ] || die "a lab runs already in $LAB (lab.sh down first)"
  command -v pacemakerd >/dev/null || die "pacemaker is not installed"
  if [ -n "${KC_LAB_NIMBO:-}" ]; then
    [ -d "$KC_LAB_NIMBO/var/nsup" ] ||
      die "$KC_LAB_NIMBO is no installation laid out with --host-supervisors"
  fi
  mkdir -p "$LAB/corosync" "$LAB/boot" "$LAB/bin" "$LAB/sbin" "$LAB/ocf/kvrl"
  echo "$n" >"$LAB/nodes"
  echo "$fencing" >"$LAB/fencing"
  printf '%s' "${KC_LAB_OCF:-}" >"$LAB/boot/ocf"
  printf '%s' "${KC_LAB_NIMBO:-}" >"$LAB/boot/nimbo"
  printf '%s' "${KC_LAB_SYSLOG:-}" >"$LAB/boot/syslog"
  printf '%s' "${TMPDIR:-/tmp}" >"$LAB/boot/tmpdir"
  # The lab runs its own copies, so a node booted by fencing runs what `up` ran.
  install -m 0755 "$HERE/lab.sh" "$LAB/bin/lab.sh"
  install -m 0755 "$HERE/fence_kclab" "$LAB/sbin/fence_kclab"
  # A process in the namespaces of whoever made the lab: the fence agent, which runs inside a
  # node, enters them through it to boot a node.
  (close_inherited && cd / && exec setsid bash -c 'exec -a kclab-host sleep infinity') \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$LAB/host.pid"
  write_corosync_conf "$n" "$token" "$coefficient"
  if [ "$n" -gt 1 ]; then
    ip netns add "$BRNS"
    ip -n "$BRNS" link add br0 type bridge
    ip -n "$BRNS" link set br0 up
  fi
  local i
  for i in $(seq 1 "$n"); do make_node "$i" "$n"; done
  for i in $(seq 1 "$n"); do boot_node "$i"; done
  wait_online "$n"
  # Private interconnect names as the simulated installation lays out its mirror pairs.
  for i in $(seq 1 "$n"); do
    (cmd_exec node1 crm_attribute --node "node$i" --lifetime forever \
      --name kc-private-hostname --update "node$i-priv") >/dev/null
  done
  wait_settled "$n"
}

# Sends SIGKILL to every process of the node until none is left; prints their pids.
kill_node() {
  local i=$1 pids all=""
  for _ in $(seq 1 200); do
    pids=$(node_pids "$i" | tr '\n' ' ')
    [ -z "${pids// /}" ] && break
    all="$all$pids"
    # shellcheck disable=SC2086
    kill -9 $pids 2>/dev/null || true
    sleep 0.05
  done
  [ -z "$(node_pids "$i")" ] || die "node$i keeps processes that do not end"
  # Off means dead: a process leaves its namespaces on its way out, before it is a zombie.
  local p state
  for p in $all; do
    for _ in $(seq 1 100); do
      state=$(sed 's/.*) \(.\).*/\1/' "/proc/$p/stat" 2>/dev/null) || break
      [ "$state" = Z ] && break
      sleep 0.05
    done
  done
  echo "$all" | tr ' ' '\n' | sort -un | tr '\n' ' ' | sed 's/^ *//; s/ *$//'
}

# One power action of a node at a time, from whichever side.
# A node's processes never hold the lock (boot_node closes it for them), so a wait that takes
# longer than any power action is a fault, reported as one.
with_power_lock() {
  local i=$1 lock
  shift
  exec {lock}>>"$LAB/node$i/power.lock"
  if ! flock -w "$POWER_WAIT" "$lock"; then
    exec {lock}>&-
    die "node$i: another power action holds its lock for more than ${POWER_WAIT}s: $(lock_holders "$i")"
  fi
  # A failure ends lab.sh (set -e), and the lock with it.
  "$@"
  exec {lock}>&-
}

# The processes that hold a node's power lock open, for the error above.
lock_holders() {
  local f=$LAB/node$1/power.lock link p out=""
  for link in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$link" 2>/dev/null)" = "$f" ] || continue
    p=${link#/proc/}
    p=${p%%/*}
    out+="$p ($(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)) "
  done
  echo "${out:-none}"
}

do_kill() {
  local killed
  killed=$(kill_node "$1")
  power_log "node$1" off "${killed:-nothing ran}"
}

do_start() {
  [ -z "$(node_pids "$1")" ] || die "node$1 runs already"
  boot_node "$1"
  power_log "node$1" on "init $(node_init_pid "$1")"
}

# A node's namespaces are made where the lab was made: from inside a node (the fence agent),
# `start` runs again in the namespaces of the lab's anchor.
cmd_start() {
  local i=$1 anchor
  if [ ! -e "/run/netns/$(ns_of "$i")" ]; then
    anchor=$(host_anchor_pid) || die "node$i cannot be booted: the lab's anchor is gone"
    exec nsenter -t "$anchor" -m -n -u -- env -i PATH="$BOOT_PATH" KC_LAB_DIR="$LAB" \
      "$LAB/bin/lab.sh" start "node$i"
  fi
  with_power_lock "$i" do_start "$i"
}

cmd_state() {
  if [ -n "$(node_pids "$1")" ]; then echo on; else echo off; fi
}

# Drops the cluster's traffic (Corosync's knet, UDP) between the bridge ports of different
# groups. The rules live in the bridge's namespace, so a node that is rebooted stays cut off.
cmd_partition() {
  local n
  n=$(node_count)
  [ "$n" -gt 1 ] || die "a lab of one node has nothing to partition"
  [ $# -gt 0 ] || die "usage: lab.sh partition GROUP... (GROUP: node1,node2,...)"
  declare -A group_of
  local g=0 arg node i rest=""
  for arg in "$@"; do
    g=$((g + 1))
    IFS=, read -ra members <<<"$arg"
    [ ${#members[@]} -gt 0 ] || die "an empty group"
    for node in "${members[@]}"; do
      i=$(node_number "$node")
      [ -z "${group_of[$i]:-}" ] || die "$node is in two groups"
      group_of[$i]=$g
    done
  done
  g=$((g + 1))
  for i in $(seq 1 "$n"); do
    [ -n "${group_of[$i]:-}" ] || { group_of[$i]=$g; rest=1; }
  done
  [ -n "$rest" ] || [ $# -gt 1 ] || die "one group only: nothing is cut off"
  local rules="" a b
  for a in $(seq 1 "$n"); do
    for b in $(seq 1 "$n"); do
      [ "${group_of[$a]}" = "${group_of[$b]}" ] && continue
      rules+="    iifname \"kc${TAG}b$a\" oifname \"kc${TAG}b$b\" meta l4proto udp drop
"
    done
  done
  cmd_heal
  ip netns exec "$BRNS" nft -f - <<EOF
table bridge kclab {
  chain forward {
    type filter hook forward priority 0; policy accept;
$rules  }
}
EOF
  power_log lab partition "$*"
}

cmd_heal() {
  if ip netns exec "$BRNS" nft list table bridge kclab >/dev/null 2>&1; then
    ip netns exec "$BRNS" nft delete table bridge kclab
    power_log lab heal ""
  fi
}

# Every node at once: SIGKILL to the processes of all the lab's node namespaces (those the
# count names and any other of this lab's), until none is left, then one wait until all are
# reaped.
cmd_down() {
  local ns pids anchor all=() killed=""
  # First the anchor, so that no fencing boots a node while the lab goes.
  if anchor=$(host_anchor_pid); then kill -9 "$anchor" 2>/dev/null || true; fi
  mapfile -t all < <(ip netns list 2>/dev/null | awk -v pre="kc${TAG}n" \
    'index($1, pre) == 1 && substr($1, length(pre) + 1) ~ /^[0-9]+$/ { print $1 }')
  if [ ${#all[@]} -gt 0 ]; then
    for _ in $(seq 1 100); do
      pids=""
      for ns in "${all[@]}"; do pids+=" $(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')"; done
      [ -z "${pids// /}" ] && break
      killed+=" $pids"
      # shellcheck disable=SC2086
      kill -9 $pids 2>/dev/null || true
      sleep 0.1
    done
    # Gone means reaped, not only signalled.
    local p left
    for _ in $(seq 1 200); do
      left=0
      for p in $killed; do [ -e "/proc/$p" ] && { left=1; break; }; done
      [ "$left" -eq 0 ] && break
      sleep 0.1
    done
    for ns in "${all[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  fi
  if [ -e "/run/netns/$BRNS" ]; then ip netns del "$BRNS"; fi
  rm -rf "$LAB"
}

cmd_exec() {
  local node=${1:-}
  shift || true
  [[ "$node" =~ ^node([1-9][0-9]?)$ ]] || die "usage: lab.sh exec NODE CMD..."
  local pid
  pid=$(node_init_pid "${BASH_REMATCH[1]}") || die "$node does not run"
  [ $# -gt 0 ] || set -- bash
  exec nsenter -t "$pid" -n -m -u -- "$@"
}

usage="usage: lab.sh up N [--no-fencing] [--token MS] [--token-coefficient MS] | down | settle | exec NODE CMD... | pids NODE | kill NODE |
       start NODE | restart NODE | state NODE | partition GROUP... | heal"
case "${1:-}" in
  up) shift; cmd_up "$@" ;;
  down) cmd_down ;;
  settle) [ "$(node_count)" -gt 0 ] || die "no lab runs in $LAB"; wait_settled "$(node_count)" ;;
  exec) shift; cmd_exec "$@" ;;
  pids) node_pids "$(node_number "${2:-}")" ;;
  kill) i=$(node_number "${2:-}"); with_power_lock "$i" do_kill "$i" ;;
  start) cmd_start "$(node_number "${2:-}")" ;;
  restart)
    i=$(node_number "${2:-}")
    with_power_lock "$i" do_kill "$i"
    cmd_start "$i"
    ;;
  state) cmd_state "$(node_number "${2:-}")" ;;
  partition) shift; cmd_partition "$@" ;;
  heal) [ "$(node_count)" -gt 1 ] || die "a lab of one node has no partitions"; cmd_heal ;;
  node-init) node_init "$(node_number "${2:-}")" ;;
  -h | --help | help) echo "$usage" ;;
  *) die "$usage" ;;
esac
