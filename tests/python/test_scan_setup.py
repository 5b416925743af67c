"""What a scan's options give the module, and the times and values that
come back, against the simulator's transcript."""

import pytest

from qx40link import options
from conftest import CODES, LABELS, SIGNALS, collect, only_log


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
    # The file first, then the options over it.
    ({"config": "setup.ini", "filter": 1},
     (16, 0, (8, 1), (0x01, 16, 16, 16, 16, 16), "start scan type 1")),
]
SETUP_INI = "[MAIN]\ngain=16\nremoteAvg=8\nfilter=0\n[SubChannels]\n0=1\n"


@pytest.mark.parametrize("given,expected", REACHING)
def test_options_reach_the_module(device, start_sim, given, expected):
    sim = start_sim()
    with open("setup.ini", "w") as f:
        f.write(SETUP_INI)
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


def test_inputs_name_their_columns_and_scale_the_inputs_volts(device, start_sim):
    start_sim("--signal", "0.0=const:0.5", "--signal", "0.1=const:-1.25", "--signal", "0.2=const:0.25")
    inputs = {"0-0": options.Input("tank", scale=10, unit="bar"), "0-1": "flow,scale=4,offset=5,unit=l/min",
              "0-2": "supply"}
    # The scaling is of the input's volts, whatever the gain.
    with device.scan(log_file=False, gain=4, channels="0-0..2", inputs=inputs, keep=True, as_numpy=False) as scan:
        collect(scan, 2)
    assert (scan.labels, scan.units, scan.channels) == (["tank", "flow", "supply"], ["bar", "l/min", "V"],
                                                        ["0-0", "0-1", "0-2"])
    assert scan.inputs[1] == options.Input("flow", 4, 5, "l/min")
    assert scan.data()[0] == pytest.approx((5.0, 0.0, 1.0), abs=1e-4)
    scan.to_csv("scaled.csv")
    with open("scaled.csv") as f:
        assert f.readline() == "time [s],tank [bar],flow [l/min],supply [V]\n"
    # Volts on request: the names stay.
    with device.scan(log_file=False, gain=4, channels="0-0..2", inputs=inputs, volts=True, input_referred=True,
                     as_numpy=False) as scan:
        block = collect(scan, 2)[0]
    assert (block.labels, block.units) == (["tank", "flow", "supply"], ["V (input)"] * 3)
    assert block[0] == pytest.approx((0.5, -1.25, 0.25), abs=2e-6)


def test_times_follow_the_modules_record_times(device, start_sim):
    sim = start_sim(*SIGNALS)
    with device.scan(log_file=False, as_numpy=False, channel_codes=CODES) as scan:
        collect(scan, 20)
    sent = sim.record_times(len(LABELS) * 3 + 2)
    # The module's pace as the slope through its record times: a byte
    # written late on a busy machine moves one time, not the slope. The
    # interval rounded to a millisecond would be off by up to 500 us.
    n = len(sent)
    mean_k, mean_t = (n - 1) / 2, sum(sent) / n
    period = sum((k - mean_k) * (t - mean_t) for k, t in enumerate(sent)) / sum((k - mean_k) ** 2 for k in range(n))
    assert scan.interval == pytest.approx(period, abs=2e-5)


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
    with pytest.raises(ValueError, match=r"interval 0.01 s is too short for this setup: it must be longer than "
                                         r"0.087 s and shorter than \d+ s"):
        with device.scan(log_file=False, interval=0.01):
            pass
    assert not device.scanning
    # The limits named are the scan's: with four inputs its shortest interval is longer.
    with pytest.raises(ValueError) as raised:
        with device.scan(log_file=False, interval=0.01, channels="0-0..3"):
            pass
    with device.scan(log_file=False, channels="0-0..3") as scan:
        low, high = scan.interval_limits
    assert low > 0.087 and "longer than %g s and shorter than %g s" % (low, high) in str(raised.value)
