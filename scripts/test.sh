#!/usr/bin/env bash
# Builds everything and runs the whole test suite: plain (g++), under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer
# (clang++). The plain build
# also cross-builds the 32-bit Windows tree and runs it under Wine (label
# wine); the mingw32 preset builds the same Windows binaries into
# build-mingw32.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

echo "=== mingw32 ==="
cmake --preset mingw32
cmake --build --preset mingw32 -j "$jobs"

for preset in default asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
