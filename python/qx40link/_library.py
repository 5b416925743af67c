"""Loading the driver library and binding its exports with ctypes."""

import ctypes
import os
import sys

from ._exports import EXPORTS, exported_name

WINDOWS = sys.platform == "win32"
LIBRARY_FILE = "QX40LINK.dll" if WINDOWS else "libQX40LINK.so"

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def library_candidates():
    """Where the library is looked for, in order: $QX40LINK_LIBRARY (a file);
    the installed layout around this package (<prefix>/lib/python3/
    dist-packages/qx40link next to <prefix>/lib on Linux, python/qx40link
    next to bin/ in the Windows zip); the source tree's default build
    (python/qx40link next to build/driver); the plain file name, which the
    system's loader looks up in its own search order."""
    explicit = os.environ.get("QX40LINK_LIBRARY")
    if explicit:
        return [explicit]
    if WINDOWS:
        beside = [os.path.join(_PACKAGE_DIR, "..", "..", "bin", LIBRARY_FILE)]
    else:
        beside = [os.path.join(_PACKAGE_DIR, "..", "..", "..", LIBRARY_FILE)]
    beside.append(os.path.join(_PACKAGE_DIR, "..", "..", "build", "driver", LIBRARY_FILE))
    return [os.path.normpath(p) for p in beside if os.path.exists(p)] + [LIBRARY_FILE]


def bind_exports(dll, windows):
    """Looks every export of the table up in `dll` (anything that gives a
    ctypes function for `dll[name]`), sets its argument and result types and
    returns ({name: function}, [names not exported])."""
    functions, missing = {}, []
    for name, restype, argtypes in EXPORTS:
        try:
            function = dll[exported_name(name, argtypes, windows)]
        except AttributeError:
            missing.append(name)
            continue
        function.restype = restype
        function.argtypes = argtypes
        functions[name] = function
    return functions, missing


class Library:
    """The driver library, loaded once, with one attribute per export in the
    table: the raw ctypes function, which returns the export's result byte
    as it is (0 for failure, see qx40link.h). Exports this build of the
    library lacks are listed in `missing` and have no attribute."""

    def __init__(self, path=None):
        errors = []
        for candidate in [path] if path else library_candidates():
            try:
                # stdcall on 32-bit Windows; the platform's convention elsewhere.
                self.dll = (ctypes.WinDLL if WINDOWS else ctypes.CDLL)(candidate)
                self.path = candidate
                break
            except OSError as e:
                errors.append("%s: %s" % (candidate, e))
        else:
            raise OSError("cannot load %s (set QX40LINK_LIBRARY to its path)\n  %s"
                          % (LIBRARY_FILE, "\n  ".join(errors)))
        self.windows = WINDOWS
        # The Python side's own record of the library's state: whether a
        # Device gave the port back (the next exchange signs on first), the
        # texts it set (an attach resets them), where its trace log is.
        self.released = False
        self.texts = {}
        self.trace_dir = None
        functions, self.missing = bind_exports(self.dll, WINDOWS)
        for name, function in functions.items():
            setattr(self, name, function)


_shared = None


def shared_library():
    """The process's one Library: the driver keeps one device record per
    process, so every Device uses the same loaded library."""
    global _shared
    if _shared is None:
        _shared = Library()
    return _shared
