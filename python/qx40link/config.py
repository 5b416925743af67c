"""The configuration file QX40LINK.INI: the setup it gives, loaded through
the library, and the keys whose values the library's loader changes
without a word (`python3 -m qx40link config show|check [FILE]`)."""

import ctypes
import os

from . import options, ports
from .device import QX40Error

# (section, key, what the setup report calls the field it loads, kind)
KEYS = (
    ("MAIN", "TXQUEUESIZE", "TXQUEUESIZE", int),
    ("MAIN", "RXQUEUESIZE", "RXQUEUESIZE", int),
    ("MAIN", "BAUD", "baud", int),
    ("MAIN", "comPort", "comPort", int),
    ("MAIN", "remoteAvg", "average", int),
    ("MAIN", "tScan", "tScan", int),
    ("MAIN", "Rate", "rate", float),
) + tuple(("SubChannels", str(i), "QX40.chan[%d]" % i, "code") for i in range(6)) + (
    ("MAIN", "singleChanScanMainChan", "channel", int),
    ("MAIN", "singleChanScanSubChan", "subChan", int),
    ("MAIN", "wordCnt", "wordCnt", int),
    ("MAIN", "biPolar", "biPolar", int),
    ("MAIN", "filter", "filter", int),
    ("MAIN", "gain", "gain", int),
    ("MAIN", "LogScans", "log options", int),
)

BAUDS = (9600, 4800, 2400, 1200, 600, 300)
FILTER_HZ = {0: "4 Hz", 1: "40 Hz", 2: "400 Hz"}
SCAN_TYPE_NAMES = {v: k for k, v in options.SCAN_TYPES.items()}


def parse_ini(text):
    """{(section, key) in lower case: (section, key, value) as written} by
    the rules the library reads the file with: names without regard to
    case, blanks around a value and one pair of quotes dropped, the first
    of duplicate sections and keys."""
    entries, section, seen_sections = {}, None, set()
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(";"):
            continue
        if line.startswith("[") and "]" in line:
            written = line[1:line.index("]")].strip()
            name = written.lower()
            # A repeated section's keys are not read.
            section = None if name in seen_sections else (name, written)
            seen_sections.add(name)
            continue
        if section is None or "=" not in line:
            continue
        key, value = line.split("=", 1)
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        entries.setdefault((section[0], key.strip().lower()), (section[1], key.strip(), value))
    return entries


system_config_path = options.system_config_path


def load(device, path):
    """Loads the file through the library (the system directory's when
    `path` is empty); QX40Error when the library refuses it."""
    device.load_config(path)


def loaded_values(device):
    """{report field: value} of the setup the library holds."""
    fields = device.setup_report()
    values = {name: fields.get(name) for _, _, name, _ in KEYS if name in fields}
    values["log options"] = device.log_options[0]
    return values


def _number(kind, text):
    """The value the user meant, or None when it is not a number."""
    try:
        return float(text) if kind is float else int(text, 0 if text.lower().startswith("0x") else 10)
    except ValueError:
        return None


def _loaded_number(kind, text):
    if kind == "code":
        return int(text, 16) & 0xFF  # the low byte is what the module gets
    return float(text) if kind is float else int(text)


def _same(kind, meant, loaded):
    if kind is float:
        return ctypes.c_float(meant).value == ctypes.c_float(loaded).value
    return meant == loaded


def check(device, path=""):
    """Findings about the file at `path` (the system directory's when
    empty): one text per key whose value the loader changes or ignores, or
    that makes the load fail. Empty when the file loads as written."""
    source = path or system_config_path()
    if source is None:
        raise FileNotFoundError(2, "there is no QX40LINK.INI in %s" % ports.system_directory())
    data = options.read_config_file(source)
    entries = parse_ini(data.decode("latin-1"))
    known = {(section.lower(), key.lower()) for section, key, _, _ in KEYS}
    findings = ["[%s] %s: not a key the library reads; ignored" % tuple(map(_visible, entries[name][:2]))
                for name in sorted(set(entries) - known) if name[0] in ("main", "subchannels")]
    written = {name: entries[(section.lower(), name.lower())][1:]
               for section, name, _, _ in KEYS if (section.lower(), name.lower()) in entries}
    empty = [key for key, value in written.values() if value == ""]
    findings += ["%s=: an empty value: the library refuses the whole file (and keeps the built-in setup)" % key
                 for key in empty]
    try:
        if device.library.windows:
            if empty:
                return findings  # the library reads the Windows directory's file only
            load(device, path)
        else:
            # The bytes read above; the other keys as they load without the empty ones.
            options.load_config_data(device, _without_empty_values(data))
    except QX40Error:
        return findings + ["the library refuses the file"]
    loaded = loaded_values(device)
    for _, name, field, kind in KEYS:
        if name not in written or field not in loaded or written[name][1] == "":
            continue
        key, text = written[name]
        if text.startswith("?"):
            continue  # "?" asks for the built-in value
        value = _loaded_number(kind, str(loaded[field]))
        used, nul, _ = text.partition("\0")
        meant = _number(int if kind == "code" else kind, used)
        if nul:
            why = " (the library reads the value only up to its NUL character)"
        elif meant is None:
            why = " (not a number)"
        elif not _same(kind, meant, value):
            why = ""
        else:
            continue
        findings.append("%s=%s: loaded as %s%s" % (_visible(key), _visible(text), _shown(kind, value), why))
    return findings


def _without_empty_values(data):
    """The file's lines without those of keys with an empty value."""
    kept = []
    for line in data.split(b"\n"):
        key, sep, value = line.partition(b"=")
        value = value.strip()
        if sep and not line.strip().startswith((b";", b"[")) and value in (b"", b'""', b"''"):
            continue
        kept.append(line)
    return b"\n".join(kept)


def _visible(text):
    """`text` with control characters (a NUL) written as escapes."""
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) for c in text)


def _shown(kind, value):
    return repr(value) if kind is float else str(value)


def show(device, path=""):
    """Lines that describe the setup the file gives, loaded through the
    library."""
    load(device, path)
    f = device.setup_report()
    codes = tuple(int(f["QX40.chan[%d]" % i], 16) & 0xFF for i in range(6))
    bits = device.log_options[0]
    low, high = device.scan_interval_limits
    scan_type = int(f["tScan"])
    baud = int(f["baud"])
    port = int(f["comPort"])
    logging = [name for bit, name in ((1, "scan log file"), (2, "memory")) if bits & bit] or ["none"]
    rows = [
        ("file", path or system_config_path() or "(none)"),
        ("port", "%d (%s)" % (port, ports.port_name(port))),
        ("scan type", "%d (%s)" % (scan_type, SCAN_TYPE_NAMES.get(scan_type, "multi"))),
        ("channels", "%s (codes %s)" % (",".join(options.channel_labels(codes)) or "none",
                                        ", ".join("0x%02X" % c if c != 16 else "16" for c in codes))),
        ("single channel", "%s-%s" % (f["channel"], f["subChan"])),
        ("gain", f["gain"]),
        ("average", f["average"]),
        ("polarity", "bipolar" if f["biPolar"] != "0" else "unipolar"),
        ("filter", "%s (%s)" % (f["filter"], FILTER_HZ.get(int(f["filter"]), "?"))),
        ("conversion rate", "%s Hz" % f["rate"]),
        ("word", "%s bytes" % f["wordCnt"]),
        ("baud", "%d (%s)" % (baud, BAUDS[baud] if 0 <= baud < len(BAUDS) else "?")),
        ("logging", "%d (%s)" % (bits & 3, ", ".join(logging))),
        ("queue sizes", "transmit %s, receive %s" % (f["TXQUEUESIZE"], f["RXQUEUESIZE"])),
        ("scan interval", "%g .. %g s (the limits of this setup)" % (low, high)),
    ]
    width = max(len(name) for name, _ in rows)
    return ["%-*s  %s" % (width, name, value) for name, value in rows]
