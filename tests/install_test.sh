#!/usr/bin/env bash
# `cmake --install BUILD --prefix DIR` and `DESTDIR=DIR cmake --install BUILD` write nothing
# outside DIR. As root both run in a mount namespace of their own in which every file system is
# read-only but the scratch folder (and the install manifest cmake keeps in the build tree), so
# that any write elsewhere, the configured prefix and the system's /usr included, fails the
# install. Either install must then hold the programs, the agents and the manual pages.
#
# usage: tests/install_test.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

if [ -z "${KC_INSTALL_SCRATCH:-}" ]; then
  scratch=$(mktemp -d "$build/install-test.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  rc=0
  if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    KC_INSTALL_SCRATCH=$scratch KC_INSTALL_READONLY=1 unshare -m --propagation private "$0" "$@" || rc=$?
  else
    echo "not root: the installs run without a read-only system around them"
    KC_INSTALL_SCRATCH=$scratch "$0" "$@" || rc=$?
  fi
  exit "$rc"
fi
scratch=$KC_INSTALL_SCRATCH

if [ -n "${KC_INSTALL_READONLY:-}" ]; then
  manifest=$build/install_manifest.txt
  [ -e "$manifest" ] || : >"$manifest"
  mount --bind "$scratch" "$scratch"
  mount --bind "$manifest" "$manifest"
  while read -r mp; do
    case "$mp" in
      /proc | /proc/* | /sys | /sys/* | /dev | /dev/* | "$scratch" | "$manifest") continue ;;
    esac
    mount -o remount,bind,ro "$mp" 2>/dev/null || true
  done < <(awk '{ print $5 }' /proc/self/mountinfo | sort -u)
  for probe in "$build/.kc-install-probe" /usr/.kc-install-probe; do
    if (: >"$probe") 2>/dev/null; then
      rm -f "$probe"
      fail "$(dirname "$probe") could not be made read-only for the test"
    fi
  done
fi

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
# What either install must hold, relative to its root.
expected=(nimbo/bin/nimbo_svc_start nimbo_ma/bin/nimbo_ma_probe nimbo/etc/nimbo.rt bin/kcsim
          bin/nimbo_testbed lib/kcnimbo/kcpmfd)
[ ! -x "$build/bin/kcpcmk" ] || expected+=(lib/ocf/resource.d/kvrl/nimbo pacemaker/bin/kcpcmk)
grep -q '^HELP2MAN_EXECUTABLE:FILEPATH=/' "$build/CMakeCache.txt" && expected+=(share/man/man1/kcsim.1.gz)
grep -q '^KC_SYSTEM_DIRS:BOOL=ON' "$build/CMakeCache.txt" &&
  fail "this build installs into the system's places (KC_SYSTEM_DIRS=ON): the test needs the default"

check_holds() {  # ROOT LABEL
  local f
  for f in "${expected[@]}"; do
    [ -e "$1/$f" ] || fail "$2: $f is missing under $1"
  done
}

if cmake --install "$build" --prefix "$scratch/prefix" >"$scratch/prefix.log" 2>&1; then
  check_holds "$scratch/prefix" "--prefix"
else
  fail "cmake --install --prefix $scratch/prefix: $(tail -5 "$scratch/prefix.log")"
fi
if DESTDIR=$scratch/stage cmake --install "$build" >"$scratch/stage.log" 2>&1; then
  check_holds "$scratch/stage$prefix" "DESTDIR"
  others=$(cd "$scratch/stage" && find . -mindepth 1 -maxdepth 1 -printf '%P\n')
  [ "$others" = "$(printf '%s' "${prefix#/}" | cut -d/ -f1)" ] ||
    fail "DESTDIR: the stage holds more than the prefix: $others"
else
  fail "DESTDIR=$scratch/stage cmake --install: $(tail -5 "$scratch/stage.log")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "both installs stayed inside their folders"
