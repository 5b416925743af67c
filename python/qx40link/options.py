"""Scan options: what a scan is to do, checked before anything reaches the
driver and applied to a Device before the sign-on, so that the module is
programmed with them.

    options = check_options({"channels": "0-0,0-1,2-3", "gain": 8, "interval": 0.5})
    apply_options(device, options)      # then sign on and start the scan

Device.scan, `python3 -m qx40link scan` and the live monitor share this
one description. Every value outside its export's range is a ValueError
naming the option, before any setter runs.

Options (all optional):

    config           path of a configuration file to load first ("" or True:
                     QX40LINK.INI of the system directory)
    port             zero-based port number 0..255 (0 is COM1)
    gain             1, 2, 4, ... 128
    average          on-device averaging, a power of two 1..32768
    polarity         "bipolar" (-5..+5 V) or "unipolar" (0..5 V)
    filter           0, 1 or 2 (4, 40, 400 Hz)
    conversion_rate  the converter's rate in Hz, 9.55..1027
    scan_type        "single", "multi" or "multi-fullscale" (or 0, 1, 2)
    channels         what a multi-channel scan reads: "0-0,0-1,2-3", ranges
                     "0-0..3", or a sequence of (main, sub) pairs
    channel_codes    the six raw channel codes instead (fewer: the rest 16)
    channel          (main, sub): a single-channel scan of that input (a
                     single-channel scan without it reads the polled channel)
    interval         seconds between scans
    scan_rate        scans per second (instead of interval)
    seconds          run length; None for unlimited
    inputs           what is wired to the inputs: {"0-0": Input("tank", scale=10,
                     unit="bar"), ...} (or dicts of name, scale, offset, unit,
                     or the text "name=tank,scale=10,unit=bar"): a column's
                     name, and its values as scale x the input's volts + offset
"""

import numbers
import os
import shutil
import stat
import sys
import tempfile
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .ports import system_directory

GAINS = (1, 2, 4, 8, 16, 32, 64, 128)
AVERAGES = tuple(1 << k for k in range(16))
FILTERS = (0, 1, 2)
SCAN_TYPES = {"single": 0, "multi": 1, "multi-fullscale": 2}
POLARITIES = {"bipolar": True, "unipolar": False}
# The rate divider's 11 bits give 19531.25 / 2047 = 9.5414 Hz at the
# slowest (below it the register wraps and the module converts at an
# unrelated rate); the driver caps the fastest at 1027 Hz.
CONVERSION_RATES = (9.55, 1027.0)
MAIN_CHANNELS = 6
SUB_CHANNELS = 16
NOT_SCANNED = 16
# EX_SetLengthOfRunMs takes an unsigned 32-bit count of milliseconds.
LONGEST_RUN_S = (2 ** 32 - 1) / 1000.0
# Scans one take-out may ask for: the ring never holds more.
LONGEST_BLOCK = 1 << 20

# Data logging option bits (EX_SetDataLogOptions).
LOG_FILE = 1
LOG_MEMORY = 2
LOG_STOP_WHEN_FULL = 4
LOG_LIMIT_FILE_SIZE = 8

OPTIONS = ("config", "port", "gain", "average", "polarity", "filter", "conversion_rate", "scan_type",
           "channels", "channel_codes", "channel", "interval", "scan_rate", "seconds", "inputs")


# ---- single values ------------------------------------------------------

def _integer(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        if isinstance(value, str):
            try:
                return int(value, 0)
            except ValueError:
                pass
        raise ValueError("%s must be an integer, not %r" % (name, value))
    return int(value)


def _real(name, value):
    if isinstance(value, bool):
        raise ValueError("%s must be a number, not %r" % (name, value))
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError("%s must be a number, not %r" % (name, value)) from None
    if number != number or number in (float("inf"), float("-inf")):
        raise ValueError("%s must be a finite number, not %r" % (name, value))
    return number


def check_in(name: str, value: Any, allowed: Sequence[int]) -> int:
    """`value` as an integer when it is one of `allowed`, else ValueError."""
    number = _integer(name, value)
    if number not in allowed:
        raise ValueError("%s must be one of %s, not %r" % (name, ", ".join(map(str, allowed)), value))
    return number


def check_range(name: str, value: Any, low: int, high: int) -> int:
    """`value` as an integer within low..high, else ValueError."""
    number = _integer(name, value)
    if not low <= number <= high:
        raise ValueError("%s must be %d..%d, not %r" % (name, low, high, value))
    return number


def check_byte(name: str, value: Any) -> int:
    return check_range(name, value, 0, 255)


def check_port(value: Any) -> int:
    return check_byte("port", value)


def check_gain(value: Any) -> int:
    return check_in("gain", value, GAINS)


def check_average(value: Any) -> int:
    return check_in("average", value, AVERAGES)


def check_filter(value: Any) -> int:
    return check_in("filter", value, FILTERS)


def check_polarity(value: Any) -> bool:
    """True for bipolar: "bipolar", "unipolar", a bool, or 1 and 0."""
    if isinstance(value, bool) or value in (0, 1):
        return bool(value)
    if isinstance(value, str) and value.lower() in POLARITIES:
        return POLARITIES[value.lower()]
    raise ValueError("polarity must be \"bipolar\" or \"unipolar\", not %r" % (value,))


def check_scan_type(value: Any) -> int:
    """0, 1 or 2, also by name."""
    if isinstance(value, str) and value.lower() in SCAN_TYPES:
        return SCAN_TYPES[value.lower()]
    try:
        return check_in("scan_type", value, tuple(SCAN_TYPES.values()))
    except ValueError:
        raise ValueError("scan_type must be %s (or 0, 1, 2), not %r"
                         % (", ".join('"%s"' % n for n in SCAN_TYPES), value)) from None


def check_conversion_rate(value: Any) -> float:
    rate = _real("conversion_rate", value)
    low, high = CONVERSION_RATES
    if not low <= rate <= high:
        raise ValueError("conversion_rate must be %.2f..%g Hz, not %r" % (low, high, value))
    return rate


def check_seconds(value: Any) -> Optional[float]:
    """A run length in seconds, or None for unlimited."""
    if value is None:
        return None
    seconds = _real("seconds", value)
    if not 0.001 <= seconds <= LONGEST_RUN_S:
        raise ValueError("seconds must be at least 0.001 and at most %d, not %r" % (LONGEST_RUN_S, value))
    return seconds


def check_interval(value: Any, name: str = "interval") -> float:
    seconds = _real(name, value)
    if seconds <= 0:
        raise ValueError("%s must be above 0 s, not %r" % (name, value))
    return seconds


def check_scan_rate(value: Any) -> float:
    rate = _real("scan_rate", value)
    if rate <= 0:
        raise ValueError("scan_rate must be above 0 scans per second, not %r" % (value,))
    return rate


# ---- channels -------------------------------------------------------------

def check_channel(value: Any) -> Tuple[int, int]:
    """(main 0..5, sub 0..15) from a pair or a label "2-0"."""
    if isinstance(value, str):
        pairs = _parse_label(value.strip())
        if len(pairs) != 1:
            raise ValueError("channel must be one input, e.g. 2-0, not %r" % (value,))
        return pairs[0]
    try:
        main, sub = value
    except (TypeError, ValueError):
        raise ValueError("channel must be a pair (main channel, sub-channel), not %r" % (value,)) from None
    return (check_range("main channel", main, 0, MAIN_CHANNELS - 1),
            check_range("sub-channel", sub, 0, SUB_CHANNELS - 1))


def _parse_label(item):
    """[(main, sub), ...] of "M-S" or "M-S..T"."""
    main_text, sep, subs = item.partition("-")
    if not sep:
        raise ValueError("a channel is main-sub, e.g. 0-1, not %r" % (item,))
    first, dots, last = subs.partition("..")
    main = check_range("main channel", main_text.strip(), 0, MAIN_CHANNELS - 1)
    first = check_range("sub-channel", first.strip(), 0, SUB_CHANNELS - 1)
    last = check_range("sub-channel", last.strip(), 0, SUB_CHANNELS - 1) if dots else first
    if last < first:
        raise ValueError("sub-channels %d..%d of %r run backwards" % (first, last, item))
    return [(main, s) for s in range(first, last + 1)]


def codes_from_channels(channels):
    """The six channel codes that read exactly `channels`, a sequence of
    (main, sub) pairs in scan order. The module reads one run of
    consecutive sub-channels per main channel, main channels 0 to 5 in
    turn, so any other set or order is refused."""
    pairs = [check_channel(c) for c in channels]
    if not pairs:
        raise ValueError("channels must name at least one input")
    if pairs != sorted(set(pairs)):
        raise ValueError("channels must be listed once each in the order the module scans them (main "
                         "channel, then sub-channel, rising): %s" % ",".join(label(p) for p in sorted(set(pairs))))
    codes = [NOT_SCANNED] * MAIN_CHANNELS
    for main in range(MAIN_CHANNELS):
        subs = [s for m, s in pairs if m == main]
        if not subs:
            continue
        if subs != list(range(subs[0], subs[-1] + 1)):
            raise ValueError("main channel %d reads one run of consecutive sub-channels; %s has gaps"
                             % (main, ",".join(label((main, s)) for s in subs)))
        codes[main] = subs[0] * 16 + subs[-1]
    return tuple(codes)


def check_codes(codes: Sequence[Any]) -> Tuple[int, ...]:
    """Up to six raw channel codes (16: not scanned), padded to six. A code
    whose first sub-channel lies above its last is refused (the driver
    would quietly drop it)."""
    codes = [check_byte("channel code", c) for c in codes]
    if not 1 <= len(codes) <= MAIN_CHANNELS:
        raise ValueError("one to six channel codes, for main channels 0..5")
    for main, code in enumerate(codes):
        if code != NOT_SCANNED and (code >> 4) > (code & 15):
            raise ValueError("channel code 0x%02X of main channel %d: its first sub-channel (%d) is above "
                             "its last (%d)" % (code, main, code >> 4, code & 15))
    if all(code == NOT_SCANNED for code in codes):
        raise ValueError("channel code 0x10 (16) of main channel 0 marks it as not scanned, and no other main "
                         "channel is scanned: the codes read no input (main channel 0, sub-channel 0 alone is 0-0, "
                         "or the code 0x00)")
    return tuple(codes) + (NOT_SCANNED,) * (MAIN_CHANNELS - len(codes))


def parse_channels(text: str) -> Tuple[int, ...]:
    """Six channel codes from text: inputs "0-0,0-1,2-3" (ranges "0-0..3"),
    or raw codes "0x01,16,0x33"."""
    items = [item.strip() for item in str(text).split(",") if item.strip()]
    if not items:
        raise ValueError("no channels given")
    labelled = ["-" in item for item in items]
    if all(labelled):
        return codes_from_channels([p for item in items for p in _parse_label(item)])
    if not any(labelled):
        return check_codes(items)
    raise ValueError("channels are either inputs (0-0,0-1) or channel codes (0x01,16), not both")


def check_channels(value: Any) -> Tuple[int, ...]:
    """Six codes from a text or a sequence of pairs or labels."""
    if isinstance(value, str):
        return parse_channels(value)
    return codes_from_channels([p for item in value
                                for p in (_parse_label(item) if isinstance(item, str) else [item])])


def channels_of(codes):
    """[(main, sub), ...] that six channel codes read, in scan order."""
    pairs = []
    for main, code in enumerate(codes):
        if code != NOT_SCANNED and (code >> 4) <= (code & 15):
            pairs.extend((main, s) for s in range((code >> 4), (code & 15) + 1))
    return pairs


def label(pair):
    """"2-3" for main channel 2, sub-channel 3."""
    return "%d-%d" % pair


def channel_labels(codes: Sequence[int]) -> List[str]:
    """["0-0", "0-1", ...]: the columns six channel codes give, in scan order."""
    return [label(p) for p in channels_of(codes)]


def single_channel_codes(channel):
    """The codes that make the multi-channel setup read `channel` alone, so
    that one value per scan reaches the ring and the log names the input."""
    main, sub = channel
    codes = [NOT_SCANNED] * MAIN_CHANNELS
    codes[main] = sub * 16 + sub
    return tuple(codes)


# ---- what is wired to the inputs ----------------------------------------------

class Input:
    """What is wired to one input: the name of its column and the linear
    scaling of the input's volts to engineering units,

        value = scale x volts at the input + offset     (in `unit`)

    so a 0-10 V transmitter of 0-100 bar is Input("tank", scale=10,
    unit="bar"). The input's volts are the converter's divided by the gain,
    so the scaling holds at any gain. Without scale, offset and unit the
    column keeps volts and only takes the name."""

    def __init__(self, name: Optional[str] = None, scale: float = 1.0, offset: float = 0.0,
                 unit: Optional[str] = None) -> None:
        self.name = None if name is None else _text("name", name, "\n")
        self.scale = _real("scale", scale)
        self.offset = _real("offset", offset)
        self.unit = None if unit is None else _text("unit", unit, "\n[]")
        if self.scale == 0:
            raise ValueError("scale must not be 0: every value would be the offset")
        if self.scaled and self.unit is None:
            raise ValueError("give the unit of the scaled values (unit=bar, ...)")

    @property
    def scaled(self) -> bool:
        """True when the values are engineering units, not volts."""
        return self.unit is not None or self.scale != 1.0 or self.offset != 0.0

    def __eq__(self, other):
        return isinstance(other, Input) and vars(self) == vars(other)

    def __repr__(self):
        return "Input(%r, scale=%r, offset=%r, unit=%r)" % (self.name, self.scale, self.offset, self.unit)


def _text(name, value, refused):
    if not isinstance(value, str) or not value.strip():
        raise ValueError("%s must be a text, not %r" % (name, value))
    if any(c in value for c in refused):
        raise ValueError("%s %r must not hold %s" % (name, value, " or ".join(repr(c) for c in refused)))
    return value.strip()


def parse_input(text):
    """An Input from "name=tank,scale=10,offset=0,unit=bar" (a first part
    without "=" is the name: "tank,scale=10,unit=bar")."""
    fields = {}
    for i, part in enumerate(p.strip() for p in str(text).split(",")):
        key, sep, value = part.partition("=")
        if not sep and i == 0:
            key, value = "name", part
        elif not sep or key.strip() not in ("name", "scale", "offset", "unit"):
            raise ValueError("%r: an input is described as name=...,scale=...,offset=...,unit=..." % (text,))
        fields[key.strip()] = value.strip()
    return Input(**fields)


def check_inputs(value):
    """{label "M-S": Input} from a mapping of inputs (labels or pairs) to
    Inputs, dicts or texts."""
    try:
        items = list(value.items())
    except AttributeError:
        raise ValueError("inputs must map inputs (\"0-0\") to what is wired there, not %r" % (value,)) from None
    checked = {}
    for where, given in items:
        channel = label(check_channel(where))
        try:
            if isinstance(given, Input):
                checked[channel] = given
            elif isinstance(given, dict):
                checked[channel] = Input(**given)
            else:
                checked[channel] = parse_input(given)
        except (TypeError, ValueError) as e:
            raise ValueError("input %s: %s" % (channel, e)) from None
    return checked


def column_inputs(columns, inputs):
    """The Input of each column (a plain one where none is given); ValueError
    for an input the scan does not read, or two columns of one name."""
    unread = sorted(set(inputs) - set(columns))
    if unread:
        raise ValueError("inputs names %s, which the scan does not read (it reads %s)"
                         % (", ".join(unread), ", ".join(columns)))
    chosen = [inputs.get(c) or Input() for c in columns]
    names = [i.name or c for i, c in zip(chosen, columns)]
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        raise ValueError("two columns would be named %s" % ", ".join(twice))
    return chosen


def scan_columns(checked):
    """The labels of the columns a checked set of options reads, or None
    when they come from the driver's setup."""
    if "channel" in checked:
        return [label(checked["channel"])]
    codes = checked.get("channels", checked.get("channel_codes"))
    if codes is None:
        return None
    return (["fullscale 1", "fullscale 2"] if checked.get("scan_type") == 2 else []) + channel_labels(codes)


# ---- a whole set ------------------------------------------------------------

_CHECKS: Dict[str, Callable[[Any], Any]] = {
    "port": check_port,
    "gain": check_gain,
    "average": check_average,
    "polarity": check_polarity,
    "filter": check_filter,
    "conversion_rate": check_conversion_rate,
    "scan_type": check_scan_type,
    "channels": check_channels,
    "channel_codes": check_codes,
    "channel": check_channel,
    "interval": check_interval,
    "scan_rate": check_scan_rate,
    "seconds": check_seconds,
    "inputs": check_inputs,
}


# No configuration file comes near this; a larger "file" (a link to
# /dev/zero, a log given by mistake) is refused before it is read.
CONFIG_LIMIT = 1 << 20


def _check_config(value):
    if value is True or value == "":
        return ""
    path = os.fspath(value)
    try:
        check_config_file(path)
    except ValueError as e:
        raise ValueError("config: %s" % e) from None
    return path


def check_config_file(path):
    """ValueError unless `path` is a regular file of at most CONFIG_LIMIT
    bytes (a directory, a device or a pipe is no configuration file)."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise ValueError("no such file: %s" % path) from None
    if stat.S_ISDIR(st.st_mode):
        raise ValueError("%s is a directory, not a configuration file" % path)
    if not stat.S_ISREG(st.st_mode):
        raise ValueError("%s is not a regular file (a device or a pipe?), not a configuration file" % path)
    if st.st_size > CONFIG_LIMIT:
        raise ValueError("%s is larger than 1 MiB (%d bytes): not a configuration file" % (path, st.st_size))


def read_config_file(path):
    """The bytes of the configuration file at `path` (check_config_file),
    read no further than CONFIG_LIMIT whatever the file does meanwhile."""
    check_config_file(path)
    with open(path, "rb") as f:
        data = f.read(CONFIG_LIMIT + 1)
    if len(data) > CONFIG_LIMIT:
        raise ValueError("%s is larger than 1 MiB: not a configuration file" % path)
    return data


def system_config_path():
    """QX40LINK.INI of the system directory (in any case), or None."""
    directory = system_directory()
    try:
        names = os.listdir(directory)
    except OSError:
        return None
    for name in names:
        if name.lower() == "qx40link.ini":
            return os.path.join(directory, name)
    return None


def check_options(options: Dict[str, Any]) -> Dict[str, Any]:
    """The options checked and normalised (codes for channels, numbers for
    names); ValueError for an unknown name, a value out of range or a
    contradiction. Options given as None are left out, except seconds
    (None: unlimited)."""
    unknown = sorted(set(options) - set(OPTIONS))
    if unknown:
        raise ValueError("unknown scan option%s %s (known: %s)"
                         % ("s" if len(unknown) > 1 else "", ", ".join(unknown), ", ".join(OPTIONS)))
    checked = {}
    for name in OPTIONS:
        if name not in options:
            continue
        value = options[name]
        if value is None and name != "seconds":
            continue
        checked[name] = _check_config(value) if name == "config" else _CHECKS[name](value)
    for a, b in (("interval", "scan_rate"), ("channels", "channel_codes"), ("channel", "channels"),
                 ("channel", "channel_codes")):
        if a in checked and b in checked:
            raise ValueError("give %s or %s, not both" % (a, b))
    if checked.get("scan_type") == 0 and ("channels" in checked or "channel_codes" in checked):
        raise ValueError("a single-channel scan reads one input: give channel=(main, sub), not channels")
    if "channel" in checked:
        if checked.get("scan_type", 0) != 0:
            raise ValueError("channel makes a single-channel scan; scan_type %r contradicts it"
                             % options["scan_type"])
        checked["scan_type"] = 0
    if "scan_rate" in checked:
        checked["interval"] = 1.0 / checked.pop("scan_rate")
    columns = scan_columns(checked)
    if "inputs" in checked and columns is not None:
        column_inputs(columns, checked["inputs"])
    return checked


def load_config_file(device, path=""):
    """Loads a configuration file through the library (EX_SetDevToIniSetup):
    `path` "" for QX40LINK.INI of the system directory, else any file,
    which is given to the library as the only QX40LINK.INI of a private
    system directory for the length of the call. On Windows the library
    reads the Windows directory only, so a path is refused there."""
    if not path:
        system = None if sys.platform == "win32" else system_config_path()
        if system:
            check_config_file(system)  # the library would read all of it
        device._load_system_config()
        return
    if device.library.windows:
        raise ValueError("config: on Windows the library reads QX40LINK.INI from the Windows directory only")
    load_config_data(device, read_config_file(path))


def load_config_data(device, data):
    """Loads configuration bytes through the library, as the only
    QX40LINK.INI of a private system directory (not on Windows)."""
    private = tempfile.mkdtemp(prefix="qx40link-config-")
    saved = os.environ.get("QX40LINK_DIR")
    try:
        with open(os.path.join(private, "QX40LINK.INI"), "wb") as f:
            f.write(data)
        os.environ["QX40LINK_DIR"] = private
        device._load_system_config()
    finally:
        if saved is None:
            del os.environ["QX40LINK_DIR"]
        else:
            os.environ["QX40LINK_DIR"] = saved
        shutil.rmtree(private, ignore_errors=True)


def apply_options(device: Any, options: Dict[str, Any]) -> Dict[str, Any]:
    """Checks `options` (check_options) and gives them to the driver, in the
    order that keeps each: the configuration file first (it starts from the
    built-in setup), then the plain settings, the channels (the driver signs
    on with new codes at once; a failure there is left to the scan's own
    sign-on, which diagnoses it), and last the interval, whose limits depend
    on all of them. Returns the checked options. A refused interval raises
    ValueError with the limits of the setup."""
    checked = check_options(options)
    if "config" in checked:
        load_config_file(device, checked["config"])
    for name, attribute in (("port", "port"), ("gain", "gain"), ("average", "average"),
                            ("polarity", "bipolar"), ("filter", "filter"), ("conversion_rate", "rate"),
                            ("scan_type", "scan_type")):
        if name in checked:
            setattr(device, attribute, checked[name])
    channel = checked.get("channel")
    if channel is None and checked.get("scan_type", device.scan_type) == 0:
        channel = device.polled_channel
    if channel is not None:
        # The driver's single-channel scan reads the polled channel's main
        # channel with the code's sub-channel, one reading per channel of
        # the multi-channel codes: codes of this input alone give one value
        # per scan, and a log header that names it.
        main, sub = channel
        device.use_channel_codes(single_channel_codes(channel))
        device.single_channel_code = main * 16 + sub
        device.polled_channel = (main, sub)
    codes = checked.get("channels", checked.get("channel_codes"))
    if codes is not None:
        device.use_channel_codes(codes)
    if "interval" in checked:
        device.choose_interval(checked["interval"])
    if "seconds" in checked:
        device.set_run_length(checked["seconds"])
    return checked


# ---- the command line -------------------------------------------------------

def add_scan_arguments(parser):
    """The scan options as command-line arguments (--gain 8, --channels
    0-0,0-1, --channel 2-0, --interval 0.5 or --scan-rate 2, ...)."""
    parser.add_argument("--config", nargs="?", const="", metavar="FILE",
                        help="load a configuration file first (without FILE: QX40LINK.INI of the system "
                             "directory)")
    parser.add_argument("--port", help="zero-based port number 0..255 (default 0: COM1)")
    parser.add_argument("--channels", metavar="LIST",
                        help="inputs to scan, e.g. 0-0,0-1,2-3 or 0-0..3; or six channel codes 0x01,16,...")
    parser.add_argument("--channel", metavar="M-S", help="a single-channel scan of this input, e.g. 2-0")
    parser.add_argument("--scan-type", help="single, multi or multi-fullscale")
    pace = parser.add_mutually_exclusive_group()
    pace.add_argument("--interval", metavar="SECONDS", help="seconds between scans")
    pace.add_argument("--scan-rate", metavar="HZ", help="scans per second")
    parser.add_argument("--gain", help="1, 2, 4, ... 128")
    parser.add_argument("--average", help="on-device averaging, a power of two 1..32768")
    parser.add_argument("--polarity", choices=sorted(POLARITIES), help="input range")
    parser.add_argument("--filter", help="0, 1 or 2 (4, 40, 400 Hz)")
    parser.add_argument("--conversion-rate", metavar="HZ", help="the converter's rate, 9.55..1027 Hz")
    parser.add_argument("--input", action="append", metavar="M-S:INPUT", dest="inputs",
                        help="what is wired to input M-S, once per input: its column's name and the scaling of "
                             "its volts, value = scale x volts at the input + offset; e.g. "
                             "--input 0-0:name=tank,scale=10,unit=bar (0-10 V as 0-100 bar), "
                             "--input 0-1:name=flow,scale=25,offset=-25,unit=l/min (1-5 V as 0-100 l/min), "
                             "--input 1-2:supply (a name alone keeps volts)")


def options_from_arguments(args):
    """The scan options that parsed arguments (add_scan_arguments) give."""
    names = ("config", "port", "channels", "channel", "scan_type", "interval", "scan_rate", "gain", "average",
             "polarity", "filter", "conversion_rate")
    given = {name: getattr(args, name) for name in names if getattr(args, name, None) is not None}
    if getattr(args, "inputs", None):
        given["inputs"] = inputs_from_arguments(args.inputs)
    return given


def inputs_from_arguments(items):
    """{"M-S": "INPUT"} of --input M-S:INPUT arguments; an input given twice is refused."""
    inputs = {}
    for item in items:
        where, sep, described = item.partition(":")
        if not sep or not described.strip():
            raise ValueError("--input %s: give the input and what is wired there, e.g. "
                             "--input 0-0:name=tank,scale=10,unit=bar" % item)
        channel = label(check_channel(where.strip()))
        if channel in inputs:
            raise ValueError("--input names %s twice" % channel)
        inputs[channel] = described
    return inputs
