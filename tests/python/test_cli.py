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
    scan = run_module(["scan", "--seconds", "3", "--channels", "0-0,0-1,1-0", "--csv", "scan.csv"],
                      extra="import sys\nsys.modules['numpy'] = None")
    assert scan.returncode == 0, scan.stderr
    out = scan.stdout.splitlines()
    device = os.path.realpath("../system/com1")
    assert out[0] == "signing on to COM1 (%s) ..." % device
    assert out[1].startswith("scanning COM1 (%s) for 3 s, 3 values per scan every " % device)
    progress = [line for line in out if re.match(r"^\s*\d+\.\d s\s+\d+ scans\s+([+-]\d\.\d{4} ){3}V$", line)]
    assert len(progress) >= 2, scan.stdout
    assert progress[-1].split()[-2] == "+3.0000"  # the last reading of channel 1 - 0
    taken = int(re.search(r"^(\d+) scans taken$", scan.stdout, re.M).group(1))
    assert "scan log: ScanLog_0.txt" in out

    log = qx40link.read_scan_log("ScanLog_0.txt")
    assert log.columns == ["0 - 0", "0 - 1", "1 - 0"]
    assert 0 < taken <= len(log.rows)
    assert abs(len(log.rows) - 3.0 / log.interval) <= 2
    written = qx40link.read_csv("scan.csv")
    assert written.labels == ["0-0", "0-1", "1-0"] and len(written) == taken
    for row, logged in zip(written, log.rows):
        assert row == pytest.approx(logged, abs=6e-8)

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


def test_scan_names_and_scales_the_inputs_it_is_given(work, start_sim):
    start_sim("--signal", "0.0=const:1.5", "--signal", "1.0=const:3.0")
    scan = run_module(["scan", "--seconds", "1", "--no-file", "--channels", "0-0,1-0", "--csv", "s.csv",
                       "--input", "1-0:name=supply,scale=2,offset=1,unit=bar", "--input", "0-0:level"])
    assert scan.returncode == 0, scan.stderr
    assert re.search(r"scans  \+1\.5000 V \+7\.0000 bar$", scan.stdout, re.M), scan.stdout
    written = qx40link.read_csv("s.csv", numpy=False)
    assert (written.labels, written.units) == (["level", "supply"], ["V", "bar"])
    assert len(written) > 0 and all(row == pytest.approx((1.5, 7.0), abs=1e-5) for row in written)


def test_plot_without_matplotlib_says_what_to_install(work):
    with open("ScanLog_4.txt", "w") as f:
        f.write(LOG)
    blocked = run_module(["plot", "ScanLog_4.txt"], extra="import sys\nsys.modules['matplotlib'] = None")
    assert blocked.returncode == 3
    assert "matplotlib is not installed" in blocked.stderr and "python3-matplotlib" in blocked.stderr
    assert not os.path.exists("ScanLog_4.png")


# (arguments, exit status, words on standard error); no module on COM1
MISTAKES = [
    (["plot", "notes.txt"], 2, "not a scan log"),
    (["plot", "missing.txt"], 2, "cannot read missing.txt: No such file or directory"),
    (["plot", "ScanLog_4.txt", "-o", "/nonexistent/x.png"], 2, "cannot write /nonexistent/x.png"),
    (["plot", "ScanLog_4.txt", "--show"], 2, "--show needs a display"),
    (["convert", "ScanLog_4.txt"], 2, "--csv [FILE] and/or --npz [FILE]"),
    (["convert", "ScanLog_4.txt", "--csv", "/nonexistent/x.csv"], 2, "cannot write /nonexistent/x.csv"),
    (["scan", "--gain", "264"], 2, "gain must be one of 1, 2, 4"),
    (["scan", "--port", "256"], 2, "port must be 0..255, not '256'"),
    (["scan", "--seconds", "0"], 2, "seconds must be at least 0.001"),
    (["scan", "--channels", "0-0,0-2"], 2, "consecutive sub-channels"),
    (["scan", "--interval", "1", "--scan-rate", "2"], 2, "not allowed with argument"),
    (["scan", "--csv", "/nonexistent/x.csv"], 2, "cannot write /nonexistent/x.csv"),
    (["scan", "--csv", ""], 2, "--csv needs a file name"),
    (["scan", "--input", "0-0:scale=10"], 2, "input 0-0: give the unit of the scaled values"),
    (["scan", "--input", "0-0"], 2, "--input 0-0: give the input and what is wired there"),
    (["scan", "--channels", "0-0", "--input", "3-0:tank"], 2, "inputs names 3-0, which the scan does not read"),
    (["scan", "--channels", "0x10"], 2, "channel code 0x10 (16) of main channel 0 marks it as not scanned"),
    (["scan", "--seconds", "1"], 1, "EX_InitDev failed: COM1 ("),
    (["config", "show", "missing.ini"], 2, "config: no such file: missing.ini"),
    (["config", "show"], 2, "there is no QX40LINK.INI in"),
    (["config", "check"], 2, "there is no QX40LINK.INI in"),
    (["config", "check", "."], 2, "config: . is a directory, not a configuration file"),
    (["config", "show", "/dev/zero"], 2, "config: /dev/zero is not a regular file"),
    (["convert", "/dev/zero", "--csv", "zero.csv"], 2, "/dev/zero is not a scan log: line 1 is longer than"),
    (["convert", "ScanLog_4.txt", "--csv", ""], 2, "--csv needs a file name"),
    (["convert", "Ragged_1.txt", "--csv"], 2, "Ragged_1.txt line 3: a row whose readings do not fill the header's 2 "
                                              "columns: '00000.1   \\t1.5000000\\t'"),
    (["plot", "Ragged_1.txt"], 2, "Ragged_1.txt line 3: a row whose readings"),
]


@pytest.mark.parametrize("args,status,words", MISTAKES)
def test_a_mistake_gets_a_message_and_an_exit_status_but_no_traceback(work, args, status, words):
    system_dir, _ = work
    os.symlink(str(system_dir / "nothing"), str(system_dir / "com1"))
    with open("ScanLog_4.txt", "w") as f:
        f.write(LOG)
    with open("notes.txt", "w") as f:
        f.write("hello\n")
    with open("Ragged_1.txt", "w") as f:
        f.write("Time / s   \t0 - 0    \t0 - 1    \t\n00000.0   \t1.0000000\t2.0000000\t\n00000.1   \t1.5000000\t\n")
    result = run_module(args, extra="import os\nos.environ.pop('DISPLAY', None)\n"
                                    "os.environ.pop('WAYLAND_DISPLAY', None)")
    assert result.returncode == status, result.stderr
    assert words in result.stderr
    assert "Traceback" not in result.stderr


# (file, the findings of config check, one per line)
HOSTILE = [
    ("[MAIN]\nRate=fast\ntScan=5\n[SubChannels]\n0=300\n",
     ["tScan=5: loaded as 0", "Rate=fast: loaded as 0.0 (not a number)", "0=300: loaded as 44"]),
    ("[main]\nGAIN=3\nremoteAvg=256\nfilter=1\nwordCnt=2\ngian=8\n[SubChannels]\n1=80\n",
     ["[main] gian: not a key the library reads; ignored", "remoteAvg=256: loaded as 1", "1=80: loaded as 16",
      "GAIN=3: loaded as 1"]),
    ("[MAIN]\ngain=\nfilter=1\n", ["gain=: an empty value: the library refuses the whole file (and keeps "
                                     "the built-in setup)"]),
    # Every bad key, not only the empty ones.
    ("[MAIN]\ngain=\nfilter=7\nRate=\ntScan=5\n", ["Rate=: an empty value: the library refuses the whole file (and "
                                                     "keeps the built-in setup)",
                                                     "gain=: an empty value: the library refuses the whole file (and "
                                                     "keeps the built-in setup)",
                                                     "tScan=5: loaded as 0", "filter=7: loaded as 2"]),
    ("[MAIN]\ngain=8\0x\nfilter=1\n", ["gain=8\\x00x: loaded as 8 (the library reads the value only up to its NUL "
                                      "character)"]),
    ("[MAIN]\ngain=8\nRate=250\ntScan=?\n[SubChannels]\n0=1\n", []),
]


@pytest.mark.parametrize("text,findings", HOSTILE)
def test_config_check_names_each_key_the_loader_changes(work, text, findings):
    with open("setup.ini", "w") as f:
        f.write(text)
    result = run_module(["config", "check", "setup.ini"])
    out = result.stdout.splitlines()
    assert out[:-1] == findings, result.stdout + result.stderr
    assert result.returncode == (1 if findings else 0)


def test_config_show_prints_the_setup_the_library_loaded(work):
    system_dir, _ = work
    (system_dir / "qx40link.ini").write_text("[MAIN]\ngain=16\nbiPolar=0\n[SubChannels]\n0=1\n2=0x23\n3=51\n")
    result = run_module(["config", "show"])
    assert result.returncode == 0, result.stderr
    shown = {line[:16].strip(): line[17:] for line in result.stdout.splitlines()}
    assert shown["gain"] == "16" and shown["polarity"] == "unipolar"
    # "0x23" is no decimal number: its leading 0 is taken.
    assert shown["channels"] == "0-0,0-1,2-0,3-3 (codes 0x01, 16, 0x00, 0x33, 16, 16)"


def test_the_progress_line_fits_the_terminal():
    from qx40link.__main__ import progress_line
    values = [0.5 * i for i in range(21)]
    for width in (50, 80, 200):
        line = progress_line(12.5, 300, values, width)
        assert len(line) <= width and line.startswith("  12.5 s     300 scans  +0.0000")
        assert line.endswith(" V")
    assert "... +" in progress_line(12.5, 300, values, 80)
    assert "... +" not in progress_line(12.5, 300, values, 200)
    assert "no scan for 4 s" in progress_line(12.5, 300, values, 80, waiting=4.2)


def test_a_plot_of_many_columns_keeps_them_apart():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from qx40link import plot
    columns = ["0 - %d" % s for s in range(16)] + ["1 - %d" % s for s in range(5)]
    log = qx40link.parse_scan_log("Time / s   \t" + "".join("%s    \t" % c for c in columns) + "\n" +
                                  "".join("%05.1f   \t" % (t * 0.1) + "".join("%.7f\t" % (0.1 * i + t)
                                                                             for i in range(21)) + "\n"
                                          for t in range(5)))
    fig = plot.draw(plt, log.columns, log.elapsed(), list(zip(*log.rows)), "21 columns")
    assert [ax.get_title(loc="left") for ax in fig.axes] == ["main channel 0", "main channel 1"]
    colours = [line.get_color() for ax in fig.axes for line in ax.get_lines()]
    assert len(colours) == 21 and len(set(map(tuple, colours))) == 21
    fig.canvas.draw()
    for ax in fig.axes:
        # The legend lies right of the data, inside the figure.
        legend = ax.get_legend().get_window_extent()
        assert legend.x0 >= ax.get_window_extent().x1
        assert legend.x1 <= fig.bbox.x1
    assert len(plot.panels(columns[:6])) == 1


def test_scan_takes_exactly_the_scans_asked_for(work, start_sim):
    start_sim()
    done = run_module(["scan", "--scans", "20", "--channel", "0-0", "--conversion-rate", "1027", "--csv", "s.csv"])
    assert done.returncode == 0, done.stderr
    assert "for 20 scans," in done.stdout and re.search(r"^20 scans taken$", done.stdout, re.M)
    assert len(qx40link.read_csv("s.csv")) == len(qx40link.read_scan_log("ScanLog_0.txt").rows) == 20
