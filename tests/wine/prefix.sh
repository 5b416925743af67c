#!/usr/bin/env bash
# Makes the Wine prefix that the wine tests share, maps COM1 and COM12 to
# the links each test points at its simulator, and leaves a wineserver
# running for the tests with its output discarded (it also ends by itself a
# minute after its last client).
# Usage: prefix.sh <prefix> <COM1 link> <COM12 link>
set -euo pipefail
prefix=$1 com1=$2 com12=$3
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [ -d "$prefix" ]; then
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$prefix"
fi
mkdir -p "$(dirname "$prefix")" "$(dirname "$com1")" "$(dirname "$com12")"
if [ -n "${TMPDIR:-}" ]; then
  mkdir -p "$TMPDIR"
  rm -rf "$TMPDIR"/wine-*  # server directories of earlier prefixes
fi

wineboot -i </dev/null
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$com1" /f </dev/null
wine reg add 'HKLM\Software\Wine\Ports' /v COM12 /d "$com12" /f </dev/null
# The port mapping takes effect when the server starts again.
wineserver -k || true
wineserver -w
wineserver -p60 </dev/null >/dev/null 2>&1
