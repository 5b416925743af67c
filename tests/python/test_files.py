"""Files of any size: scan logs read as streams (convert, plot) give what
the whole log gives, in bounded memory; a ragged row names its file and
line."""

import os
import subprocess
import sys

import pytest

import qx40link
from qx40link import plot, scanlog
from conftest import PYTHON_DIR

numpy = pytest.importorskip("numpy")

SUMMARY = ("\nMinimal System Interval:\t0.08684\nApplied Interval:        \t0.0868352\n"
           "Subcycles averaged:      \t%d\nStarted:                 \tFri Dec 25 12:00:00 2026\n"
           "Experiment Description:  \tnone\nEnded:                   \tFri Dec 25 12:01:00 2026\n")


def write_log(path, rows, columns=2, full_scale=False, summary=True, comment=""):
    """A scan log as the driver writes it; reading c of row i is
    (i % 97) / 10 - c."""
    names = ["0 - %d" % c for c in range(columns)]
    with open(path, "w") as f:
        f.write("Time / s   \t" + "".join("%s    \t" % n for n in names) + "\n")
        for i in range(rows):
            if full_scale:
                f.write("fullscale:%.3f\nfullscale:%.3f\n" % (5000 + i % 7, -5000 - i % 5))
            f.write("%05.1f   \t" % (i * 0.0868352) + "".join("%.7f\t" % ((i % 97) / 10 - c) for c in range(columns))
                    + comment + "\n")
        if summary:
            f.write(SUMMARY % rows)


# (rows, columns, full-scale words, summary, rows per chunk)
LOGS = [
    (50, 2, False, True, 7),
    (50, 3, True, True, 16),
    (10, 1, False, False, 3),
    (0, 2, False, True, 4),
]


@pytest.mark.parametrize("rows,columns,full_scale,summary,chunk", LOGS)
def test_a_streamed_conversion_writes_what_the_whole_log_gives(tmp_path, monkeypatch, rows, columns, full_scale,
                                                               summary, chunk):
    log = str(tmp_path / "ScanLog_0.txt")
    write_log(log, rows, columns, full_scale, summary, comment="valve open")
    monkeypatch.setattr(scanlog, "CHUNK_ROWS", chunk)
    monkeypatch.setattr(scanlog, "TAIL_BYTES", 300)  # the summary's lines, cut by the seek
    whole = qx40link.read_scan_log(log).to_block()
    assert scanlog.convert(log, str(tmp_path / "s.csv"), str(tmp_path / "s.npz")) == rows == len(whole)
    whole.to_csv(str(tmp_path / "whole.csv"))
    with open(str(tmp_path / "s.csv")) as a, open(str(tmp_path / "whole.csv")) as b:
        assert a.read() == b.read()
    loaded = qx40link.load_npz(str(tmp_path / "s.npz"))
    assert loaded.shape == (rows, len(whole.labels))
    assert (loaded.tolist(), list(loaded.times)) == (numpy.asarray(whole).reshape(loaded.shape).tolist(),
                                                     list(whole.times))
    assert (loaded.labels, loaded.units, loaded.interval) == (whole.labels, whole.units, whole.interval)
    assert loaded.start == whole.start and (loaded.start is not None) == summary
    if summary and rows:
        assert repr(loaded.times[15]) == "1.302528"  # index x interval, to its decimals


def test_a_ragged_row_names_its_file_and_line_and_leaves_no_output(tmp_path):
    log = str(tmp_path / "ScanLog_1.txt")
    write_log(log, 5, summary=False)
    with open(log, "a") as f:
        f.write("00000.5   \t1.0000000\t\t\n00000.6   \t1.0000000\t2.0000000\t\n")
    with pytest.raises(ValueError, match=r"ScanLog_1\.txt line 7: a row whose readings do not fill the header's 2 "):
        scanlog.convert(log, str(tmp_path / "r.csv"))
    assert not os.path.exists(str(tmp_path / "r.csv"))


def test_a_cut_row_and_a_missing_summary_are_read_with_a_warning_naming_them(tmp_path):
    log = str(tmp_path / "ScanLog_2.txt")
    write_log(log, 5, summary=False)
    with open(log, "a") as f:
        f.write("00000.5   \t1.00")
    with pytest.warns(scanlog.IncompleteLogWarning) as warned:
        assert scanlog.convert(log, str(tmp_path / "r.csv")) == 5
    said = [str(w.message) for w in warned]
    assert any("ScanLog_2.txt has no summary" in w for w in said), said
    assert any("ScanLog_2.txt line 7: the last row is cut" in w for w in said), said
    with pytest.warns(scanlog.IncompleteLogWarning):
        assert len(qx40link.read_scan_log(log).rows) == 5


# (Applied Interval as written, the module's interval: N periods of its clock)
INTERVALS = [("0.00328", 16 / 4882.8125), ("0.08704", 425 / 4882.8125), ("0.00512", 20 / 3906.25),
             ("0.16671", 814 / 4882.8125), ("0.16666", 651 / 3906.25), ("0.0868352", 424 / 4882.8125), ("3435.97384", 2 ** 24 / 4882.8125)]


@pytest.mark.parametrize("written,exact", INTERVALS)
def test_rebuilt_times_count_whole_periods_of_the_modules_clock(tmp_path, written, exact):
    assert scanlog.exact_interval(float(written)) == pytest.approx(exact, rel=1e-15)
    log = str(tmp_path / "ScanLog_3.txt")
    write_log(log, 3)
    with open(log) as f:
        text = f.read().replace("0.0868352", written)
    with open(log, "w") as f:
        f.write(text)
    # Each row's time is its index times this: 0.00328 as written is 1.28 s late after 22 minutes.
    assert qx40link.read_scan_log(log).interval == pytest.approx(exact, rel=1e-15)
    assert scanlog.ScanLogReader(log).interval == pytest.approx(exact, rel=1e-15)


def test_an_interval_of_no_whole_period_count_is_used_as_written_with_a_warning(tmp_path):
    log = str(tmp_path / "ScanLog_4.txt")
    write_log(log, 3)
    with open(log) as f:
        text = f.read().replace("0.0868352", "0.10000")
    with open(log, "w") as f:
        f.write(text)
    with pytest.warns(scanlog.IncompleteLogWarning, match="0.10000 s is no whole number of the module's clock"):
        assert scanlog.ScanLogReader(log).interval == 0.1


# (rows, bins, rows per add)
DECIMATIONS = [(15, 16, 4), (16, 16, 16), (17, 16, 5), (1000, 16, 33), (12345, 64, 1000)]


@pytest.mark.parametrize("rows,bins,step", DECIMATIONS)
def test_decimation_keeps_each_bins_minimum_and_maximum(rows, bins, step):
    values = numpy.sin(numpy.arange(rows * 2, dtype=float) * 0.37).reshape(rows, 2) * numpy.arange(rows)[:, None]
    times = numpy.arange(rows) * 0.5
    decimator = plot.Decimator(numpy, 2, bins)
    for at in range(0, rows, step):
        decimator.add(times[at:at + step], values[at:at + step])
    seconds, series = decimator.series()
    if rows <= bins:
        assert list(seconds) == list(times) and all(list(series[c]) == list(values[:, c]) for c in range(2))
        return
    width = 1
    while -(-rows // width) > bins:
        width *= 2
    used = -(-rows // width)
    assert bins // 2 < used <= bins
    assert list(seconds) == list(numpy.repeat(times[::width], 2))
    for c in range(2):
        expected = [f(values[k * width:(k + 1) * width, c]) for k in range(used) for f in (min, max)]
        assert list(series[c]) == expected


def peak_memory_mib(code):
    """The peak resident memory of a python running `code`, in MiB."""
    probe = code + "\nimport resource\nprint(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)"
    done = subprocess.run([sys.executable, "-c", probe], env=dict(os.environ, PYTHONPATH=PYTHON_DIR),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return int(done.stdout.split()[-1]) / 1024


def test_convert_and_plot_take_bounded_memory_whatever_the_logs_size(tmp_path):
    pytest.importorskip("matplotlib")
    # Both decimate to the same pixels; a whole-log reader took over ten
    # times the 12 MB between them.
    small, large = str(tmp_path / "small.txt"), str(tmp_path / "large.txt")
    write_log(small, 100000, 3, summary=True)
    write_log(large, 400000, 3, summary=True)
    assert os.path.getsize(large) - os.path.getsize(small) > 12e6
    for args in (["convert", "{log}", "--csv", "{log}.csv", "--npz", "{log}.npz"], ["plot", "{log}"]):
        code = ("import sys\nfrom qx40link.__main__ import main\n"
                "assert main(%r) == 0" % ([a.format(log="LOG") for a in args],))
        base = peak_memory_mib(code.replace("LOG", small))
        grown = peak_memory_mib(code.replace("LOG", large)) - base
        assert grown < 20, (args[0], base, grown)
    assert len(qx40link.load_npz(large + ".npz")) == 400000
