#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and uses it as a user
# would: a C program built against the installed tree through
# find_package and through pkg-config, run against the installed
# simulator; the installed exerciser and Python module find the installed
# library.
#
#   consume.sh BUILD_DIR SOURCE_DIR C_COMPILER PYTHON
set -euo pipefail
build=$1 source=$2 cc=$3 python=$4
here=$source/tests/package

work=$(mktemp -d /tmp/qx40pkg.XXXXXX)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo "--- $*"; }

prefix=$work/prefix
step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
for f in lib/libQX40LINK.so.1 lib/libQX40LINK.so include/qx40link.h include/qx40link_ext.h bin/qx40demo bin/qx40sim bin/qx40link \
         lib/cmake/QX40LINK/QX40LINKConfig.cmake lib/cmake/QX40LINK/QX40LINKConfigVersion.cmake \
         lib/cmake/QX40LINK/QX40LINKTargets.cmake lib/pkgconfig/qx40link.pc \
         lib/python3/dist-packages/qx40link/__init__.py share/doc/QX40LINK/guide.md share/doc/QX40LINK/CHANGES.md; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done

step "the library is libQX40LINK.so.1, and libQX40LINK.so links to it"
library=$(realpath "$prefix/lib/libQX40LINK.so.1")
[ "$(realpath "$prefix/lib/libQX40LINK.so")" = "$library" ] || fail "libQX40LINK.so is not the library"
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libQX40LINK.so.1 ] || fail "SONAME of $library: $soname"

cmake -DHEADER="$prefix/include/qx40link.h" -DOUT="$work/every_export.c" -P "$here/every_export.cmake"

step "consumer through find_package"
cmake -S "$here/consumer" -B "$work/by-cmake" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DEVERY_EXPORT="$work/every_export.c" >"$work/cmake.log" \
  || { cat "$work/cmake.log"; fail "configure against the package"; }
grep "QX40LINK [0-9]" "$work/cmake.log"
cmake --build "$work/by-cmake" >"$work/build.log" || { cat "$work/build.log"; fail "build against the package"; }

step "consumer through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
version=$(pkg-config --modversion qx40link)
echo "$version"
# The flags must lead into the prefix, wherever it is.
include_dir=$(pkg-config --cflags-only-I qx40link | sed 's/^ *-I//; s/ *$//')
[ "$(realpath "$include_dir")" = "$prefix/include" ] || fail "cflags: $(pkg-config --cflags qx40link)"
[ "$(realpath "$(pkg-config --variable=libdir qx40link)")" = "$prefix/lib" ] || fail "libdir"
mkdir -p "$work/by-pkg-config"
# shellcheck disable=SC2046
"$cc" -o "$work/by-pkg-config/consumer" "$here/consumer/consumer.c" "$work/every_export.c" \
  $(pkg-config --cflags --libs qx40link) -Wl,-rpath,"$(realpath "$(pkg-config --variable=libdir qx40link)")" \
  || fail "build with pkg-config's flags"

# What runs needs only the versioned name: the development link is for
# building. Both consumers use the installed library, not the build tree's.
rm "$prefix/lib/libQX40LINK.so"
for consumer in "$work/by-cmake/consumer" "$work/by-pkg-config/consumer"; do
  loaded=$(ldd "$consumer" | sed -n 's/^\s*libQX40LINK.so.1 => \(\S*\) .*/\1/p')
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$library" ] \
    || { ldd "$consumer"; fail "$consumer does not load the installed library"; }
done

step "the installed simulator on COM1"
ports=$work/ports
"$prefix/bin/qx40sim" --link "$ports/com1" --digin 0xA7 >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
  [ -e "$ports/com1" ] && break
  kill -0 "$sim_pid" 2>/dev/null || fail "qx40sim did not start"
  sleep 0.1
done
[ -e "$ports/com1" ] || fail "qx40sim made no link"
export QX40LINK_DIR=$ports

for consumer in "$work/by-cmake/consumer" "$work/by-pkg-config/consumer"; do
  step "$consumer 0xA7"
  "$consumer" 0xA7 || fail "$consumer"
done

step "the installed exerciser binds the installed library"
status=0
out=$(printf 'q' | "$prefix/bin/qx40demo") || status=$?
# 1 after its quit key; 0 when it could not bind the library.
[ "$status" -eq 1 ] || { echo "$out"; fail "qx40demo ended with $status"; }
case "$out" in *INITIALIZED*) ;; *) echo "$out"; fail "qx40demo showed no menu";; esac

step "the installed Python module finds the installed library beside it"
env -u QX40LINK_LIBRARY PYTHONPATH="$prefix/lib/python3/dist-packages" \
  "$python" -c '
import os, sys, qx40link
assert qx40link.__file__.startswith(sys.argv[1]), qx40link.__file__
d = qx40link.Device()
loaded = os.path.join(os.path.realpath(os.path.dirname(d.library.path)), os.path.basename(d.library.path))
assert loaded == sys.argv[1] + "/lib/libQX40LINK.so.1", d.library.path
d.gain = 16
assert d.gain == 16, d.gain
d.sign_on()
print("digital input", d.digital_in())
assert d.digital_in() == 0xA7
' "$prefix" || fail "python module"

step "the installed command qx40link"
usage=$(env -u PYTHONPATH "$prefix/bin/qx40link" --help) || fail "qx40link --help"
case "$usage" in "usage: qx40link "*scan*) ;; *) echo "$usage"; fail "qx40link --help";; esac

step "one version: the installed and the source tree's Python module say the package's"
for path in "$prefix/lib/python3/dist-packages" "$source/python"; do
  said=$(PYTHONPATH=$path "$python" -c 'import qx40link; print(qx40link.__version__)')
  [ "$said" = "$version" ] || fail "qx40link.__version__ from $path is $said, the package's $version"
done

echo "package: all checks passed"
