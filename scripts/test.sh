#!/usr/bin/env bash
# Builds everything and runs the whole test suite: plain (g++) and under
# AddressSanitizer + UndefinedBehaviorSanitizer (clang++).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
for preset in default asan; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
