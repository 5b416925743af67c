"""Scans as context managers, against the scan logs the driver writes and
the simulator's transcript."""

import glob
import os

import pytest

import qx40link

try:
    import numpy
except ImportError:
    numpy = None

SIGNALS = ["--signal", "0.0=sine:2.0,0.5", "--signal", "0.1=ramp:-1.0,0.2", "--signal", "1.2=const:-3.25"]
CODES = (0x01, 0x22, 16, 16, 16, 16)
COLUMNS = ["0 - 0", "0 - 1", "1 - 2"]
LABELS = ["0-0", "0-1", "1-2"]


def collect(scan, scans):
    """Blocks from `scan` until at least `scans` scans arrived."""
    blocks = []
    for block in scan:
        blocks.append(block)
        if sum(len(b) for b in blocks) >= scans:
            break
    return blocks


def only_log():
    logs = glob.glob("ScanLog_*.txt")
    assert len(logs) == 1, logs
    return qx40link.read_scan_log(logs[0])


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
        assert list(b.times) == [i * scan.interval for i in range(b.first, b.first + len(b))]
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


# (scan options, what the last sign-on's setup frames and the start carry:
#  frame 1 byte 0 (gain code x 4), frame 1 byte 1 bit 0x10 (unipolar),
#  frame 3 (average, filter), the six codes (frames 6 to 9), start command)
REACHING = [
    ({"gain": 8, "average": 4, "filter": 1, "polarity": "unipolar", "channels": "0-0,2-3..4"},
     (12, 0x10, (4, 1), (0x00, 16, 0x34, 16, 16, 16), "start scan type 1")),
    ({"gain": 128, "channel_codes": (16, 0x11), "scan_type": "multi-fullscale"},
     (28, 0, (1, 2), (16, 0x11, 16, 16, 16, 16), "start scan type 2")),
    ({"channel": (2, 5), "filter": 2},
     (0, 0, (1, 2), (16, 16, 0x55, 16, 16, 16), "start scan type 0")),
]


@pytest.mark.parametrize("given,expected", REACHING)
def test_options_reach_the_module(device, start_sim, given, expected):
    sim = start_sim()
    with device.scan(log_file=False, as_numpy=False, **given) as scan:
        collect(scan, 2)
    gain_code, unipolar, frame3, codes, start = expected
    block = sim.setup_blocks()[-1]
    assert block[0][0] == gain_code and block[0][1] & 0x10 == unipolar
    assert block[2] == frame3
    chan = [block[5][1], block[6][0], block[6][1], block[7][0], block[7][1], block[8][0]]
    assert tuple(chan) == codes
    assert sim.transcript_lines(start, 1), start


def test_a_single_channel_scan_reads_the_channel_it_names(device, start_sim):
    sim = start_sim("--signal", "0.0=const:1.5", "--signal", "2.0=const:-2.25", "--signal", "2.1=const:3.0")
    with device.scan(channel=(2, 0), as_numpy=False) as scan:
        scans = [s for b in collect(scan, 3) for s in b]
    assert scan.labels == ["2-0"] and scan.points == 1
    assert all(s == pytest.approx((-2.25,), abs=2e-6) for s in scans)
    assert sim.transcript_lines("select channel 2.0", 1)
    assert only_log().columns == ["2 - 0"]


def test_values_at_the_converter_or_referred_to_the_input(device, start_sim):
    start_sim("--signal", "0.0=const:0.5")
    for referred, volts, unit in ((False, 2.0, "V"), (True, 0.5, "V (input)")):
        with device.scan(log_file=False, gain=4, input_referred=referred, as_numpy=False) as scan:
            block = collect(scan, 2)[0]
        assert block.units == [unit]
        assert block[0][0] == pytest.approx(volts, abs=2e-6)


@pytest.mark.xfail(reason="issue 17: the interval the library reports is rounded to 0.001 s until the "
                          "lead's mend makes EX_GetScanInterval report the applied one", strict=False)
def test_times_follow_the_modules_record_times(device, start_sim):
    sim = start_sim(*SIGNALS)
    with device.scan(log_file=False, as_numpy=False, channel_codes=CODES) as scan:
        collect(scan, 12)
    sent = sim.record_times(len(LABELS) * 3 + 2)
    period = (sent[-1] - sent[0]) / (len(sent) - 1)
    assert scan.interval == pytest.approx(period, abs=2e-6)


@pytest.mark.xfail(reason="issue 17: a chosen interval reaches the module once the lead's mend is on main",
                   strict=False)
def test_a_chosen_interval_reaches_the_module(device, start_sim):
    sim = start_sim()
    with device.scan(log_file=False, as_numpy=False, interval=0.5) as scan:
        collect(scan, 3)
    lo, mid = sim.setup_blocks()[-1][4]
    hi = sim.setup_blocks()[-1][5][0]
    assert (hi * 65536 + mid * 256 + lo + 1) / 4882.8125 == pytest.approx(0.5, abs=2.1e-4)
    assert scan.interval == pytest.approx(0.5, abs=2.1e-4)


def test_an_interval_outside_the_limits_is_refused_with_them(device, start_sim):
    start_sim()
    with pytest.raises(ValueError, match="outside the limits of this setup: above 0.087 s and below"):
        with device.scan(log_file=False, interval=0.01):
            pass
    assert not device.scanning


# (qx40sim fault, words of the cause)
FAULTS = [
    (("--fault", "hang-up+4"), "the module stopped answering"),
    (("--fault", "record-bad-start+3"), "bad record: a record did not start as a record does"),
    (("--fault", "record-bad-end+3"), "bad record: a record did not end as a record does"),
]


@pytest.mark.parametrize("fault,cause", FAULTS)
def test_a_scan_ended_by_a_fault_says_why_and_where_the_rows_are(device, start_sim, fault, cause):
    start_sim(*fault)
    with pytest.raises(qx40link.ScanFault) as raised:
        with device.scan(as_numpy=False) as scan:
            list(scan)
    assert cause in str(raised.value)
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
