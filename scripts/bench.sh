#!/usr/bin/env bash
# Builds the default tree and runs the whole benchmark (a few minutes):
# prints the results table and writes it as CSV to bench/results.csv.
# Arguments go to bench_qx40, e.g. --soak for the one-hour soak as well.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default -j4 --target bench_qx40
build/bench/bench_qx40 --csv bench/results.csv "$@"
