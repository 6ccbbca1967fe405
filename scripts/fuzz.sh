#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz (clang, ASan, UBSan), runs each for SECONDS
# (default 30) in parallel from its seed corpus in fuzz/corpus/, fails on any crash, and prints
# the executions each target reached. The figures also go to build-fuzz/fuzz-figures.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac
build=build-fuzz
targets=(node_status_line db_state_line stopstate_line corvo ma_port rt_file prop_value node_listing
         proc_entry method_args kcsim_args)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKC_FUZZ=ON -DKC_WERROR=ON -DCMAKE_INSTALL_PREFIX="$PWD/$build/prefix" >/dev/null
cmake --build "$build" --target fuzz_all
# The Pacemaker backend's CIB reader, where the backend is built (pacemaker-dev installed).
[ -x "$build/bin/fuzz_cib" ] && targets+=(cib)

work="$build/fuzz-run"
rm -rf "$work"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${targets[@]}"; do
  # New inputs go to a scratch corpus in the build tree; the seeds in the repo stay as they are.
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  "$build/bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" "fuzz/corpus/$t" \
    >"$work/$t/log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then
    failed=1
  fi
done

figures="$build/fuzz-figures.txt"
{
  echo "fuzz run of ${seconds}s per target, $(date -u +%Y-%m-%dT%H:%MZ)"
  for t in "${targets[@]}"; do
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log" | tail -1)
    crashes=$(find "$work/$t/artifacts" -type f | wc -l)
    printf '%-18s executions %-10s crashes %s\n' "$t" "${execs:-?}" "$crashes"
  done
} | tee "$figures"

if [ "$failed" -ne 0 ]; then
  for t in "${targets[@]}"; do
    if [ -n "$(find "$work/$t/artifacts" -type f)" ] || ! grep -q '^stat::number_of_executed_units' "$work/$t/log"; then
      echo "== fuzz_$t failed; see $work/$t/log" >&2
      tail -40 "$work/$t/log" >&2
    fi
  done
  exit 1
fi
