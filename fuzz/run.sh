#!/usr/bin/env bash
# Runs every fuzz target of the AddressSanitizer tree for a bounded time,
# all at once, each on a scratch copy of its corpus in the repository (so a
# bounded run leaves the repository as it was). A crash leaves its input in
# fuzz/findings/<target>/ and fails the run.
#   fuzz/run.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${2:-build-asan}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

declare -A max_len=([scan_records]=2048 [demo_keys]=512 [profile]=2048)
pids=()
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  program="$build/fuzz/fuzz_$target"
  [ -x "$program" ] || { echo "fuzz: $program missing" >&2; exit 1; }
  mkdir -p "$scratch/$target" "fuzz/findings/$target"
  "$program" -max_total_time="$seconds" -max_len="${max_len[$target]:-4096}" -timeout=25 \
    -artifact_prefix="fuzz/findings/$target/" -print_final_stats=1 \
    "$scratch/$target" "$corpus" > "$scratch/$target.log" 2>&1 &
  pids+=("$!:$target")
done
status=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*} target=${entry#*:}
  if wait "$pid"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target.log")
    echo "fuzz $target: ${runs:-?} executions in ${seconds} s, no finding"
  else
    echo "fuzz $target: FAILED, input in fuzz/findings/$target/" >&2
    tail -40 "$scratch/$target.log" >&2
    status=1
  fi
  rmdir "fuzz/findings/$target" 2>/dev/null || true
done
rmdir fuzz/findings 2>/dev/null || true
exit $status
