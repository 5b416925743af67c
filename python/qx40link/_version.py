"""The module's version: the project version in CMakeLists.txt.

An installed module gets this file written by the build with the number in
it. In a source tree it reads the project file two folders up, so that the
number is kept in one place.
"""

import os
import re


def _project_version():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "CMakeLists.txt")
    try:
        with open(path, encoding="utf-8") as project:
            found = re.search(r"^project\(QX40LINK VERSION ([0-9.]+)", project.read(), re.MULTILINE)
    except OSError:
        found = None
    return found.group(1) if found else "unknown"


__version__ = _project_version()
