#!/usr/bin/env bash
# lintian on the Debian packages that the test debian_packages made (WORK_DIR/build/packages):
# no error, and no warning but the ones README.md explains ("Packages"). Skipped (77) where
# lintian is not installed.
#
# usage: tests/lintian_test.sh WORK_DIR
set -uo pipefail

if ! command -v lintian >/dev/null 2>&1; then
  echo "lintian is not installed: the packages are not checked (Debian: apt-get install lintian)"
  exit 77
fi
packages=$1/build/packages
debs=("$packages"/kcnimbo*_*.deb)
[ -e "${debs[0]}" ] || { echo "FAILED: no packages in $packages" >&2; exit 1; }
# Root is warned against running lintian; the report is the same.
report=$(lintian --pedantic --info --no-tag-display-limit "${debs[@]}" 2>&1 | grep -v '^running with root')
failures=0
# The warnings README.md explains: /opt itself is not the packages' (missing-intermediate-directory).
explained='missing-intermediate-directory \[opt/\]'
while IFS= read -r line; do
  case "$line" in
    E:*) echo "FAILED: lintian: $line" >&2; failures=$((failures + 1)) ;;
    W:*) grep -qE ": $explained$" <<<"$line" ||
           { echo "FAILED: lintian warns, and README.md does not say why: $line" >&2; failures=$((failures + 1)); } ;;
  esac
done <<<"$report"
echo "lintian on ${#debs[@]} packages: $(grep -c '^E:' <<<"$report") errors, $(grep -c '^W:' <<<"$report") warnings"
grep -E '^(W|I|P):' <<<"$report" | sed 's/^/  /'
echo "$((failures == 0 ? 1 : 0)) passed, $((failures == 0 ? 0 : 1)) failed"
[ "$failures" -eq 0 ]
