"""python3 -m qx40link: scan and plot, as a user runs them."""

import os
import re
import subprocess
import sys

import pytest

import qx40link
from conftest import PYTHON_DIR


def run_module(args, extra="", timeout=120):
    """python3 -m qx40link ARGS in a process of its own (`extra` runs first)."""
    code = extra + "\nimport runpy, sys\nsys.argv = ['qx40link'] + %r\nrunpy.run_module('qx40link', run_name='__main__')" % (
        list(args),)
    return subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=PYTHON_DIR),
                          capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def test_scan_records_a_log_with_progress_and_plot_draws_it(work, start_sim):
    start_sim("--signal", "0.0=sine:2.0,0.5", "--signal", "0.1=ramp:-1.0,0.4", "--signal", "1.0=const:3.0")
    # numpy is never required: the scan runs with it made unimportable.
    scan = run_module(["scan", "--seconds", "3", "--channels", "0x01,0x00"],
                      extra="import sys\nsys.modules['numpy'] = None")
    assert scan.returncode == 0, scan.stderr
    out = scan.stdout.splitlines()
    assert out[0].startswith("scanning COM1 for 3 s, 3 values per scan every ")
    progress = [line for line in out if re.match(r"^\s*\d+\.\d s\s+\d+ scans\s+([+-]\d\.\d{4} ){3}V$", line)]
    assert len(progress) >= 2, scan.stdout
    assert progress[-1].split()[-2] == "+3.0000"  # the last reading of channel 1 - 0
    taken = int(re.search(r"^(\d+) scans taken$", scan.stdout, re.M).group(1))
    assert "scan log: ScanLog_0.txt" in out

    log = qx40link.read_scan_log("ScanLog_0.txt")
    assert log.columns == ["0 - 0", "0 - 1", "1 - 0"]
    assert 0 < taken <= len(log.rows)
    assert abs(len(log.rows) - 3.0 / log.interval) <= 2

    pytest.importorskip("matplotlib")
    plot = run_module(["plot", "ScanLog_0.txt", "-o", "scan.png"])
    assert plot.returncode == 0, plot.stderr
    assert plot.stdout.strip() == "scan.png"
    import matplotlib.image
    import numpy  # matplotlib's own requirement
    image = matplotlib.image.imread("scan.png")[:, :, :3]
    height, width = image.shape[:2]
    assert (width, height) == (1000, 500)
    # The three lines in matplotlib's first three colours, each across
    # most of the plot's width: pixels of the colour or of its blend with
    # the white ground (the lines are anti-aliased).
    towards = 1.0 - image
    for colour in [(0x1f, 0x77, 0xb4), (0xff, 0x7f, 0x0e), (0x2c, 0xa0, 0x2c)]:
        d = 1.0 - numpy.array(colour) / 255
        t = towards @ d / (d @ d)
        off = numpy.linalg.norm(towards - t[..., None] * d, axis=2)
        hits = (t > 0.4) & (off < 0.04)
        columns = numpy.count_nonzero(hits.any(axis=0))
        assert columns > width / 2, (colour, columns)

    # Without -o the PNG takes the log's name.
    assert run_module(["plot", "ScanLog_0.txt"]).stdout.strip() == "ScanLog_0.png"
    assert os.path.getsize("ScanLog_0.png") > 10000


LOG = ("Time / s   \t0 - 0    \t\n00000.0   \t1.0000000\t\n00000.1   \t1.5000000\t\n\n"
       "Minimal System Interval:\t0.08684\nApplied Interval:        \t0.08684\n")


def test_plot_without_matplotlib_says_what_to_install(work):
    with open("ScanLog_4.txt", "w") as f:
        f.write(LOG)
    blocked = run_module(["plot", "ScanLog_4.txt"], extra="import sys\nsys.modules['matplotlib'] = None")
    assert blocked.returncode == 3
    assert "matplotlib is not installed" in blocked.stderr and "python3-matplotlib" in blocked.stderr
    assert not os.path.exists("ScanLog_4.png")


def test_plot_refuses_a_file_that_is_no_scan_log(work):
    with open("notes.txt", "w") as f:
        f.write("hello\n")
    result = run_module(["plot", "notes.txt"])
    assert result.returncode == 2
    assert "not a scan log" in result.stderr


def test_scan_without_a_module_names_the_failing_export(work):
    system_dir, _ = work
    os.symlink(str(system_dir / "nothing"), str(system_dir / "com1"))
    result = run_module(["scan", "--seconds", "1"])
    assert result.returncode == 1
    assert "EX_InitDev failed" in result.stderr
