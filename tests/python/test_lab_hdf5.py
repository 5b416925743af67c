"""HDF5 recording: the file against the scan log, a reader following a
file as it grows, and a writer killed mid-scan."""

import os
import signal
import subprocess
import sys
import time

import pytest

import qx40link
from conftest import PYTHON_DIR, SIGNALS, only_log
from qx40link.lab import Recording
from qx40link.lab.status import RUN_LENGTH, RUNNING, STOPPED

h5py = pytest.importorskip("h5py", reason="h5py is not installed (Debian: python3-h5py)")
from qx40link.lab.hdf5 import read_hdf5  # noqa: E402


def assert_holds_the_log(recorded, log, first=0):
    """The recorded rows are the log's rows from `first` on, to the log's
    seven decimals, and each time is the scan's index times the interval."""
    assert recorded.columns == log.labels()
    interval = recorded.description["interval"]
    if "Applied Interval" in log.summary:  # not in the log of a process killed mid-scan
        assert float(log.summary["Applied Interval"]) == pytest.approx(interval, abs=5e-6)
    assert list(recorded.times) == [(first + i) * interval for i in range(len(recorded.rows))]
    for i, (row, logged) in enumerate(zip(recorded.rows, log.rows[first:])):
        assert row == pytest.approx(logged, abs=5.1e-8), "scan %d" % (first + i)


def driver_counters(status, taken):
    """The counters a recording of an ended scan carries: the driver's
    (qx40link.Status), beside the scans taken out, none left waiting."""
    return {"taken": taken, "waiting": 0, "received": status.received, "stored": status.stored,
            "dropped": status.not_stored, "rejected": status.rejected, "drained": status.drained,
            "rows_written": status.rows_written}


def test_a_recording_holds_the_scan_with_its_description_and_end(device, start_sim):
    start_sim(*SIGNALS)
    with Recording(device.scan(seconds=2.0, keep=True, channels="0-0,0-1,1-2", gain=2,
                               input_referred=True), hdf5="run.h5") as scan:
        taken = sum(len(b) for b in scan)
    scan.to_hdf5("kept.h5")
    log, status = only_log(), scan.status()
    # Every scan the driver stored, those stored after the last take-out
    # while the scan ended included, is in the blocks and in both files.
    assert taken == scan.taken == status.stored == len(log.rows) == int(log.summary["Subcycles averaged"]) > 0
    for path in ("run.h5", "kept.h5"):
        recorded = read_hdf5(path)
        d = recorded.description
        assert d["units"] == ["V (input)"] * 3 and d["scale"] == [0.5] * 3 and d["offset"] == [0.0] * 3
        assert d["interval"] == scan.interval and d["start"] == scan.start and d["module_version"] == 120
        assert d["options"]["gain"] == 2 and d["setup"]["gain"] == "2"
        assert recorded.status == dict(driver_counters(status, taken), end_code=RUN_LENGTH,
                                       end_cause="the run length is over")
        assert len(recorded.rows) == taken
        converter = [tuple(v / s for v, s in zip(row, d["scale"])) for row in recorded.rows]
        for row, logged in zip(converter, log.rows):
            assert row == pytest.approx(logged, abs=1.1e-7)
        assert list(recorded.times) == [i * scan.interval for i in range(taken)]


def test_a_recording_left_early_takes_the_rings_last_scans_in_each_columns_scaling(device, start_sim):
    start_sim(*SIGNALS)
    tank = qx40link.Input("tank", scale=10, offset=1, unit="bar")
    with Recording(device.scan(seconds=30, channels="0-0,0-1,1-2", gain=2, input_referred=True,
                               inputs={"0-1": tank}), hdf5="run.h5") as scan:
        scan.read(min_scans=1, timeout=10)
        # Scans left in the ring when the block is left are recorded from it.
        deadline = time.monotonic() + 10
        while scan.status().stored - scan.taken < 5 and time.monotonic() < deadline:
            time.sleep(0.02)
        read_inside = scan.taken
    log, recorded, status = only_log(), read_hdf5("run.h5"), scan.status()
    d = recorded.description
    assert d["labels"] == ["0-0", "tank", "1-2"] and d["channels"] == ["0-0", "0-1", "1-2"]
    assert d["units"] == ["V (input)", "bar", "V (input)"]
    assert d["scale"] == [0.5, 5.0, 0.5] and d["offset"] == [0.0, 1.0, 0.0]
    assert len(recorded.rows) == scan.taken == status.stored == len(log.rows) >= read_inside + 5
    assert recorded.status == dict(driver_counters(status, scan.taken), end_code=STOPPED, end_cause="stopped")
    # Every row, the last ones taken after the end too, is the log's
    # converter volts under the columns' scaling.
    for row, logged in zip(recorded.rows, log.rows):
        assert row == pytest.approx([v * k + o for v, k, o in zip(logged, d["scale"], d["offset"])], abs=1.1e-6)


def run_module(args):
    return subprocess.Popen([sys.executable, "-m", "qx40link"] + args, env=dict(os.environ, PYTHONPATH=PYTHON_DIR),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)


def rows_in(path):
    """Rows a reader following the file sees now (0 before it exists)."""
    try:
        with h5py.File(path, "r", libver="latest", swmr=True) as f:
            return f["values"].shape[0]
    except (OSError, KeyError):
        return 0


@pytest.mark.parametrize("seconds", [pytest.param(2, id="after-2s"),
                                     pytest.param(30, id="after-30s", marks=pytest.mark.slow)])
def test_a_recording_killed_mid_scan_opens_with_every_block_flushed_before(work, start_sim, seconds):
    start_sim(*SIGNALS)
    writer = run_module(["scan", "--forever", "--channels", "0-0,0-1,1-2", "--conversion-rate", "1027",
                         "--hdf5", "run.h5"])
    try:
        seen, deadline, began = [], time.monotonic() + seconds + 60, None
        # A reader follows the file while it grows.
        while (len(seen) < 3 or time.monotonic() - began < seconds) and time.monotonic() < deadline \
                and writer.poll() is None:
            n = rows_in("run.h5")
            if n and (not seen or n > seen[-1]):
                seen.append(n)
                began = began or time.monotonic()
            time.sleep(0.05)
        assert len(seen) >= 3 and time.monotonic() - began >= seconds, (seen, writer.poll())
        before = read_hdf5("run.h5")
        writer.send_signal(signal.SIGKILL)
        writer.wait(10)
    finally:
        if writer.poll() is None:
            writer.kill()
        output = writer.stdout.read()
        writer.stdout.close()
    recorded = read_hdf5("run.h5")
    # What a reader saw flushed just before the kill is in the file as it was.
    assert len(before.rows) >= seen[-1] and recorded.rows[:len(before.rows)] == before.rows, output
    assert list(recorded.times[:len(before.rows)]) == list(before.times)
    assert recorded.status["end_code"] == RUNNING and recorded.status["taken"] == len(recorded.rows)
    # The driver writes a row to the log before the ring: the log holds at least as many.
    log = qx40link.read_scan_log("ScanLog_0.txt")
    assert len(log.rows) >= len(recorded.rows)
    assert_holds_the_log(recorded, log)
    # convert and plot read a killed writer's file.
    converted = subprocess.run([sys.executable, "-m", "qx40link", "convert", "run.h5", "--csv"],
                               env=dict(os.environ, PYTHONPATH=PYTHON_DIR), capture_output=True, text=True)
    assert converted.returncode == 0, converted.stderr
    written = qx40link.read_csv("run.csv")
    assert len(written) == len(recorded.rows) and written.labels == recorded.columns
    assert list(written.times) == list(recorded.times)


# (package made unimportable, command, the Debian package named)
MISSING = [("h5py", ["scan", "--hdf5", "x.h5"], "python3-h5py"),
           ("paho", ["scan", "--broker", "mqtt://127.0.0.1:1", "--name", "m1"], "python3-paho-mqtt"),
           ("paho", ["record", "--broker", "mqtt://127.0.0.1:1"], "python3-paho-mqtt"),
           ("h5py", ["plot", "run.h5"], "python3-h5py")]


@pytest.mark.parametrize("package,args,debian", MISSING)
def test_without_the_package_the_command_says_what_to_install(work, package, args, debian):
    with open("run.h5", "wb") as f:
        f.write(b"\x89HDF\r\n\x1a\n")  # only its signature is read before the package is needed
    code = "import sys, runpy\nsys.modules[%r] = None\nsys.argv = ['qx40link'] + %r\n" \
           "runpy.run_module('qx40link', run_name='__main__')" % (package, args)
    done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=PYTHON_DIR),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 3, done.stderr
    assert "sudo apt install %s" % debian in done.stderr and "Traceback" not in done.stderr
