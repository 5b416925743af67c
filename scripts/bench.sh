#!/usr/bin/env bash
# Builds the default tree and runs the whole benchmark (a few minutes):
# prints the results table and writes it as CSV to bench/results.csv.
# Arguments go to bench_qx40, e.g. --soak for the one-hour soak as well, or
# --wine for the Windows DLL under Wine instead (about 2 minutes).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
targets=(bench_qx40)
# Under Wine: the cross-built DLL and the Windows client as well.
[[ " $* " == *" --wine "* ]] && targets+=(qx40_mingw32 qx40_bench_wine_client)
cmake --build --preset default -j4 --target "${targets[@]}"
build/bench/bench_qx40 --csv bench/results.csv "$@"
