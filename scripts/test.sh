#!/usr/bin/env bash
# Builds everything and runs the whole test suite: plain (g++), under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer
# (clang++). The plain build also cross-builds the 32-bit Windows tree (the
# same build as the mingw32 preset) and runs it under Wine (label wine).
# The tests against the simulated module spend most of their time asleep,
# waiting out the module's own pauses and time-outs, so they run with more
# jobs than there are cores; the fault matrix and the lost lines (label
# faults) with more still. The AddressSanitizer tree also builds the fuzz
# targets, each run for a bounded time (fuzz/README.md). Every build here
# treats a compiler warning as an error (QX40_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
test_jobs=$(( jobs * 3 ))
fault_jobs=$(( jobs > 20 ? jobs : 20 ))
fuzz_seconds=${QX40_FUZZ_SECONDS:-60}

for preset in default asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset" -DQX40_WERROR=ON
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$test_jobs" -LE faults
  ctest --preset "$preset" -j "$fault_jobs" -L faults
  if [ "$preset" = asan ]; then
    echo "=== fuzz ($fuzz_seconds s each) ==="
    fuzz/run.sh "$fuzz_seconds" build-asan
  fi
done
