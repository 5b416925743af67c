"""Scan options: checked before anything reaches the driver."""

import ctypes

import pytest

import qx40link
from qx40link import options

# (channels as given, the six codes, the column labels)
CHANNELS = [
    ("0-0,0-1,2-3", (0x01, 16, 0x33, 16, 16, 16), ["0-0", "0-1", "2-3"]),
    ("0-0..3, 5-15", (0x03, 16, 16, 16, 16, 0xFF), ["0-0", "0-1", "0-2", "0-3", "5-15"]),
    ("0x01,0x00", (0x01, 0x00, 16, 16, 16, 16), ["0-0", "0-1", "1-0"]),
    ("16,16,0x22", (16, 16, 0x22, 16, 16, 16), ["2-2"]),
    ([(1, 4), (1, 5)], (16, 0x45, 16, 16, 16, 16), ["1-4", "1-5"]),
    (["3-7"], (16, 16, 16, 0x77, 16, 16), ["3-7"]),
]


@pytest.mark.parametrize("given,codes,labels", CHANNELS)
def test_channels_become_codes_and_labels(given, codes, labels):
    assert options.check_options({"channels": given})["channels"] == codes
    assert options.channel_labels(codes) == labels


# (options, words of the ValueError)
REFUSED = [
    ({"gain": 264}, "gain must be one of 1, 2, 4, 8, 16, 32, 64, 128, not 264"),
    ({"port": 256}, "port must be 0..255, not 256"),
    ({"port": "COM1"}, "port must be an integer"),
    ({"average": 3}, "average must be one of 1, 2, 4"),
    ({"filter": 9}, "filter must be one of 0, 1, 2"),
    ({"polarity": "plus"}, "polarity must be"),
    ({"conversion_rate": 5}, "conversion_rate must be 9.55..1027 Hz"),
    ({"scan_type": 3}, "scan_type must be"),
    ({"seconds": 0}, "seconds must be at least 0.001"),
    ({"seconds": -2}, "seconds must be at least 0.001"),
    ({"interval": 0}, "interval must be above 0 s"),
    ({"scan_rate": -1}, "scan_rate must be above 0"),
    ({"interval": 1, "scan_rate": 2}, "give interval or scan_rate, not both"),
    ({"channels": "0-0,0-2"}, "main channel 0 reads one run of consecutive sub-channels"),
    ({"channels": "2-3,0-0"}, "in the order the module scans them"),
    ({"channels": "0-0,0-0"}, "listed once each"),
    ({"channels": "6-0"}, "main channel must be 0..5"),
    ({"channels": "0-16"}, "sub-channel must be 0..15"),
    ({"channels": "0-0,0x01"}, "not both"),
    ({"channel_codes": (0x50,)}, "first sub-channel (5) is above its last (0)"),
    ({"channel": (2, 0), "scan_type": "multi"}, "contradicts it"),
    ({"channel": (2, 0), "channels": "0-0"}, "give channel or channels"),
    ({"scan_type": "single", "channels": "0-0"}, "a single-channel scan reads one input"),
    ({"config": "/nonexistent/qx40link.ini"}, "no such file"),
    ({"gian": 8}, "unknown scan option gian"),
    ({"inputs": {"0-0": {"scale": 0, "unit": "bar"}}}, "input 0-0: scale must not be 0"),
    ({"inputs": {"0-0": "tank,scale=10"}}, "input 0-0: give the unit of the scaled values"),
    ({"inputs": {"0-0": "tank,unit=bar]"}}, "must not hold"),
    ({"inputs": {"0-0": "tank,gain=10"}}, "an input is described as name=...,scale=...,offset=...,unit=..."),
    ({"inputs": {"6-0": "tank"}}, "main channel must be 0..5"),
    ({"inputs": ["0-0"]}, "inputs must map inputs"),
    ({"channels": "0-0,0-1", "inputs": {"2-0": "tank"}}, "inputs names 2-0, which the scan does not read "
                                                         "(it reads 0-0, 0-1)"),
    ({"channels": "0-0,0-1", "inputs": {"0-0": "0-1"}}, "two columns would be named 0-1"),
    ({"channel": "2-0", "inputs": {"0-0": "tank"}}, "which the scan does not read (it reads 2-0)"),
]


@pytest.mark.parametrize("given,words", REFUSED)
def test_a_value_outside_its_range_is_refused_before_any_call(given, words):
    with pytest.raises(ValueError, match=words.replace("(", r"\(").replace(")", r"\)")):
        options.check_options(given)


def test_inputs_are_normalised():
    checked = options.check_options({"channels": "0-0..2", "inputs": {
        "0-0": "tank,scale=10,unit=bar", (0, 1): {"name": "flow", "scale": 25, "offset": -25, "unit": "l/min"},
        " 0-2": options.Input("supply")}})["inputs"]
    assert checked == {"0-0": options.Input("tank", 10.0, 0.0, "bar"),
                       "0-1": options.Input("flow", 25.0, -25.0, "l/min"), "0-2": options.Input("supply")}
    assert [i.scaled for i in checked.values()] == [True, True, False]


def test_options_are_normalised():
    checked = options.check_options({"channel": "2-0", "scan_rate": 4, "seconds": None, "gain": "8",
                                     "polarity": "unipolar", "scan_type": None})
    assert checked == {"channel": (2, 0), "scan_type": 0, "interval": 0.25, "seconds": None, "gain": 8,
                       "polarity": False}


def test_read_outside_the_with_block_says_how_to_start_the_scan():
    with pytest.raises(RuntimeError, match=r"inside \"with dev.scan\(...\) as scan:\""):
        qx40link.Scan(RingOnly([], 1), as_numpy=False).read()


class RingOnly:
    """The take-out and the status of a running scan alone: each take-out
    hands out the next of `takes`, (first record, scans, scans not stored
    so far), and then nothing."""

    def __init__(self, takes, points):
        self.takes, self.points, self.library, self.not_stored = list(takes), points, self, 0

    def _function(self, name):
        assert name == "qx40_take_scans"
        return self.take

    def take(self, values, count, taken, left, running, first):
        at, n, self.not_stored = self.takes.pop(0) if self.takes else (0, 0, self.not_stored)
        assert n <= count
        taken._obj.value, left._obj.value, running._obj.value, first._obj.value = n, 0, 1, at
        return 1

    def qx40_get_scan_status(self, status):
        status._obj.running, status._obj.scansNotStored = 1, self.not_stored
        return 1


def ring_scan(takes, points, **options):
    scan = qx40link.Scan(RingOnly(takes, points), as_numpy=False, block_scans=64, **options)
    scan.points, scan._values, scan.interval = points, (ctypes.c_double * (64 * points))(), 0.5
    scan.labels = scan.units = ["x"] * points
    return scan


def test_scans_the_full_ring_did_not_store_are_counted_and_jumped_over():
    scan = ring_scan([(0, 64, 0), (64, 36, 0), (110, 20, 10)], 3)
    assert (len(scan.read()), scan.read().first) == (64, 64)
    with pytest.raises(qx40link.ScanOverflow, match="10 scans were not stored") as raised:
        scan.read()
    assert raised.value.dropped == scan.dropped == 10
    # The scans taken with the news stay, and start where they were recorded.
    after = scan.read()
    assert (after.first, len(after), after.times[0], scan.taken) == (110, 20, 55.0, 120)


def test_a_read_that_times_out_raises_and_keeps_the_scans_that_came():
    scan = ring_scan([(0, 5, 0)], 3, poll_s=0.01)
    with pytest.raises(qx40link.ScanTimeout) as raised:
        scan.read(min_scans=10, timeout=0.2)
    assert (raised.value.wanted, raised.value.got) == (10, 5)
    assert "5 of the 10 scans asked for came within 0.2 s" in str(raised.value)
    kept = scan.read(min_scans=5, timeout=0.2)
    assert (len(kept), kept.first, scan.taken) == (5, 0, 5)
