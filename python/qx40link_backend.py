"""The build backend of pyproject.toml: a pure-Python wheel of the package
qx40link, and an editable wheel that points at this directory."""

import base64
import hashlib
import os
import re
import zipfile

NAME = "qx40link"
HERE = os.path.dirname(os.path.abspath(__file__))


def _project_version():
    """CMakeLists.txt's version, as the source tree's qx40link/_version.py reads it."""
    scope = {"__file__": os.path.join(HERE, NAME, "_version.py")}
    with open(scope["__file__"]) as source:
        exec(source.read(), scope)
    return scope["__version__"]


def _entry_points():
    """entry_points.txt from the [project.scripts] table of pyproject.toml,
    which pip turns into commands: the table is the one place they are named."""
    with open(os.path.join(HERE, "pyproject.toml")) as project:
        table = re.search(r"^\[project\.scripts\]\n((?:(?!\[).*\n)*)", project.read(), re.MULTILINE)
    scripts = re.findall(r'^([\w-]+)\s*=\s*"([^"]+)"', table.group(1) if table else "", re.MULTILINE)
    return "[console_scripts]\n" + "".join("%s = %s\n" % script for script in scripts)


VERSION = _project_version()
DIST_INFO = "%s-%s.dist-info" % (NAME, VERSION)
TAG = "py3-none-any"

METADATA = """Metadata-Version: 2.1
Name: qx40link
Version: %s
Summary: The QX40 data-acquisition module from Python, through the QX40LINK driver library
Requires-Python: >=3.6
Provides-Extra: numpy
Requires-Dist: numpy; extra == "numpy"
Provides-Extra: plot
Requires-Dist: matplotlib; extra == "plot"
""" % VERSION

WHEEL = """Wheel-Version: 1.0
Generator: qx40link_backend
Root-Is-Purelib: true
Tag: %s
""" % TAG


def _package_files():
    """Every file of the package, its subpackages (the monitor) and their
    data (the monitor's page) included; no bytecode."""
    package = os.path.join(HERE, NAME)
    for root, dirs, files in os.walk(package):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if not name.endswith(".pyc"):
                path = os.path.join(root, name)
                yield os.path.relpath(path, HERE).replace(os.sep, "/"), path


def _write_wheel(directory, files):
    """files: [(name in the wheel, bytes)]; returns the wheel's file name."""
    wheel_name = "%s-%s-%s.whl" % (NAME, VERSION, TAG)
    files = files + [("%s/METADATA" % DIST_INFO, METADATA.encode()), ("%s/WHEEL" % DIST_INFO, WHEEL.encode()),
                     ("%s/entry_points.txt" % DIST_INFO, _entry_points().encode())]
    record = []
    with zipfile.ZipFile(os.path.join(directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            wheel.writestr(name, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append("%s,sha256=%s,%d" % (name, digest, len(data)))
        record.append("%s/RECORD,," % DIST_INFO)
        wheel.writestr("%s/RECORD" % DIST_INFO, "\n".join(record) + "\n")
    return wheel_name


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    # The installed module cannot read CMakeLists.txt: it gets the number.
    fixed = {"%s/_version.py" % NAME: ('__version__ = "%s"\n' % VERSION).encode()}
    return _write_wheel(wheel_directory,
                        [(name, fixed.get(name) or _read(path)) for name, path in _package_files()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth line puts this directory on the path: edits show at once.
    return _write_wheel(wheel_directory, [("%s.pth" % NAME, (HERE + "\n").encode())])


def _no_requirements(config_settings=None):
    return []


get_requires_for_build_wheel = _no_requirements
get_requires_for_build_editable = _no_requirements
