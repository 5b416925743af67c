"""Scans as context managers, against the scan logs the driver writes."""

import glob

import pytest

import qx40link

try:
    import numpy
except ImportError:
    numpy = None

SIGNALS = ["--signal", "0.0=sine:2.0,0.5", "--signal", "0.1=ramp:-1.0,0.2", "--signal", "1.2=const:-3.25"]
CODES = (0x01, 0x22, 16, 16, 16, 16)
COLUMNS = ["0 - 0", "0 - 1", "1 - 2"]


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


def test_a_scan_ends_by_its_run_length(device, start_sim):
    start_sim(*SIGNALS)
    device.channel_codes = CODES
    with device.scan(seconds=2.0, as_numpy=False) as scan:
        blocks = list(scan)  # ends by itself
    log = only_log()
    expected = 2.0 / scan.interval
    assert abs(len(log.rows) - expected) <= 2, (len(log.rows), expected)
    assert 0 < scan.taken <= len(log.rows)
    assert sum(len(b) for b in blocks) == scan.taken


def test_an_exception_inside_the_scan_ends_it(device, start_sim):
    start_sim(*SIGNALS)
    device.channel_codes = CODES
    device.set_experiment_name("interrupted run")
    with pytest.raises(KeyError):
        with device.scan(as_numpy=False) as scan:
            collect(scan, 3)
            raise KeyError("stop")
    assert not device.scanning
    log = only_log()
    assert log.summary["Experiment Description"] == "interrupted run"
    assert len(log.rows) >= 3


def test_a_scan_without_a_file(device, start_sim):
    start_sim(*SIGNALS)
    device.channel_codes = CODES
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
    assert not device.scanning
