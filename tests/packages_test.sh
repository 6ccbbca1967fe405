#!/usr/bin/env bash
# Makes the Debian packages as `make package` does (a build of its own in WORK_DIR, without tests,
# for the default prefix), checks what each one holds and depends on, installs them into a scratch
# root (dpkg --root as root, otherwise an extracted tree), runs the installed programs from there
# (their --version, and a database group online and offline under the installed kcsim), and, with
# dpkg, purges them again and finds nothing left.
#
# usage: tests/packages_test.sh SOURCE_DIR WORK_DIR [JOBS]
set -uo pipefail

src=$(cd "$1" && pwd)
work=$2
jobs=${3:-4}
mkdir -p "$work"
work=$(cd "$work" && pwd)
version=$(sed -n 's/^project(kcnimbo VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
prefix=/opt/KVRLkcnimbo

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAILED: $*" >&2
  exit 1
}

# The build is kept between runs; the packages and the root are made anew.
build=$work/build
cmake -S "$src" -B "$build" -G Ninja -DBUILD_TESTING=OFF -DKC_SYSTEM_DIRS=ON >"$work/configure.log" 2>&1 ||
  die "configure failed: $(tail -20 "$work/configure.log")"
cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1 || die "build failed: $(tail -40 "$work/build.log")"
grep -q '^GTEST_INCLUDE_DIR\|^GTest_DIR:' "$build/CMakeCache.txt" &&
  fail "a build without tests looked for GoogleTest"
rm -rf "$build/packages"
(cd "$build" && cpack) >"$work/cpack.log" 2>&1 || die "cpack failed: $(tail -40 "$work/cpack.log")"

debs=("$build"/packages/*.deb)
names=$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done | sort | tr '\n' ' ')
[ "$names" = "kcnimbo kcnimbo-pacemaker kcnimbo-sim " ] || fail "packages made: $names"
deb_of() { echo "$build/packages/$1_${version}_$(dpkg --print-architecture).deb"; }

# What Debian asks of every package (/usr/share/doc/PACKAGE/copyright and changelog.gz) with the
# README, and the lintian override of those with files in /opt.
docs() {
  local extra=""
  [ "$1" = kcnimbo-sim ] || extra="|usr/share/lintian/overrides/$1\$"
  echo "usr/share/doc/$1/(copyright|changelog\.gz|README\.md|README\.testbed\.md|pacemaker\.md)\$$extra"
}
for pkg in kcnimbo kcnimbo-pacemaker kcnimbo-sim; do
  listing=$(dpkg-deb -c "$(deb_of $pkg)" | awk '{ print $6 }')
  for f in copyright changelog.gz README.md; do
    grep -qx "\./usr/share/doc/$pkg/$f" <<<"$listing" || fail "$pkg lacks /usr/share/doc/$pkg/$f"
  done
done

# What each package holds: every file below its places, the ones named here among them.
holds() {  # package, allowed path prefixes (|-separated), files that must be there...
  local pkg=$1 allowed=$2 listing
  shift 2
  listing=$(dpkg-deb -c "$(deb_of "$pkg")" | awk '$1 !~ /^d/ { print $6 }')
  local stray
  stray=$(grep -vE "^\./($allowed)" <<<"$listing")
  [ -z "$stray" ] || fail "$pkg holds files outside its places: $stray"
  for f in "$@"; do grep -qx "\./$f" <<<"$listing" || fail "$pkg lacks $f"; done
  if grep -E '_test$|/test_|test_method|ma_test_sleeper' <<<"$listing"; then
    fail "$pkg holds test programs"
  fi
}
ds_files=()
for svc in nimbo nimbo_ma; do
  for m in svc_start svc_stop validate update monitor_start monitor_stop monitor_check probe; do
    ds_files+=("${prefix#/}/$svc/bin/${svc}_$m")
  done
  ds_files+=("${prefix#/}/$svc/bin/kcpmfd" "${prefix#/}/$svc/etc/$svc.rt"
             "${prefix#/}/$svc/lib/locale/de/LC_MESSAGES/KVRL_KC_NIMBO.mo")
done
holds kcnimbo "${prefix#/}/(nimbo|nimbo_ma)/|$(docs kcnimbo)" "${ds_files[@]}"
holds kcnimbo-pacemaker \
  "usr/lib/ocf/resource.d/kvrl/|${prefix#/}/pacemaker/bin/|${prefix#/}/(nimbo|nimbo_ma|pacemaker)/lib/kcpcmk(_cluster)?\.so$|$(docs kcnimbo-pacemaker)" \
  usr/lib/ocf/resource.d/kvrl/nimbo usr/lib/ocf/resource.d/kvrl/nimbo_ma \
  "${prefix#/}/pacemaker/bin/kcpcmk" usr/share/doc/kcnimbo-pacemaker/pacemaker.md \
  "${prefix#/}/nimbo/lib/kcpcmk.so" "${prefix#/}/nimbo_ma/lib/kcpcmk_cluster.so" \
  "${prefix#/}/pacemaker/lib/kcpcmk_cluster.so"
holds kcnimbo-sim "usr/bin/|usr/lib/kcnimbo/|usr/share/man/man1/|usr/share/bash-completion/completions/|$(docs kcnimbo-sim)" \
  usr/bin/kcsim usr/bin/nimbo_testbed usr/lib/kcnimbo/kcsim usr/lib/kcnimbo/kcpmfd \
  usr/lib/kcnimbo/nimbo_testbed usr/lib/kcnimbo/nimbom usr/lib/kcnimbo/dru_nsup_srv \
  usr/lib/kcnimbo/ma usr/lib/kcnimbo/ma_status usr/share/man/man1/kcsim.1.gz \
  usr/share/man/man1/nimbo_testbed.1.gz usr/share/bash-completion/completions/kcsim \
  usr/share/doc/kcnimbo-sim/README.testbed.md
# kcpcmk is on no PATH: no manual page of it.
dpkg-deb -c "$(deb_of kcnimbo-pacemaker)" | grep -q 'man1/kcpcmk' && fail "kcnimbo-pacemaker holds kcpcmk.1"
# Each package owns only directories of its own: /opt is the system's.
for d in "${debs[@]}"; do
  dpkg-deb -c "$d" | awk '{ print $6 }' | grep -qx '\./opt/' && fail "$(basename "$d") lists /opt"
done
[ -z "$(dpkg-deb -c "$(deb_of kcnimbo-sim)" | awk '{ print $6 }' | grep '^\./opt')" ] ||
  fail "kcnimbo-sim lists directories in /opt"

# What they depend on is there to be had: the set itself or packages this machine has.
for d in "${debs[@]}"; do
  IFS=',' read -ra deps <<<"$(dpkg-deb -f "$d" Depends)"
  for dep in "${deps[@]}"; do
    dep=$(sed 's/^ *//; s/ *$//' <<<"$dep")
    name=${dep%% *}
    constraint=$(sed -n 's/^[^ ]* (\(.*\))$/\1/p' <<<"$dep")
    if [[ " $names" == *" $name "* ]]; then
      have=$version
    else
      have=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null) || { fail "$(basename "$d"): $name is no package here"; continue; }
    fi
    # dpkg compares with the relations of the control file itself (>=, =, <<, ...).
    if [ -n "$constraint" ]; then
      dpkg --compare-versions "$have" "${constraint%% *}" "${constraint#* }" ||
        fail "$(basename "$d"): $name $have does not meet ($constraint)"
    fi
  done
done
[ "$(dpkg-deb -f "$(deb_of kcnimbo-pacemaker)" Depends | grep -c "kcnimbo (= $version)")" = 1 ] ||
  fail "the agents' package does not depend on the data services of its version"

root=$work/root
scratch=$work/scratch
rm -rf "$root" "$scratch"
mkdir -p "$scratch"
chmod 0755 "$work" "$scratch"
with_dpkg=0
if [ "$(id -u)" -eq 0 ]; then
  with_dpkg=1
  # /opt is there on every Debian system (the packages do not own it).
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/opt"
  touch "$root/var/lib/dpkg/status"
  # The scratch root has none of the libraries they need; this machine's are used.
  dpkg --root="$root" --force-depends --log=/dev/null -i "${debs[@]}" >"$work/dpkg.log" 2>&1 ||
    die "dpkg --root -i failed: $(cat "$work/dpkg.log")"
else
  for d in "${debs[@]}"; do dpkg-deb -x "$d" "$root" || die "dpkg-deb -x $d failed"; done
fi

cleanup() {
  KC_STATE_DIR=$scratch/cluster "$root/usr/bin/kcsim" down >/dev/null 2>&1
  [ -d "$scratch/inst" ] && "$root/usr/bin/nimbo_testbed" kill "$scratch/inst" >/dev/null 2>&1
}
trap cleanup EXIT

for p in usr/bin/kcsim usr/bin/nimbo_testbed "${prefix#/}/pacemaker/bin/kcpcmk"; do
  name=$(basename "$p")
  got=$("$root/$p" --version 2>&1)
  [ "$got" = "$name (kcnimbo) $version" ] || fail "$p --version: $got"
done
zcat "$root/usr/share/man/man1/kcsim.1.gz" | grep -q '^\.SH VERBS$' || fail "kcsim.1 has no VERBS"
zcat "$root/usr/share/man/man1/kcsim.1.gz" | grep -q '^\.SS status$' || fail "kcsim.1 lacks status"
for v in health; do
  zcat "$root/usr/share/man/man1/kcsim.1.gz" | grep -q "^\\.SS $v\$" || fail "kcsim.1 lacks $v"
done
zcat "$root/usr/share/man/man1/kcsim.1.gz" | grep -q "^clear forgets" || fail "kcsim.1 lacks rs clear"
[ "$(bash -c "source '$root/usr/share/bash-completion/completions/kcsim'; complete -p kcsim")" = \
  "complete -F _kcsim kcsim" ] || fail "the completion does not complete kcsim"

# A database group online and offline, every program from the installed tree.
export KC_STATE_DIR=$scratch/cluster
kcsim=$root/usr/bin/kcsim
ds=$root$prefix/nimbo
step() {
  local out
  out=$("$@" 2>&1) || fail "$* failed: $out"
  [ -z "$out" ] || printf '%s\n' "$out"
}
step "$kcsim" init --nodes 2 >/dev/null
step "$root/usr/bin/nimbo_testbed" create "$scratch/inst" --db db1 --pairs 1 --stopstate >/dev/null
step "$kcsim" rt register KVRL.nimbo --basedir "$ds/bin" --file "$ds/etc/nimbo.rt"
step "$kcsim" rg create db-rg --nodelist node1,node2 --desired 2 --maximum 2
step "$kcsim" rs create db-rs --group db-rg --type KVRL.nimbo -p Thorough_probe_interval=1 \
  -p Stop_timeout=20 -x "NIMBO_ROOT=$scratch/inst" -x DB_Name=db1 \
  -x "Confdir_list=$scratch/inst/conf/db1"
step "$kcsim" rg online db-rg
[ "$("$kcsim" status db-rg | awk 'NR > 1 { print $2 }' | sort -u)" = Online ] ||
  fail "db-rg is not Online everywhere: $("$kcsim" status db-rg)"
tags=$("$kcsim" pmf list)
[ "$(grep -c "running .* $ds/bin/nimbo_probe " <<<"$tags")" = 2 ] ||
  fail "not two installed fault monitors running: $tags"
supervisor=$(awk '$1 == "db-rs/node1/fm/0" { print $7 }' <<<"$tags")
[ "$(readlink "/proc/$supervisor/exe")" = "$ds/bin/kcpmfd" ] ||
  fail "the fault monitor's supervisor is not the installed one: $(readlink "/proc/$supervisor/exe")"
step "$kcsim" rg offline db-rg >/dev/null
[ "$("$scratch/inst/bin/nimbom" status --quiet db1 2>/dev/null)" = "db1 Stopped" ] ||
  fail "the database did not stop"
step "$kcsim" down
step "$root/usr/bin/nimbo_testbed" kill "$scratch/inst" >/dev/null
if pgrep -f "$root/" >/dev/null; then fail "processes left: $(pgrep -af "$root/")"; fi

if [ "$with_dpkg" = 1 ]; then
  dpkg --root="$root" --log=/dev/null --purge kcnimbo-sim kcnimbo-pacemaker kcnimbo \
    >"$work/purge.log" 2>&1 || fail "dpkg --purge failed: $(tail "$work/purge.log")"
  grep -i warning "$work/purge.log" && fail "dpkg warned at the purge"
  left=$(cd "$root" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' \
    ! -path './var/lib/dpkg/*' ! -path './opt')
  [ -z "$left" ] || fail "left after purge: $left"
else
  echo "not root: the packages were extracted, not installed; their removal is not tried"
fi
rm -rf "$root" "$scratch"
echo "packages: $names; $failures failed"
[ "$failures" -eq 0 ]
