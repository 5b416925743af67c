"""pip install ./python into a virtual environment: the module, its command
qx40link, and where the module then finds the library: QX40LINK_LIBRARY,
the install prefix, the source tree, in that order."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR

FIND = "import qx40link; print(qx40link.shared_library().path)"


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment with the module installed by pip, offline."""
    root = tmp_path_factory.mktemp("venv")
    made = subprocess.run([sys.executable, "-m", "venv", str(root)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("no venv module (Debian: python3-venv): %s" % made.stderr.strip())
    pip = subprocess.run([str(root / "bin" / "python"), "-m", "pip", "install", "--no-index", "-q", PYTHON_DIR],
                         capture_output=True, text=True, timeout=300)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    return root


def run(venv, env):
    env = dict({k: v for k, v in os.environ.items() if k not in ("QX40LINK_LIBRARY", "PYTHONPATH")}, **env)
    return subprocess.run([str(venv / "bin" / "python"), "-c", FIND], capture_output=True, text=True, env=env,
                          cwd=str(venv), timeout=60)


def test_pip_installs_the_module_into_a_virtual_environment(venv):
    library = os.environ["QX40LINK_LIBRARY"]
    found = run(venv, {"QX40LINK_LIBRARY": library})
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == library
    site = subprocess.run([str(venv / "bin" / "python"), "-c", "import qx40link; print(qx40link.__file__)"],
                          capture_output=True, text=True, cwd=str(venv))
    assert site.stdout.startswith(str(venv)), site.stdout
    # Subpackages come along with the files they serve: the monitor's page.
    page = os.path.join(os.path.dirname(site.stdout.strip()), "monitor", "page")
    assert sorted(os.listdir(page)) == ["favicon.svg", "index.html", "monitor.css", "monitor.js"]


def test_pip_installs_the_command(venv):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    usage = subprocess.run([str(venv / "bin" / "qx40link"), "--help"], capture_output=True, text=True, env=env,
                           cwd=str(venv), timeout=60)
    assert usage.returncode == 0, usage.stderr
    assert usage.stdout.startswith("usage: qx40link "), usage.stdout
    for command in ("scan", "plot", "convert", "config", "monitor"):
        assert command in usage.stdout.split("\n")[0], usage.stdout


def test_the_prefix_comes_after_the_variable_and_its_versioned_name_first(venv):
    # The development link alone serves; the versioned name beside it wins.
    link, versioned = venv / "lib" / "libQX40LINK.so", venv / "lib" / "libQX40LINK.so.1"
    try:
        for put, expected in ((link, link), (versioned, versioned)):
            shutil.copyfile(os.environ["QX40LINK_LIBRARY"], str(put))
            found = run(venv, {})
            assert found.returncode == 0, found.stderr
            assert found.stdout.strip() == str(expected)
        # A variable that names no file is an error, not a reason to look elsewhere.
        missing = run(venv, {"QX40LINK_LIBRARY": str(venv / "nothing.so")})
        assert missing.returncode != 0 and "cannot load" in missing.stderr and "nothing.so" in missing.stderr
    finally:
        for put in (link, versioned):
            if put.exists():
                put.unlink()


def test_the_installed_module_carries_the_projects_version(venv):
    # The installed module cannot read CMakeLists.txt, as the source tree's does.
    import qx40link
    said = subprocess.run([str(venv / "bin" / "python"), "-c", "import qx40link; print(qx40link.__version__)"],
                          capture_output=True, text=True, cwd=str(venv))
    assert said.returncode == 0, said.stderr
    assert said.stdout.strip() == qx40link.__version__ != "unknown"


def test_a_source_tree_built_by_the_demo_script_is_found(tmp_path):
    # scripts/demo.sh builds into build-demo/ and nothing into build/.
    tree = tmp_path / "tree"
    shutil.copytree(os.path.join(PYTHON_DIR, "qx40link"), str(tree / "python" / "qx40link"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    (tree / "build-demo" / "driver").mkdir(parents=True)
    library = tree / "build-demo" / "driver" / "libQX40LINK.so"
    shutil.copyfile(os.environ["QX40LINK_LIBRARY"], str(library))
    env = dict({k: v for k, v in os.environ.items() if k != "QX40LINK_LIBRARY"}, PYTHONPATH=str(tree / "python"))
    found = subprocess.run([sys.executable, "-c", "import qx40link; print(qx40link.Device().library)"],
                           capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=60)
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == "<qx40link library %s>" % library
