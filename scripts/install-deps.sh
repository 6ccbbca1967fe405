#!/usr/bin/env bash
# Installs the Debian packages that building, testing, packaging and the demos need, the ones
# that are missing only. `.ci/run`, `make demo` and `make check` run it.
#
# usage: scripts/install-deps.sh [--check] [--list]
#   --check   install nothing: exit 0 when every package is there, else name the missing ones
#             on standard error and exit 1
#   --list    print the package names, one per line
#
# As root the missing packages are installed with apt-get (after one apt-get update); as
# another user the script names what is missing, how to install it, and fails.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config
  libsqlite3-dev sqlite3 nlohmann-json3-dev libxml2-dev pacemaker-dev
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev procps util-linux
  # message catalogs, manual pages, Debian packages (cpack uses dpkg-shlibdeps and file; the
  # test debian_lintian runs lintian on them)
  gettext help2man dpkg-dev file lintian
  # the Pacemaker backend, its lab cluster and its tests
  pacemaker corosync pacemaker-cli-utils resource-agents crmsh iproute2 nftables libxml2-utils
  # the documentation's pcs examples (their test runs pcs without its daemon)
  pcs
)

mode=install
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  --list) printf '%s\n' "${packages[@]}"; exit 0 ;;
  -h|--help) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "install-deps: unknown option $1 (--check, --list)" >&2; exit 2 ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-deps: this is not a Debian system (no dpkg-query); install by hand: ${packages[*]}" >&2
  exit 1
fi

# One dpkg-query for all: a package it does not know is reported on standard error and missing.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p installed" <<<"$installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$mode" = check ]; then
  echo "install-deps: missing: ${missing[*]}" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
