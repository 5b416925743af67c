"""Every scan accounted for, end to end: for each run the simulator's
records = scans stored + not stored + rejected + drained at the end, and
the scan log's rows, the CSV's rows and the blocks each hold what was
stored, or differ by a number the run reported."""

import contextlib
import glob
import os
import re
import signal
import subprocess
import sys
import time

import pytest

import qx40link
from qx40link import EndCause
from qx40link.scanlog import IncompleteLogWarning
from conftest import PYTHON_DIR, Simulator

FAST = dict(channel=(0, 0), conversion_rate=1027)  # one input at the line's limit


def record_length(points, framed):
    """Three bytes a reading; a multi-channel record has a start and an end byte."""
    return 3 * points + (2 if framed else 0)


def check_accounts(sim, status, blocks, log, framed):
    """The invariant of one scan that has ended and been drained."""
    assert not status.running
    sent = sim.records_sent(record_length(status.points, framed))
    assert sent == status.received + status.drained
    assert status.received == status.stored + status.not_stored + status.rejected
    assert sum(len(b) for b in blocks) == status.stored
    if status.failed_write_error == 0:
        assert len(log.rows) == status.rows_written == status.stored + status.not_stored
    # The blocks are consecutive records, and their times their numbers x the interval.
    numbers = [b.first + i for b in blocks for i in range(len(b))]
    assert numbers == sorted(set(numbers))
    for b in blocks:
        assert list(b.times) == pytest.approx([(b.first + i) * b.interval for i in range(len(b))], abs=1e-9)


def scan_blocks(device, end, blocks, **options):
    """Runs one scan, ended as `end` says, its blocks into `blocks`."""
    with device.scan(as_numpy=False, **options) as scan:
        for block in scan:
            blocks.append(block)
            if end == "caller" and sum(len(b) for b in blocks) >= 5 and not scan.ended:
                scan.stop()  # the ring's last scans still come
    return scan


# (how it ends, scan options, qx40sim options, the library's end cause)
RUNS = [
    ("caller", dict(), (), EndCause.CALLER),
    ("run length", dict(seconds=1.0), (), EndCause.RUN_LENGTH),
    ("scans", dict(scans=25, **FAST), (), EndCause.SCAN_COUNT),
    ("fault", dict(), ("--fault", "record-bad-start+6"), EndCause.BAD_RECORD),
]


@pytest.mark.parametrize("end,options,sim_options,cause", RUNS, ids=[r[0] for r in RUNS])
def test_python_blocks_account_for_every_record(device, start_sim, end, options, sim_options, cause):
    sim = start_sim(*sim_options)
    blocks = []
    try:
        scan = scan_blocks(device, end, blocks, **options)
    except qx40link.ScanFault as e:
        assert cause == EndCause.BAD_RECORD and e.code == cause
        scan = None
    status = device.scan_status()
    assert status.end_cause == cause
    check_accounts(sim, status, blocks, qx40link.read_scan_log(glob.glob("ScanLog_*.txt")[0]),
                   device.scan_type != 0)
    if scan is not None:
        assert scan.end_cause[0] == cause and scan.dropped == status.not_stored == 0
        assert scan.drained == status.drained
    if end == "scans":
        assert status.stored == 25
    if end == "fault":
        assert status.rejected == 1


@pytest.mark.slow
def test_a_slow_reader_is_told_the_exact_number_the_full_ring_did_not_store(device, start_sim):
    sim = start_sim()
    with pytest.warns(qx40link.ScanOverflowWarning) as warned:
        with device.scan(scans=9500, as_numpy=False, on_overflow="warn", **FAST) as scan:
            first = scan.read(min_scans=1)
            deadline = time.monotonic() + 90
            while scan.status().not_stored == 0 and time.monotonic() < deadline:
                time.sleep(0.2)  # the reader sleeps while the ring fills
            blocks = [first] + list(scan)
    status = scan.status()
    assert status.end_cause == EndCause.SCAN_COUNT and status.not_stored > 0
    assert sum(w.message.dropped for w in warned) == status.not_stored == scan.dropped
    check_accounts(sim, status, blocks, qx40link.read_scan_log(scan.log_path), framed=False)
    # One gap: the block after it starts where the stored scans resume.
    gaps = [b for a, b in zip(blocks, blocks[1:]) if b.first != a.first + len(a)]
    assert [b.first for b in gaps] == [len(first) + status.ring_capacity + status.not_stored]
    assert gaps[0].times[0] == pytest.approx(gaps[0].first * scan.interval)


# ---- the command line ---------------------------------------------------------------

def run_scan(args, cwd, rlimit_fsize=None, timeout=120):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)

    def limit():
        if rlimit_fsize is not None:
            import resource
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (rlimit_fsize, rlimit_fsize))

    return subprocess.run([sys.executable, "-m", "qx40link", "scan"] + args, cwd=str(cwd), env=env,
                          capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          preexec_fn=limit)


def reported(out):
    """{what: number} of a scan command's summary lines."""
    numbers = {"taken": int(re.search(r"^(?:stopped: )?(\d+) scans taken$", out, re.M).group(1))}
    also = re.search(r"^also: (.*)$", out, re.M)
    for part in (also.group(1).split(", ") if also else []):
        number, what = part.split(" ", 1)
        numbers[what.split(" (")[0].replace("scans ", "").replace("scan ", "")] = int(number)
    return numbers


def cli_accounts(sim, out, points, csv_path, log_path, log_rows=None, framed=True):
    numbers = reported(out)
    sent = sim.records_sent(record_length(points, framed))
    not_stored = numbers.get("not stored", 0)
    assert sent == numbers["taken"] + not_stored + numbers.get("rejected", 0) + numbers.get(
        "still on the line at the end", 0)
    assert len(qx40link.read_csv(csv_path)) == numbers["taken"]
    with pytest.warns(IncompleteLogWarning) if log_rows is not None else contextlib.nullcontext():
        rows = len(qx40link.read_scan_log(log_path).rows)
    assert rows == (numbers["taken"] + not_stored if log_rows is None else log_rows)


def test_the_command_line_with_csv_accounts_for_every_record(work, start_sim):
    _, cwd = work
    sim = start_sim()
    done = run_scan(["--seconds", "1.5", "--csv", "scan.csv"], cwd)
    assert done.returncode == 0, done.stderr
    cli_accounts(sim, done.stdout, 1, "scan.csv", "ScanLog_0.txt")


@contextlib.contextmanager
def small_disk(path, size):
    """A directory of `size` bytes at most: a tmpfs where this user may mount
    one, else None (the caller limits the file size instead)."""
    path.mkdir()
    mounted = os.geteuid() == 0 and subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", str(path)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    try:
        yield mounted
    finally:
        if mounted:
            subprocess.run(["umount", str(path)], check=True)


def test_a_full_disk_is_told_and_the_command_fails_naming_it(work, start_sim, tmp_path):
    _, cwd = work
    sim = start_sim()
    disk = tmp_path / "disk"
    with small_disk(disk, 16384) as mounted:
        done = run_scan(["--seconds", "4", "--channel", "0-0", "--conversion-rate", "1027",
                         "--csv", str(cwd / "scan.csv")], disk, rlimit_fsize=None if mounted else 16384)
        assert done.returncode == 1, done.stdout + done.stderr
        kept = re.search(r"the scan log is incomplete: writing (\S+) failed at row (\d+): (.*); it keeps its "
                         r"(\d+) whole rows and has no summary", done.stderr)
        assert kept, done.stderr
        assert kept.group(3) == os.strerror(28 if mounted else 27)  # ENOSPC, EFBIG
        # The scan went on into memory: the CSV has every scan, the log its whole rows.
        cli_accounts(sim, done.stdout, 1, str(cwd / "scan.csv"), kept.group(1), log_rows=int(kept.group(4)),
                     framed=False)
        assert int(kept.group(4)) < reported(done.stdout)["taken"]


def test_two_scans_in_one_directory_keep_their_own_logs(work, start_sim):
    system_dir, cwd = work
    first = start_sim()
    other = system_dir.parent / "other"
    other.mkdir()
    second = Simulator(str(other), ())
    os.symlink(os.readlink(second.link), str(system_dir / "com2"))
    try:
        runs = [subprocess.Popen([sys.executable, "-m", "qx40link", "scan", "--seconds", "2", "--port", str(port),
                                  "--csv", "scan%d.csv" % port], cwd=str(cwd), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
                for port in (0, 1)]
        outs = [r.communicate(timeout=120) for r in runs]
        assert [r.returncode for r in runs] == [0, 0], outs
        logs = [re.search(r"^scan log: (\S+)$", out, re.M).group(1) for out, _ in outs]
        assert len(set(logs)) == 2, logs
        for port, sim, (out, _), log in zip((0, 1), (first, second), outs, logs):
            cli_accounts(sim, out, 1, "scan%d.csv" % port, log)
    finally:
        second.stop()


@pytest.mark.parametrize("name,forever,status", [("SIGTERM", False, 128 + 15), ("SIGHUP", False, 128 + 1),
                                                 ("SIGTERM", True, 0)])
def test_a_signal_ends_the_scan_with_its_summary_and_every_scan(work, start_sim, name, forever, status):
    _, cwd = work
    sim = start_sim()
    run = subprocess.Popen([sys.executable, "-m", "qx40link", "scan", "--csv", "scan.csv"] +
                           (["--forever"] if forever else ["--seconds", "60"]), cwd=str(cwd),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=dict(os.environ, PYTHONPATH=PYTHON_DIR))
    deadline = time.monotonic() + 30
    while not os.path.exists("scan.csv"):  # opened with the first block
        assert time.monotonic() < deadline and run.poll() is None, run.communicate()
        time.sleep(0.05)
    run.send_signal(getattr(signal, name))
    run.send_signal(getattr(signal, name))  # a second one does not cut the shutdown short
    out, err = run.communicate(timeout=60)
    assert run.returncode == status, out + err
    assert "stopped: " in out
    log = qx40link.read_scan_log("ScanLog_0.txt")
    assert log.summary.get("Applied Interval")
    cli_accounts(sim, out, 1, "scan.csv", "ScanLog_0.txt")


def test_no_csv_is_written_or_emptied_when_no_scan_came(work):
    system_dir, cwd = work
    (system_dir / "com1").symlink_to(system_dir / "no-module")
    with open("scan.csv", "w") as f:
        f.write("an earlier run\n")
    for name in ("scan.csv", "new.csv"):
        done = run_scan(["--seconds", "1", "--csv", name], cwd)
        assert done.returncode == 1 and "no-module, which does not exist" in done.stderr
    assert not os.path.exists("new.csv")
    with open("scan.csv") as f:
        assert f.read() == "an earlier run\n"


# ---- the monitor's page ----------------------------------------------------------------

# (how it ends, the page's fields beside one input at the line's limit:
# scan type 0, about 305 scans a second)
MONITOR_RUNS = [
    ("caller", {}),
    ("run length", {"seconds": "1.5"}),
]


@pytest.mark.browser
@pytest.mark.parametrize("end,fields", MONITOR_RUNS, ids=[r[0] for r in MONITOR_RUNS])
def test_the_monitor_page_accounts_for_every_record(work, end, fields):
    from monitor_run import Browser, MonitorProcess
    from test_monitor_page import Page, downloaded

    system_dir, cwd = work
    downloads = cwd / "downloads"
    downloads.mkdir()
    sim = Simulator(str(system_dir), ())
    monitor = MonitorProcess(cwd)
    browser = Browser(downloads=downloads)
    try:
        page = Page(browser.driver, monitor.url)
        page.choose("scan_type", "0")
        for name, value in dict(channels="0-0", conversion_rate="1027", **fields).items():
            page.set(name, value)
        page.start_scan(300 if end == "caller" else 1)
        interval = monitor.state()["interval"]
        if end == "caller":
            check_the_rate_after_a_catch_up(monitor, interval)
            page.click("stop")
        page.wait_state("stopped", 60)
        state = monitor.state()
        page.wait(lambda: page.received() + page.model()["missed"] >= state["taken"], 30, page.received)
        page.click("download")
        csv = qx40link.read_csv(str(downloaded(downloads, "qx40-scan-1.csv")))
        model = page.model()
    finally:
        browser.quit()
        monitor.stop()
        sim.stop()
    assert state["cause"] == ("" if end == "caller" else "the run length of 1.5 s is over")
    sent = sim.records_sent(record_length(1, framed=False))
    assert sent == state["taken"] + state["dropped"] + state["rejected"] + state["drained"], state
    assert state["backlog"] == 0 and state["dropped"] == state["rejected"] == 0
    # The page's scans, the download and the log: every scan stored.
    assert page_scans(model) == state["taken"] == len(csv)
    assert len(qx40link.read_scan_log(state["scan_log"]).rows) == state["taken"] + state["dropped"]
    assert float(csv.times[-1]) == pytest.approx((state["taken"] - 1) * interval, abs=1e-9)


def page_scans(model):
    """The scans the page received, with those its server could not queue
    for it (which it counts as missed)."""
    return model["received"] + model["missed"]


def check_the_rate_after_a_catch_up(monitor, interval, seconds=4.0):
    """Holds the monitor still for a while (the records wait on the line),
    then watches the page's scans/s as it catches up: never above the
    module's pace, though the library stores the waiting records at once."""
    os.kill(monitor.process.pid, signal.SIGSTOP)
    try:
        time.sleep(1.5)  # the slow period itself, not a wait for bytes
    finally:
        os.kill(monitor.process.pid, signal.SIGCONT)
    most, deadline = 0.0, time.monotonic() + seconds
    while time.monotonic() < deadline:
        most = max(most, monitor.state()["rate"])
        time.sleep(0.05)
    assert 0 < most <= 1 / interval + 0.005, (most, 1 / interval)
