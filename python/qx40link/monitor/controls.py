"""The page's scan controls: a form's text in, a checked setup out.

Every field is checked before anything reaches the driver, so that a bad
value leaves the setup as it was and the page can say which field is wrong.
"""

import math
import re

GAINS = (1, 2, 4, 8, 16, 32, 64, 128)
AVERAGES = tuple(2 ** e for e in range(16))
FILTERS = {0: "4 Hz", 1: "40 Hz", 2: "400 Hz"}
SCAN_TYPES = {0: "single channel", 1: "multi-channel", 2: "multi-channel with full-scale words"}
# The converter's rate divider: 19531.25 Hz over 11 bits, capped at 1027 Hz.
RATE_LIMITS = (19531.25 / 2047, 1027.0)
MAIN_CHANNELS = 6
POLLED_MAIN_CHANNELS = 8
SUB_CHANNELS = 16
NOT_SCANNED = 16

DEFAULTS = {"rate": "60", "interval": "", "channels": "0-0", "scan_type": "1", "gain": "1",
            "polarity": "bipolar", "filter": "2", "average": "1", "seconds": "", "log_file": True}

_CHANNEL = re.compile(r"^\s*(\d+)\s*-\s*(\d+)\s*$")


class ControlError(ValueError):
    """A control's value that cannot be used; the text names the control."""


def _number(form, name, what):
    text = str(form.get(name, DEFAULTS.get(name, ""))).strip()
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not math.isfinite(value):
        raise ControlError("%s: %r is not a number%s" % (name, text, what))
    return value


def _optional_seconds(form, name):
    if not str(form.get(name, "")).strip():
        return None
    value = _number(form, name, " of seconds")
    if value <= 0:
        raise ControlError("%s: %g s; give a time above 0, or leave it empty" % (name, value))
    return value


def _choice(form, name, choices):
    value = _number(form, name, "")
    if value not in choices:
        raise ControlError("%s: %g is not one of %s" % (name, value, ", ".join(str(c) for c in choices)))
    return int(value)


def parse_channel(text, mains=MAIN_CHANNELS):
    """(main channel, sub-channel) from "M-S"."""
    m = _CHANNEL.match(text)
    if not m:
        raise ControlError("channels: %r is not a channel M-S (e.g. 0-1)" % text.strip())
    main, sub = int(m.group(1)), int(m.group(2))
    if main >= mains or sub >= SUB_CHANNELS:
        raise ControlError("channels: %s-%s does not exist: main channel 0..%d, sub-channel 0..%d"
                           % (main, sub, mains - 1, SUB_CHANNELS - 1))
    return main, sub


def channel_codes(text):
    """The six channel codes from a list "0-0,0-1,2-3": each main channel
    scans one unbroken run of sub-channels, so the code can hold it as its
    first and last sub-channel."""
    subs = {}
    items = [t for t in text.split(",") if t.strip()]
    if not items:
        raise ControlError("channels: name at least one channel M-S")
    for item in items:
        main, sub = parse_channel(item)
        subs.setdefault(main, set()).add(sub)
    codes = [NOT_SCANNED] * MAIN_CHANNELS
    for main, chosen in subs.items():
        first, last = min(chosen), max(chosen)
        if len(chosen) != last - first + 1:
            raise ControlError("channels: main channel %d scans one run of sub-channels, such as %d-%d to %d-%d"
                               % (main, main, first, main, last))
        codes[main] = first * 16 + last
    return tuple(codes)


def _scanned(codes):
    return [(main, sub) for main, code in enumerate(codes) if code != NOT_SCANNED
            for sub in range(code >> 4, (code & 0x0F) + 1)]


def column_names(codes):
    """The scan log's column names for six channel codes: "0 - 0", ..."""
    return ["%d - %d" % c for c in _scanned(codes)]


def channel_list(codes):
    """The channels field for six channel codes: "0-0,0-1,..."."""
    return ",".join("%d-%d" % c for c in _scanned(codes))


def parse_setup(form):
    """A checked setup from the form's fields (texts, or the values a
    JSON body carries); raises ControlError naming the first bad field."""
    setup = {
        "rate": _number(form, "rate", " of hertz"),
        "interval": _optional_seconds(form, "interval"),
        "scan_type": _choice(form, "scan_type", tuple(SCAN_TYPES)),
        "gain": _choice(form, "gain", GAINS),
        "filter": _choice(form, "filter", tuple(FILTERS)),
        "average": _choice(form, "average", AVERAGES),
        "seconds": _optional_seconds(form, "seconds"),
        "log_file": form.get("log_file", DEFAULTS["log_file"]) in (True, "1", "on", "true"),
    }
    low, high = RATE_LIMITS
    if not low <= setup["rate"] <= high:
        raise ControlError("rate: %g Hz is outside %.2f..%g Hz" % (setup["rate"], low, high))
    polarity = str(form.get("polarity", DEFAULTS["polarity"])).strip()
    if polarity not in ("bipolar", "unipolar"):
        raise ControlError("polarity: %r is neither bipolar nor unipolar" % polarity)
    setup["bipolar"] = polarity == "bipolar"
    channels = str(form.get("channels", DEFAULTS["channels"]))
    if setup["scan_type"] == 0:
        items = [t for t in channels.split(",") if t.strip()]
        if len(items) != 1:
            raise ControlError("channels: a single-channel scan reads one channel M-S")
        setup["channel"] = parse_channel(items[0], POLLED_MAIN_CHANNELS)
        setup["columns"] = ["%d - %d" % setup["channel"]]
    else:
        setup["codes"] = channel_codes(channels)
        setup["columns"] = column_names(setup["codes"])
        if setup["scan_type"] == 2:
            setup["columns"] = ["full scale 1", "full scale 2"] + setup["columns"]
    return setup


def parse_digital_out(form):
    value = _number(form, "value", "")
    if value != int(value) or not 0 <= value <= 255:
        raise ControlError("value: %g is not a byte 0..255" % value)
    return int(value)
