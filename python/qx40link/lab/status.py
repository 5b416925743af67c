"""What a recording tells about its scan: the description written once
(labels, units, scaling, the exact interval, the setup, the start), and
the counters and end cause updated as the scan runs.

The counters are the driver's (qx40_get_scan_status, Scan.status()):
records received, scans stored, not stored (the ring was full), records
rejected, drained at the end, scan log rows written; beside them the
take-out's own: scans taken out (and so recorded) and still waiting in
the ring. scan_counters() is the one place that reads them; the files
and the payload carry them by name.
"""

import datetime
import json

from .._version import __version__
from ..options import Input
from ..scan import EndCause, ScanFault

# Stored scans are taken or waiting; "dropped" is the driver's scans not stored.
COUNTERS = ("taken", "waiting", "received", "stored", "dropped", "rejected", "drained", "rows_written")

# End codes, with the text beside them in every file and message.
RUNNING = 0
RUN_LENGTH = 1      # the scan ended by its run length
STOPPED = 2         # the caller ended it
FAULT = 3           # it ended by a fault (the text says which)
# The driver's ends of a scan that ran as long as it was set to.
_OWN_ENDS = (EndCause.RUN_LENGTH, EndCause.SCAN_COUNT, EndCause.RING_FULL)
END_TEXTS = {RUNNING: "running", RUN_LENGTH: "the run length is over", STOPPED: "stopped"}


def scan_counters(scan):
    """{name: count} for COUNTERS, the driver's as it counts them now."""
    status = scan.status()
    return {"taken": scan.taken, "waiting": scan.waiting, "received": status.received, "stored": status.stored,
            "dropped": status.not_stored, "rejected": status.rejected, "drained": status.drained,
            "rows_written": status.rows_written}


def end_of(scan, error=None):
    """(code, text) of a scan that has ended, `error` the exception that
    ended it, if any."""
    if isinstance(error, ScanFault):
        return FAULT, error.cause
    if error is not None and not isinstance(error, (KeyboardInterrupt, GeneratorExit)):
        return FAULT, str(error) or type(error).__name__
    if scan.fault is not None:
        return FAULT, scan.fault.cause
    # The driver's cause: a scan stopped, then read to its end, is stopped.
    if scan.end_cause is not None and scan.end_cause[0] in _OWN_ENDS:
        return RUN_LENGTH, END_TEXTS[RUN_LENGTH]
    return STOPPED, END_TEXTS[STOPPED]


def scan_id(start):
    """A scan's name among its module's scans: its start, UTC, to the
    microsecond ("20261225T121946.123456Z"), also usable in a file name."""
    return datetime.datetime.fromtimestamp(start, datetime.timezone.utc).strftime("%Y%m%dT%H%M%S.%fZ")


def _scaling(scan):
    """(scale, offset) per column, the scan's own: value = volts at the
    converter x scale + offset. Readings referred to the input are divided
    by the gain, engineering units take their input's scaling over that;
    full-scale words stay as they are."""
    pairs = scan._scaling or [(1.0, 0.0)] * scan.points
    return [float(k) for k, _ in pairs], [float(o) for _, o in pairs]


def _plain(value):
    """An option JSON does not take as it is: an input's wiring as its
    fields (name, scale, offset, unit)."""
    if isinstance(value, Input):
        return vars(value)
    raise TypeError("the option value %r has no plain form" % (value,))


def describe_scan(scan, name=""):
    """The description of a scan that has started: a dict of plain values
    (JSON and HDF5 attributes take it as it is). Its columns (labels,
    units, the inputs they read, their scaling) are the scan's own; the
    setup report, kept beside them as the module's record of its setup,
    is written in a private directory, entered for the moment: call this
    from the thread that makes the driver's calls."""
    report = scan.device.setup_report()
    scale, offset = _scaling(scan)
    return {
        "name": name,
        "scan": scan_id(scan.start),
        "start": scan.start,
        "start_utc": datetime.datetime.fromtimestamp(scan.start, datetime.timezone.utc).isoformat(),
        "interval": scan.interval,
        "points": scan.points,
        "labels": list(scan.labels),
        "units": list(scan.units),
        "channels": list(scan.channels),
        "scale": scale,
        "offset": offset,
        "gain": scan.gain,
        "module_version": int(report.get("version", "0") or 0),
        "options": json.loads(json.dumps(scan._options, default=_plain)),
        "setup": report,
        "library": __version__,
    }
