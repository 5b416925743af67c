"""Scans as context managers, against the scan logs the driver writes and
the simulator's transcript."""

import glob
import os

import pytest

import qx40link
from conftest import CODES, COLUMNS, LABELS, SIGNALS, collect, only_log

try:
    import numpy
except ImportError:
    numpy = None

# (scan type, blocks as numpy arrays)
KINDS = [(1, False), (2, False), (1, True), (2, True)]


@pytest.mark.parametrize("scan_type,as_numpy", KINDS)
def test_blocks_hold_what_the_scan_log_holds(device, start_sim, scan_type, as_numpy):
    if as_numpy and numpy is None:
        pytest.skip("numpy is not installed")
    start_sim(*SIGNALS)
    device.channel_codes = CODES
    device.scan_type = scan_type
    with device.scan(as_numpy=as_numpy) as scan:
        assert device.scanning
        assert scan.points == len(COLUMNS) + (2 if scan_type == 2 else 0)
        blocks = collect(scan, 12)
    assert not device.scanning

    full_scale = ["fullscale 1", "fullscale 2"] if scan_type == 2 else []
    for b in blocks:
        assert b.labels == full_scale + LABELS and b.units == ["V"] * scan.points
        assert list(b.times) == pytest.approx([i * scan.interval for i in range(b.first, b.first + len(b))],
                                              rel=1e-12, abs=1e-12)
        assert b.start == scan.start
    assert [b.first for b in blocks] == [sum(len(b) for b in blocks[:i]) for i in range(len(blocks))]
    if as_numpy:
        assert all(isinstance(b, numpy.ndarray) and b.shape[1] == scan.points for b in blocks)
        scans = [tuple(row) for b in blocks for row in b.tolist()]
    else:
        assert all(isinstance(b, list) and all(len(s) == scan.points for s in b) for b in blocks)
        scans = [s for b in blocks for s in b]
    assert len(scans) == scan.taken >= 12

    log = only_log()
    assert log.columns == COLUMNS
    # The thread may log a record or two after the last take-out.
    assert len(scans) <= len(log.rows) == int(log.summary["Subcycles averaged"])
    readings = [s[2:] for s in scans] if scan_type == 2 else scans
    for i, (taken, logged) in enumerate(zip(readings, log.rows)):
        # The log has seven decimals.
        assert taken == pytest.approx(logged, abs=6e-8), "scan %d" % i
        assert taken[2] == pytest.approx(-3.25, abs=2e-6)
    if scan_type == 2:
        # Full-scale words: volts in the blocks, millivolts in the log.
        assert len(log.full_scale) == len(log.rows)
        for taken, logged in zip(scans, log.full_scale):
            assert (taken[0] * 1000, taken[1] * 1000) == pytest.approx(logged, abs=1e-5)
    assert log.interval == pytest.approx(scan.interval, abs=1e-3)
    assert log.elapsed()[5] == pytest.approx(log.times[5], abs=0.051)


def test_a_scan_ends_by_its_run_length_and_none_is_unlimited(device, start_sim):
    start_sim(*SIGNALS)
    with device.scan(seconds=1.0, as_numpy=False, channel_codes=CODES) as scan:
        blocks = list(scan)  # ends by itself
    log = only_log()
    assert abs(len(log.rows) - 1.0 / scan.interval) <= 2, (len(log.rows), scan.interval)
    assert 0 < scan.taken <= len(log.rows) == int(log.summary["Subcycles averaged"])
    assert sum(len(b) for b in blocks) == scan.taken
    # The next scan does not inherit the run length.
    with device.scan(log_file=False, as_numpy=False) as scan:
        collect(scan, int(2.0 / scan.interval))
        assert device.scanning


# (qx40sim fault, the library's end cause, words of the cause)
FAULTS = [
    (("--fault", "hang-up+4"), qx40link.EndCause.LINE_LOST, "the module stopped answering"),
    (("--fault", "record-bad-start+3"), qx40link.EndCause.BAD_RECORD, "bad record: a record's start or end byte"),
    (("--fault", "record-bad-end+3"), qx40link.EndCause.BAD_RECORD, "bad record: a record's start or end byte"),
]


@pytest.mark.parametrize("fault,code,cause", FAULTS)
def test_a_scan_ended_by_a_fault_says_why_and_where_the_rows_are(device, start_sim, fault, code, cause):
    start_sim(*fault)
    with pytest.raises(qx40link.ScanFault) as raised:
        with device.scan(as_numpy=False) as scan:
            list(scan)
    assert raised.value.code == code and cause in str(raised.value)
    assert raised.value.log_path == os.path.abspath("ScanLog_0.txt") and "ScanLog_0.txt" in str(raised.value)
    assert 0 < raised.value.taken <= len(only_log().rows)


def test_a_scan_log_that_cannot_be_created_is_reported_before_the_start(device, start_sim, monkeypatch):
    sim = start_sim()
    # Nothing can create a file in /proc, root included.
    monkeypatch.chdir("/proc")
    with pytest.raises(qx40link.ScanLogError, match="cannot create a scan log in /proc"):
        with device.scan():
            pass
    assert not sim.transcript_lines("host opened the line", 1, seconds=0.5)


def test_blocks_to_csv_and_npz_and_back(device, start_sim):
    start_sim(*SIGNALS)
    with device.scan(seconds=1.0, keep=True, as_numpy=numpy is not None, channel_codes=CODES) as scan:
        list(scan)
    kept = scan.data()
    scan.to_csv("scan.csv")
    back = qx40link.read_csv("scan.csv")
    assert (back.labels, back.units) == (kept.labels, kept.units) == (LABELS, ["V"] * 3)
    assert [tuple(r) for r in back] == [tuple(r) for r in kept] and list(back.times) == list(kept.times)
    if numpy is not None:
        scan.to_npz("scan.npz")
        loaded = qx40link.load_npz("scan.npz")
        assert (loaded == kept).all() and (loaded.times == kept.times).all()
        assert (loaded.labels, loaded.start, loaded.interval) == (kept.labels, kept.start, kept.interval)
    # The scan log converts to the same columns (seven decimals).
    logged = only_log().to_block()
    assert logged.labels == LABELS
    for taken, row in zip(kept, logged):
        assert tuple(taken) == pytest.approx(tuple(row), abs=6e-8)


def test_an_exception_inside_the_scan_ends_it(device, start_sim):
    start_sim(*SIGNALS)
    device.set_experiment_name("interrupted run")
    with pytest.raises(KeyError):
        with device.scan(as_numpy=False, channel_codes=CODES) as scan:
            collect(scan, 3)
            raise KeyError("stop")
    assert not device.scanning
    log = only_log()
    assert log.summary["Experiment Description"] == "interrupted run"
    assert len(log.rows) >= 3


def test_a_scan_without_a_file(device, start_sim):
    start_sim(*SIGNALS)
    with device.scan(log_file=False, as_numpy=False) as scan:
        blocks = collect(scan, 3)
    assert glob.glob("ScanLog_*.txt") == []
    assert sum(len(b) for b in blocks) >= 3
    assert device.log_options[0] & qx40link.LOG_FILE == 0


def test_a_scan_that_cannot_start_raises_and_leaves_nothing_running(device, work):
    system_dir, _ = work
    (system_dir / "com1").symlink_to(system_dir / "no-module")
    with pytest.raises(qx40link.QX40Error) as raised:
        with device.scan():
            pass
    assert raised.value.export == "EX_InitDev"
    assert "no-module, which does not exist" in str(raised.value)
    assert not device.scanning


# A fresh library's first scan, then a second one: (options, sign-ons of
# each). The channel setter signs on with its codes at once but leaves
# the library not signed on, and a library not signed on signs on before
# its first scan: new channels on a fresh library cost two sign-ons, later
# new channels one, and the same setup none.
FIRST_SCANS = [
    ("built-in channels", dict(), dict(), (1, 0)),
    ("new channels", dict(channels="0-0,0-1"), dict(channels="0-0,0-1"), (2, 0)),
    ("new channels and interval", dict(channels="0-0,0-1", interval=0.5), dict(channels="0-1", interval=0.5),
     (2, 1)),
    ("one channel, then another", dict(channel=(0, 1), scan_type=0), dict(channel=(0, 2), scan_type=0), (2, 1)),
]


@pytest.mark.parametrize("first,second,sign_ons", [c[1:] for c in FIRST_SCANS], ids=[c[0] for c in FIRST_SCANS])
def test_sign_ons_of_a_first_and_a_second_scan(device, start_sim, first, second, sign_ons):
    sim = start_sim()
    counted = []
    for options in (first, second):
        blocks, _, signed = scan_counting_sign_ons(device, sim, 2, options)
        assert sum(len(b) for b in blocks) == 2
        counted.append(signed)
    assert tuple(counted) == sign_ons


def scan_counting_sign_ons(device, sim, scans, options):
    """A scan of `scans` scans: its blocks, the scan, and the sign-ons the
    simulator saw for it."""
    before = len(sim.setup_blocks())
    with device.scan(scans=scans, as_numpy=False, **options) as scan:
        blocks = list(scan)
    return blocks, scan, len(sim.setup_blocks()) - before


def test_a_second_scan_starts_without_a_sign_on_and_with_its_new_setup(device, start_sim):
    sim = start_sim("--signal", "0.0=const:0.3", "--signal", "0.1=const:-0.2")
    # (options, signs on, the last scan's values)
    for scan_options, signs_on, values in ((dict(channels="0-0", gain=2), True, (0.6,)),
                                           (dict(channels="0-0", gain=2), False, (0.6,)),
                                           (dict(channels="0-0", gain=8, conversion_rate=500), False, (2.4,)),
                                           (dict(channels="0-0,0-1", gain=8), True, (2.4, -1.6))):
        blocks, scan, signed = scan_counting_sign_ons(device, sim, 3, scan_options)
        assert (signed > 0) == signs_on, (scan_options, signed)
        assert sum(len(b) for b in blocks) == 3 and scan.status().end_cause == qx40link.EndCause.SCAN_COUNT
        # The module runs the new setup: a changed gain reads the same input larger.
        assert blocks[-1][-1] == pytest.approx(values, abs=1e-4), scan_options


def test_a_start_the_module_does_not_echo_names_the_librarys_cause(device, start_sim):
    start_sim("--fault", "no-reply:137")
    with pytest.raises(qx40link.QX40Error) as raised:
        with device.scan():
            pass
    assert raised.value.export == "EX_StartScan"
    assert "start not echoed: the module took the scan's setup but did not echo its start" in str(raised.value)
    assert not device.scanning
