#!/usr/bin/env bash
# The Windows zip as a user meets it: packed by CPack from the cross-built
# tree, unpacked, the consumer compiled against its header and import
# library with the i686 MinGW compiler, and run under Wine beside the DLL.
#
#   windows_zip.sh MINGW_BUILD_DIR SOURCE_DIR MINGW_C_COMPILER WINE
# (Wine's prefix and settings come from the environment.)
set -euo pipefail
build=$1 source=$2 cc=$3 wine=$4
here=$source/tests/package

work=$(mktemp -d /tmp/qx40zip.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

echo "--- cpack"
(cd "$work" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work" >cpack.log) \
  || { cat "$work/cpack.log"; fail "cpack"; }
zips=("$work"/QX40LINK-*-win32.zip)
[ -f "${zips[0]}" ] || fail "no zip made"
echo "${zips[0]##*/}"
(cd "$work" && cmake -E tar xf "${zips[0]}")
root=$(echo "$work"/QX40LINK-*-win32/)
for f in bin/QX40LINK.dll bin/QX40LINK.dll.debug bin/qx40demo.exe lib/libQX40LINK.dll.a lib/QX40LINK.def \
         include/qx40link.h \
         lib/cmake/QX40LINK/QX40LINKConfig.cmake lib/pkgconfig/qx40link.pc python/qx40link/__init__.py \
         share/doc/QX40LINK/guide.md; do
  [ -e "$root/$f" ] || fail "not in the zip: $f"
done

echo "--- the DLL: stripped, its debug information beside it, its version"
objdump=${cc%-gcc-win32}-objdump
sections=$("$objdump" -h "$root/bin/QX40LINK.dll")
case "$sections" in *.debug_info*) fail "the DLL is not stripped";; esac
case "$sections" in *.gnu_debuglink*) ;; *) fail "the DLL has no link to its debug file";; esac
"$objdump" -h "$root/bin/QX40LINK.dll.debug" | grep -q '\.debug_info' || fail "no debug information in QX40LINK.dll.debug"
version=${zips[0]##*/QX40LINK-}
version=${version%-win32.zip}
# VERSIONINFO strings are UTF-16.
python3 - "$root/bin/QX40LINK.dll" "$version" <<'PY' || fail "the DLL's version resource does not say $version"
import sys
data = open(sys.argv[1], "rb").read()
for key in ("FileVersion", "ProductVersion"):
    wanted = (key + "\0" + sys.argv[2]).encode("utf-16-le")
    if wanted not in data.replace(b"\0\0\0\0", b"\0\0"):
        sys.exit(key + " missing")
PY

echo "--- the consumer against the zip's header and import library"
cmake -DHEADER="$root/include/qx40link.h" -DOUT="$work/every_export.c" -P "$here/every_export.cmake"
"$cc" -o "$root/bin/consumer.exe" "$here/consumer/consumer.c" "$work/every_export.c" \
  -I"$root/include" -L"$root/lib" -lQX40LINK || fail "link against the import library"

echo "--- consumer.exe under Wine"
out=$("$wine" "$root/bin/consumer.exe") || { echo "$out"; fail "consumer.exe"; }
echo "$out"
case "$out" in *"57 of 57 exports linked"*) ;; *) fail "not every export was bound";; esac
echo "zip: all checks passed"
