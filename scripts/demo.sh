#!/usr/bin/env bash
# Runs the exerciser qx40demo in this terminal against the simulator on
# COM1: a slow sine of 2 V at 0.1 Hz on channel 0 sub-channel 0 (press 'V'
# a few times) and the digital input 165 (press 'G'). Installs only what
# the build needs (a C++ compiler, CMake, Ninja: install-deps.sh --demo),
# builds the library, the exerciser and the simulator without the tests,
# and runs them. The simulator and its directory go away when the
# exerciser ends, Ctrl-C included.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --demo
# A tree of its own without the tests: the test toolchain (clang,
# GoogleTest, MinGW, Wine) is not installed for the demo.
bin=build-demo
cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX40_BUILD_TESTS=OFF
cmake --build "$bin" --target QX40LINK qx40demo qx40sim
dir=$(mktemp -d /tmp/qx40demo.XXXXXX)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

"$bin/sim/qx40sim" --link "$dir/com1" --signal 0.0=sine:2.0,0.1 --digin 165 >/dev/null &
sim_pid=$!
for _ in $(seq 100); do
  [ -e "$dir/com1" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "qx40sim did not start" >&2; exit 1; }
  sleep 0.1
done
[ -e "$dir/com1" ] || { echo "qx40sim made no link in 10 s" >&2; exit 1; }
echo "simulated QX40 on COM1 ($(readlink "$dir/com1"))"

status=0
QX40LINK_DIR="$dir" "$bin/driver/qx40demo" || status=$?
echo
# The exerciser ends with 1 after its quit keys: the normal end here.
[ "$status" -eq 1 ] && status=0
cat <<NEXT
Next: a scan from Python against a simulator of your own, for example

  mkdir -p /tmp/qx40 && $bin/sim/qx40sim --link /tmp/qx40/com1 --signal 0.0=sine:2.0,0.5 &
  export QX40LINK_DIR=/tmp/qx40 QX40LINK_LIBRARY=\$PWD/$bin/driver/libQX40LINK.so.1 PYTHONPATH=python
  python3 -m qx40link scan --seconds 10
  python3 -m qx40link plot ScanLog_0.txt

and the user's guide, docs/guide.md ("Working without hardware").
NEXT
exit "$status"
