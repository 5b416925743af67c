#!/usr/bin/env bash
# Builds everything and runs the whole test suite: plain (g++), under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer
# (clang++). The plain build
# also cross-builds the 32-bit Windows tree and runs it under Wine (label
# wine); the mingw32 preset builds the same Windows binaries into
# build-mingw32. The fault matrix and the lost lines (label faults) spend
# their time waiting out the device's time-outs, asleep: they run with more
# jobs than there are cores. The AddressSanitizer tree also builds the fuzz
# targets, each run for a bounded time (fuzz/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
fault_jobs=$(( jobs > 12 ? jobs : 12 ))
fuzz_seconds=${QX40_FUZZ_SECONDS:-60}

echo "=== mingw32 ==="
cmake --preset mingw32
cmake --build --preset mingw32 -j "$jobs"

for preset in default asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" -LE faults
  ctest --preset "$preset" -j "$fault_jobs" -L faults
  if [ "$preset" = asan ]; then
    echo "=== fuzz ($fuzz_seconds s each) ==="
    fuzz/run.sh "$fuzz_seconds" build-asan
  fi
done
