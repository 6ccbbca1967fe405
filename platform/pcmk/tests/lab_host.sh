#!/usr/bin/env bash
# The lab leaves nothing on the host: its nodes see the agents as provider kvrl while the host's
# /usr/lib/ocf/resource.d stays as it was, and after `down` no namespace, process or directory of
# the lab is left. Run in a mount namespace of its own whose /usr/lib/ocf/resource.d is an overlay
# of the host's that hides kvrl, so that it sees what this lab does even while other labs run. And
# `make demo-pacemaker` as another user than root says in one line that it needs root.
if [ -z "${KC_LAB_HOST_VIEW:-}" ]; then
  exec env KC_LAB_HOST_VIEW=1 unshare -m --propagation private "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"

ocf=/usr/lib/ocf/resource.d
mkdir "$KC_TMP/upper" "$KC_TMP/work"
mknod "$KC_TMP/upper/kvrl" c 0 0  # an overlay's whiteout: no kvrl in the view
mount -t overlay overlay -o "lowerdir=$ocf,upperdir=$KC_TMP/upper,workdir=$KC_TMP/work" "$ocf"
trap 'umount "$ocf"; kc_cleanup' EXIT
host_view() { ls -la --time-style=+%s.%N "$ocf"; }
tag=$(printf '%s' "$KC_LAB_DIR" | cksum | cut -c1-6)
lab_netns() { ip netns list | awk -v t="kc$tag" 'index($1, t) == 1 { print $1 }'; }
before=$(host_view)

"$KC_LAB" up 2
on node1 test -x "$ocf/kvrl/nimbo" || fail "node1 does not see the agents as provider kvrl"
on node2 test -x "$ocf/pacemaker/Dummy" || fail "node2 does not see the host's providers"
on node2 test -e "$ocf/heartbeat/.ocf-shellfuncs" || fail "node2 lacks the heartbeat provider's files"
[ "$(host_view)" = "$before" ] || fail "the lab changed the host's $ocf: $(host_view)"
[ -n "$(lab_netns)" ] || fail "no namespace of the lab found (tag $tag)"
pids=$("$KC_LAB" pids node1)
[ -n "$pids" ] || fail "no process of node1 found"

"$KC_LAB" down
[ "$(host_view)" = "$before" ] || fail "down left the host's $ocf changed: $(host_view)"
[ -z "$(lab_netns)" ] || fail "down left namespaces: $(lab_netns)"
[ ! -e "$KC_LAB_DIR" ] || fail "down left $KC_LAB_DIR"
for p in $pids; do [ -e "/proc/$p" ] && fail "down left process $p of node1"; done

# Not root: one line, before anything is built or started. The checkout may lie where only root
# may enter, so nobody runs a copy of the two files it starts, in a folder it can reach.
src=$KC_TMP/src
mkdir -p "$src/platform/pcmk"
cp "$KC_PCMK_SRC/../../Makefile" "$src/"
cp "$KC_PCMK_SRC/demo.sh" "$src/platform/pcmk/"
chmod -R a+rX "$src"
for cmd in "make --no-print-directory -C $src demo-pacemaker BUILD=$KC_BUILD" \
           "$src/platform/pcmk/demo.sh $KC_BUILD"; do
  rc=0
  # shellcheck disable=SC2086
  err=$(setpriv --reuid=65534 --regid=65534 --clear-groups $cmd 2>&1 >/dev/null) || rc=$?
  [ "$rc" -ne 0 ] || fail "$cmd as nobody succeeded"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] && has "needs root" <<<"$err" ||
    fail "$cmd as nobody did not say in one line that it needs root: $err"
done
finish
