"""Loading the driver library and binding its exports with ctypes."""

import ctypes
import os
import subprocess
import sys
import weakref
from typing import TYPE_CHECKING, Any

from ._exports import EXPORTS, exported_name

WINDOWS = sys.platform == "win32"
# Each place is tried for these names in order: on Linux the versioned name
# a runtime install has, then the development link.
LIBRARY_FILES = ("QX40LINK.dll",) if WINDOWS else ("libQX40LINK.so.1", "libQX40LINK.so")
LIBRARY_FILE = LIBRARY_FILES[0]

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def _pkg_config_libdir():
    """The libdir of the installed qx40link.pc (PKG_CONFIG_PATH finds one
    under a custom prefix), or None."""
    try:
        found = subprocess.run(["pkg-config", "--variable=libdir", "qx40link"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, universal_newlines=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    return found.stdout.strip() if found.returncode == 0 and found.stdout.strip() else None


def library_candidates():
    """Where the library is looked for, in order:
    1. $QX40LINK_LIBRARY, a file, and nothing else when it is set;
    2. the install prefix: the layout around this package (<prefix>/lib
       beside <prefix>/lib/python3/dist-packages/qx40link as CMake installs
       it, or lib/pythonX.Y/site-packages in a virtual environment;
       bin\\ beside python\\qx40link in the Windows zip), <sys.prefix>/lib,
       and the libdir of the qx40link.pc that pkg-config finds;
    3. the source tree's builds: the default one (python/qx40link next to
       build/driver), then scripts/demo.sh's (build-demo/driver);
    4. the plain file names, which the system's loader looks up in its own
       search order (ldconfig's directories, LD_LIBRARY_PATH).
    In each directory the names of LIBRARY_FILES are tried in order.
    Returns the explicit file, or the existing files of 2 and 3 and then 4."""
    explicit = os.environ.get("QX40LINK_LIBRARY")
    if explicit:
        return [explicit]
    if WINDOWS:
        prefix = [os.path.join(_PACKAGE_DIR, "..", "..", "bin")]
    else:
        prefix = [os.path.join(_PACKAGE_DIR, "..", "..", ".."), os.path.join(sys.prefix, "lib")]
        libdir = _pkg_config_libdir() if not any(_in(d) for d in prefix) else None
        if libdir:
            prefix.append(libdir)
    source_tree = [os.path.join(_PACKAGE_DIR, "..", "..", build, "driver") for build in ("build", "build-demo")]
    found = []
    for path in (os.path.normpath(p) for d in prefix + source_tree for p in _in(d)):
        if path not in found:
            found.append(path)
    return found + list(LIBRARY_FILES)


def _in(directory):
    """The library's files that exist in `directory`, in the order tried."""
    return [path for path in (os.path.join(directory, name) for name in LIBRARY_FILES) if os.path.exists(path)]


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
                self.path = loaded_file(candidate)
                break
            except OSError as e:
                errors.append("%s: %s" % (candidate, e))
        else:
            raise OSError("cannot load %s (set QX40LINK_LIBRARY to its path)\n  %s"
                          % (path or LIBRARY_FILE, "\n  ".join(errors)))
        self.windows = WINDOWS
        # The Python side's own record of the library's state: whether a
        # Device gave the port back (the next exchange signs on first), the
        # texts it set (an attach resets them).
        self.released = False
        self.holders = weakref.WeakSet()  # the Devices that used the open port
        self.texts = {}
        functions, self.missing = bind_exports(self.dll, WINDOWS)
        for name, function in functions.items():
            setattr(self, name, function)

    def __repr__(self):
        return "<qx40link library %s>" % self.path

    if TYPE_CHECKING:
        # The exports, set from the table when the library is loaded.
        def __getattr__(self, name: str) -> Any: ...


def loaded_file(name):
    """The file the loader took for `name`: a bare name is looked up in the
    loader's own directories, which /proc/self/maps shows on Linux."""
    if os.path.dirname(name) or not os.path.isdir("/proc/self"):
        return os.path.abspath(name) if os.path.dirname(name) else name
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.split(None, 5)[-1].strip()
                if os.path.basename(path) == name or os.path.basename(path).startswith(name + "."):
                    return path
    except OSError:
        pass
    return name


_shared = None


def shared_library():
    """The process's one Library: the driver keeps one device record per
    process, so every Device uses the same loaded library."""
    global _shared
    if _shared is None:
        _shared = Library()
    return _shared
