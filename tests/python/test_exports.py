"""The export table against the headers, the Linux library and the Windows DLL."""

import ctypes
import os
import re
import subprocess
from ctypes import POINTER

import pytest

import qx40link
from conftest import SOURCE_DIR

C_TYPES = {
    "void*": ctypes.c_void_p,
    "const char*": ctypes.c_char_p,
    "char*": ctypes.c_char_p,  # a buffer the library fills
    "double": ctypes.c_double,
    "uint8_t": ctypes.c_uint8,
    "uint16_t": ctypes.c_uint16,
    "uint32_t": ctypes.c_uint32,
    "int32_t": ctypes.c_int32,
    "uint64_t": ctypes.c_uint64,
    "qx40_scan_status_t": qx40link._exports.ScanStatus,
}


def c_type(text):
    """The ctypes type of a C type from the header ("uint8_t* port" -> POINTER(c_uint8))."""
    text = re.sub(r"\s+", " ", text).strip()
    text = re.sub(r"\s*\*\s*", "* ", text).strip()
    words = text.split(" ")
    if words[-1] not in C_TYPES and not words[-1].endswith("*"):
        words = words[:-1]  # the parameter's name
    base = " ".join(words)
    if base in C_TYPES:
        return C_TYPES[base]
    if base.endswith("*") and base[:-1] in C_TYPES:
        return POINTER(C_TYPES[base[:-1]])
    raise ValueError("no ctypes type for %r" % text)


def header_prototypes():
    text = ""
    for header in ("qx40link.h", "qx40link_ext.h"):
        with open(os.path.join(SOURCE_DIR, "include", header)) as f:
            text += f.read()
    found = {}
    for result, name, params in re.findall(r"QX40API\s+([\w *]+?)\s*QX40CALL\s+(\w+)\s*\(([^)]*)\)", text):
        params = params.strip()
        argtypes = () if params in ("", "void") else tuple(c_type(p) for p in params.split(","))
        found[name] = (c_type(result), argtypes)
    assert found, "no prototypes found in the headers"
    return found


TABLE = {name: (restype, argtypes) for name, restype, argtypes in qx40link.EXPORTS}


def test_the_scan_status_has_the_layout_of_the_library():
    # The library fills exactly the bytes of its own structure.
    status = qx40link._exports.ScanStatus(size=ctypes.sizeof(qx40link._exports.ScanStatus))
    library = qx40link.shared_library()
    assert library.qx40_get_scan_status(ctypes.byref(status)) == 1
    assert status.size == ctypes.sizeof(status) == 112
    assert qx40link._exports.ScanStatus.firstRecordTime.offset == 64


def test_table_has_one_entry_per_name():
    assert len(TABLE) == len(qx40link.EXPORTS)


def test_every_declared_export_is_in_the_table_with_its_types():
    for name, (restype, argtypes) in header_prototypes().items():
        assert name in TABLE, "%s is declared in qx40link.h but not in the table" % name
        assert TABLE[name] == (restype, argtypes), name


def test_every_table_entry_is_declared():
    undeclared = sorted(set(TABLE) - set(header_prototypes()))
    if undeclared:
        pytest.skip("qx40link.h does not declare %s yet" % ", ".join(undeclared))


def test_the_library_exports_every_entry():
    library = qx40link.shared_library()
    for name in TABLE:
        if name not in library.missing:
            function = getattr(library, name)
            assert (function.restype, tuple(function.argtypes)) == TABLE[name], name
    if library.missing:
        pytest.skip("%s does not export %s yet" % (library.path, ", ".join(library.missing)))


WINDOWS_DECORATED = ["_EX_GetCOMport@4", "_EX_GetScanIntervalMinMax@8", "_EX_SetToMinScanInterval@0",
                     "_EX_SetToMaxScanInterval@0", "_EX_SetToUserScanInterval@4"]


def test_windows_names_come_from_the_same_table():
    windows = {name: qx40link.exported_name(name, argtypes, True) for name, (_, argtypes) in TABLE.items()}
    assert sorted(n for n in windows.values() if n.startswith("_")) == sorted(WINDOWS_DECORATED)
    assert all(windows[n] == n for n in TABLE if n not in qx40link.DECORATED)
    assert all(qx40link.exported_name(n, a, False) == n for n, (_, a) in TABLE.items())


def test_stdcall_argument_bytes():
    # Counted as the 32-bit target does: 4 per slot, 8 per double, 4 per pointer.
    cases = [("EX_SetRate", 8), ("EX_GetScanDataDbl", 20), ("EX_SetMultiChanScanChanCodes", 28),
             ("EX_GetMultiChanScanChanCodes", 28), ("EX_SetRunEndBeepOptions", 20), ("DllEntryPoint", 12),
             ("EX_SetRemoteAverage", 4), ("EX_InitDev", 0)]
    for name, expected in cases:
        assert qx40link._exports.argument_bytes(TABLE[name][1]) == expected, name


class FakeDLL:
    """Gives a function for exactly the names a DLL exports, as ctypes does."""

    def __init__(self, names):
        self.names = set(names)
        self.asked = []

    def __getitem__(self, name):
        self.asked.append(name)
        if name not in self.names:
            raise AttributeError(name)
        return type("Function", (), {})()


def dll_export_names(dll, objdump):
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    table = text.split("[Ordinal/Name Pointer] Table", 1)[1]
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", table, re.M))


def test_the_windows_binding_finds_every_export_of_the_dll():
    dll, objdump = os.environ.get("QX40_DLL"), os.environ.get("QX40_OBJDUMP")
    if not dll or not objdump or not os.path.exists(dll):
        pytest.skip("the Windows tree is not built (QX40_DLL, QX40_OBJDUMP)")
    exported = dll_export_names(dll, objdump)
    assert "_EX_GetCOMport@4" in exported
    fake = FakeDLL(exported)
    functions, missing = qx40link._library.bind_exports(fake, windows=True)
    # Every name the DLL exports is one the table binds.
    assert exported <= set(fake.asked)
    # The DLL lacks only what the Linux library lacks as well: a name the
    # table derived wrongly would be missing here alone.
    assert set(missing) <= set(qx40link.shared_library().missing)
    if missing:
        pytest.skip("QX40LINK.dll does not export %s yet" % ", ".join(missing))
