#!/usr/bin/env bash
# The Windows zip as a user meets it: packed by CPack from the cross-built
# tree and unpacked; the consumer compiled against its header and MinGW
# import library with the i686 MinGW compiler, and a consumer of the MSVC
# toolchain (clang for i686-pc-windows-msvc, lld-link) against its
# QX40LINK.lib; both run under Wine beside the DLL.
#
#   windows_zip.sh MINGW_BUILD_DIR SOURCE_DIR MINGW_C_COMPILER WINE \
#                  CLANG LLD_LINK LLVM_DLLTOOL LLVM_READOBJ
# (Wine's prefix and settings come from the environment.)
set -euo pipefail
build=$1 source=$2 cc=$3 wine=$4 clang=$5 lld_link=$6 dlltool=$7 readobj=$8
here=$source/tests/package

work=$(mktemp -d /tmp/qx40zip.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
for tool in "$clang" "$lld_link" "$dlltool" "$readobj"; do
  command -v "$tool" >/dev/null || fail "no $tool (scripts/install-deps.sh installs it)"
done

echo "--- cpack"
(cd "$work" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work" >cpack.log) \
  || { cat "$work/cpack.log"; fail "cpack"; }
zips=("$work"/QX40LINK-*-win32.zip)
[ -f "${zips[0]}" ] || fail "no zip made"
echo "${zips[0]##*/}"
(cd "$work" && cmake -E tar xf "${zips[0]}")
root=$(echo "$work"/QX40LINK-*-win32/)
for f in bin/QX40LINK.dll bin/QX40LINK.dll.debug bin/qx40demo.exe lib/libQX40LINK.dll.a lib/QX40LINK.lib \
         lib/QX40LINK.def \
         include/qx40link.h include/qx40link_ext.h \
         lib/cmake/QX40LINK/QX40LINKConfig.cmake lib/pkgconfig/qx40link.pc python/qx40link/__init__.py \
         share/doc/QX40LINK/guide.md share/doc/QX40LINK/CHANGES.md; do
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
grep -qx "__version__ = \"$version\"" "$root/python/qx40link/_version.py" \
  || fail "the zip's Python module does not carry the zip's version $version"

echo "--- the consumer against the zip's header and import library"
cmake -DHEADER="$root/include/qx40link.h" -DOUT="$work/every_export.c" -P "$here/every_export.cmake"
"$cc" -o "$root/bin/consumer.exe" "$here/consumer/consumer.c" "$work/every_export.c" \
  -I"$root/include" -L"$root/lib" -lQX40LINK || fail "link against the import library"
# The 57 exports and the extension's.
count=$(sed -n 's/^const unsigned qx40_export_count = \([0-9]*\);$/\1/p' "$work/every_export.c")
[ "${count:-0}" -gt 57 ] || fail "every_export.c lists ${count:-no} exports"

echo "--- consumer.exe under Wine"
out=$("$wine" "$root/bin/consumer.exe") || { echo "$out"; fail "consumer.exe"; }
echo "$out"
case "$out" in *"$count of $count exports linked"*) ;; *) fail "not every export was bound";; esac

echo "--- a consumer of the MSVC toolchain against QX40LINK.lib"
msvc=$work/msvc
mkdir "$msvc"
# Its only other DLL; there is no Windows SDK here.
printf 'LIBRARY kernel32.dll\nEXPORTS\n  GetStdHandle@4\n  WriteFile@20\n  ExitProcess@4\n' >"$msvc/kernel32.def"
"$dlltool" -m i386 -k -d "$msvc/kernel32.def" -l "$msvc/kernel32.lib"
for file in "$here/consumer/msvc_consumer.c" "$work/every_export.c"; do
  obj=$msvc/$(basename "$file" .c).obj
  "$clang" --target=i686-pc-windows-msvc -ffreestanding -O1 -Wall -Werror \
    -I"$root/include" -c "$file" -o "$obj" || fail "compile $(basename "$file") for MSVC"
done
"$lld_link" /nologo /nodefaultlib /entry:qx40_start /subsystem:console /machine:x86 \
  "$msvc/msvc_consumer.obj" "$msvc/every_export.obj" "$root/lib/QX40LINK.lib" "$msvc/kernel32.lib" \
  /out:"$root/bin/msvc_consumer.exe" || fail "link against QX40LINK.lib"

echo "--- QX40LINK.lib and the consumer's imports: the DLL's exports, each once"
python3 - "$objdump" "$readobj" "$root/bin/QX40LINK.dll" "$root/lib/QX40LINK.lib" \
  "$root/bin/msvc_consumer.exe" <<'PY' || fail "QX40LINK.lib does not import the DLL's exports"
import re, subprocess, sys
objdump, readobj, dll, lib, exe = sys.argv[1:]

def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout

# The name the loader looks up, by the import's name type (PE format).
def imported_name(kind, symbol):
    if kind == "name":
        return symbol
    bare = symbol[1:] if symbol[:1] in "_@?" else symbol
    return bare if kind == "noprefix" else bare.split("@")[0]

exports = sorted(re.findall(r"^\s+\[\s*\d+\] (\S+)",
                            output(objdump, "-p", dll).split("[Ordinal/Name Pointer] Table")[1], re.M))
members = re.findall(r"Name type: (\w+)\nSymbol: __imp_\S+\nSymbol: (\S+)", output(readobj, lib))
from_lib = sorted(imported_name(kind, symbol) for kind, symbol in members)
table = output(objdump, "-p", exe).split("DLL Name: QX40LINK.dll")[1].split("DLL Name:")[0]
from_exe = sorted(re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\S+)$", table, re.M))
for what, names in (("QX40LINK.lib", from_lib), ("msvc_consumer.exe", from_exe)):
    if names != exports:
        sys.exit("%s: %d imports\n  not exported: %s\n  not imported: %s" % (
            what, len(names), sorted(set(names) - set(exports)), sorted(set(exports) - set(names))))
print("QX40LINK.lib and msvc_consumer.exe import the DLL's %d exports" % len(exports))
PY

echo "--- msvc_consumer.exe under Wine"
out=$("$wine" "$root/bin/msvc_consumer.exe") || { echo "$out"; fail "msvc_consumer.exe"; }
echo "$out"
case "$out" in *"$count of $count exports bound"*) ;; *) fail "not every export was bound";; esac
echo "zip: all checks passed"
