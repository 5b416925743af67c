"""Scans in an HDF5 file (h5py), written block by block as they come.

The file holds

    values   float64, scans x points, chunked and extended by each block
    times    float64, seconds from the first scan (its index x the interval)
    status   one record updated in place: the counters by name, end_code
             and end_cause (see status.py)

and, as attributes of the file written before anything else, the scan's
description: labels, units, scale and offset, the exact interval, the
start (epoch seconds and UTC text), the setup (the options given and the
driver's setup report, as JSON) and the module's firmware version.

The file is in HDF5's single-writer/multiple-reader mode from then on:
every block is flushed, a reader (read_hdf5, or h5py.File(path, "r",
swmr=True)) can follow it while it grows, and a writer killed at any
moment leaves a file that opens in that mode with every block flushed
before. Attributes cannot be added in that mode, which is why the
counters live in a dataset.
"""

import json
import os

from .. import blocks
from ..scanlog import CHUNK_ROWS
from . import require
from .status import COUNTERS, END_TEXTS, RUNNING

# About this many bytes per chunk: large enough for few chunks an hour,
# small enough that a flush rewrites little.
CHUNK_BYTES = 64 * 1024
END_CAUSE_BYTES = 256

_LIST_ATTRIBUTES = ("labels", "units", "channels", "scale", "offset")
_JSON_ATTRIBUTES = ("options", "setup")


def _h5py():
    return require("h5py", "HDF5 recording")


def status_dtype(numpy, counters):
    return numpy.dtype([(name, "<i8") for name in counters] + [("end_code", "<i4"),
                                                              ("end_cause", "S%d" % END_CAUSE_BYTES)])


class Hdf5Writer:
    """One scan's HDF5 file. `description` is status.describe_scan's dict;
    `counters` the names the status record counts."""

    def __init__(self, path, description, counters=COUNTERS):
        h5py = _h5py()
        import numpy  # h5py's own requirement
        self.path = path
        self.points = int(description["points"])
        self.interval = float(description["interval"])
        self.rows = 0
        self._counters = tuple(counters)
        # No chunk cache: every block is flushed anyway, and HDF5's cache
        # of the chunks being appended to grows by a few bytes a block for
        # as long as the file is open (a recording of hours).
        self._file = h5py.File(path, "w", libver="latest", rdcc_nbytes=0)
        try:
            self._create(numpy, description)
        except BaseException:
            self._file.close()
            raise

    def _create(self, numpy, description):
        f = self._file
        chunk = max(16, CHUNK_BYTES // (8 * self.points))
        self._values = f.create_dataset("values", shape=(0, self.points), maxshape=(None, self.points),
                                        chunks=(chunk, self.points), dtype="<f8")
        self._times = f.create_dataset("times", shape=(0,), maxshape=(None,), chunks=(CHUNK_BYTES // 8,), dtype="<f8")
        self._dtype = status_dtype(numpy, self._counters)
        self._status = f.create_dataset("status", shape=(), dtype=self._dtype)
        for key, value in description.items():
            if key in _JSON_ATTRIBUTES:
                f.attrs[key] = json.dumps(value, sort_keys=True)
            elif key in _LIST_ATTRIBUTES:
                f.attrs[key] = numpy.array(value, dtype=float) if key in ("scale", "offset") else list(value)
            else:
                f.attrs[key] = value
        f.swmr_mode = True
        self.set_status({}, RUNNING, END_TEXTS[RUNNING])

    def append(self, first, rows, counters):
        """Appends `rows` (scans x points), the first with scan index
        `first` (each row's time is its index x the interval), sets the
        counters of a running scan, and flushes."""
        n = len(rows)
        if n:
            import numpy
            values = numpy.asarray(rows, dtype=float).reshape(n, self.points)
            at = self.rows
            self._values.resize((at + n, self.points))
            self._values[at:] = values
            self._times.resize((at + n,))
            self._times[at:] = [(first + i) * self.interval for i in range(n)]
            self.rows = at + n
        self.set_status(counters, RUNNING, END_TEXTS[RUNNING])

    def set_status(self, counters, end_code, end_cause):
        """The status record in place, `counters` by name (missing ones 0),
        and a flush."""
        import numpy
        record = tuple(int(counters.get(name, 0)) for name in self._counters)
        text = end_cause.encode("utf-8")[:END_CAUSE_BYTES]
        self._status[()] = numpy.array(record + (end_code, text), dtype=self._dtype)
        self._file.flush()

    def close(self):
        if self._file:
            self._file.close()
            self._file = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def write_scan(path, description, block, counters, end):
    """A whole scan (one block, e.g. Scan.data()) into a new file, with its
    counters and (end code, end cause)."""
    with Hdf5Writer(path, description) as writer:
        writer.append(block.first, block, counters)
        writer.set_status(counters, *end)


# ---- reading -----------------------------------------------------------------

class Hdf5Scan:
    """A recorded scan as convert and plot take it (the parts of a ScanLog
    they use): columns, rows, elapsed(), summary, to_block(); and
    `description`, `status` (the counters, end_code, end_cause)."""

    def __init__(self, values, times, description, status):
        self.values, self.times = values, times
        self.description, self.status = description, status
        self.columns = list(description.get("labels", []))
        self.rows = [tuple(r) for r in values.tolist()]
        self.summary = {"Applied Interval": repr(description.get("interval")),
                        "Started": description.get("start_utc", "")}

    @property
    def interval(self):
        return self.description.get("interval")

    def elapsed(self):
        return list(self.times)

    def to_block(self, numpy=None):
        d = self.description
        return blocks.make_block(self.rows, len(self.columns), self.columns, d.get("units", []), self.elapsed(),
                                 d.get("start"), d.get("interval"), 0, numpy)


def read_hdf5(path):
    """The scan in an HDF5 file that Hdf5Writer wrote, also one still being
    written or whose writer was killed (opened as an SWMR reader)."""
    h5py = _h5py()
    with h5py.File(path, "r", libver="latest", swmr=True) as f:
        if "values" not in f or "times" not in f:
            raise ValueError("%s is not a qx40link recording: it has no values and times" % path)
        # The writer extends times after values: take as many rows as both hold.
        n = min(f["values"].shape[0], f["times"].shape[0])
        values, times = f["values"][:n], f["times"][:n]
        description = {k: _attribute(k, v) for k, v in f.attrs.items()}
        status = _record(f["status"][()]) if "status" in f else {}
    return Hdf5Scan(values, times, description, status)


class Hdf5Reader:
    """A recording read as a stream, as ScanLogReader reads a scan log:
    chunks() gives (times, rows) a slice of the datasets at a time, so
    convert and plot stay in bounded memory however long the recording."""

    def __init__(self, path):
        self.path = path
        h5py = _h5py()
        with h5py.File(path, "r", libver="latest", swmr=True) as f:
            if "values" not in f or "times" not in f:
                raise ValueError("%s is not a qx40link recording: it has no values and times" % path)
            self.description = {k: _attribute(k, v) for k, v in f.attrs.items()}
        d = self.description
        self.labels = list(d.get("labels", []))
        self.columns = self.labels
        self.units = list(d.get("units", [])) or [blocks.CONVERTER_VOLTS] * len(self.labels)
        self.interval, self.start = d.get("interval"), d.get("start")
        # The columns are the recording's own: full-scale words, when there
        # are any, are named columns like the others.
        self.full_scale = False
        self.summary = {"Applied Interval": repr(self.interval), "Started": d.get("start_utc", "")}
        self.rows = 0

    def chunks(self, size=CHUNK_ROWS):
        self.rows = 0
        h5py = _h5py()
        with h5py.File(self.path, "r", libver="latest", swmr=True) as f:
            values, times = f["values"], f["times"]
            # The writer extends times after values: take as many rows as both hold.
            n = min(values.shape[0], times.shape[0])
            for at in range(0, n, size):
                end = min(n, at + size)
                rows = [tuple(r) for r in values[at:end].tolist()]
                self.rows += len(rows)
                yield times[at:end].tolist(), rows


def _attribute(key, value):
    if key in _JSON_ATTRIBUTES:
        return json.loads(value)
    if hasattr(value, "tolist"):
        value = value.tolist()
    if isinstance(value, list):
        return [v.decode() if isinstance(v, bytes) else v for v in value]
    return value.decode() if isinstance(value, bytes) else value


def _record(record):
    out = {}
    for name in record.dtype.names:
        v = record[name]
        out[name] = v.decode("utf-8", "replace") if isinstance(v, bytes) else int(v)
    return out


HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def is_hdf5(path):
    """True when the file starts with HDF5's signature."""
    try:
        with open(path, "rb") as f:
            return f.read(8) == HDF5_SIGNATURE
    except OSError:
        return False


def fresh_path(directory, name, start_id):
    """A file name for a scan of module `name` that started at `start_id`."""
    os.makedirs(directory, exist_ok=True)
    return os.path.join(directory, "%s_%s.h5" % (name or "scan", start_id))
