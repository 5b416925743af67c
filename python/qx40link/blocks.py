"""Blocks of scans with their times, column labels and units, and their
export to CSV and numpy's .npz.

A block is a numpy array of shape (scans, columns) when numpy can be
imported (and was not declined), else a list of tuples; either way it
carries

    times      seconds since the scan's start of each scan (index x interval)
    start      the wall-clock time of the scan's start (seconds since the epoch)
    interval   seconds between scans
    first      the index of the block's first scan in its scan
    labels     one per column: "fullscale 1", "fullscale 2" (scan type 2), "0-0", ...
    units      one per column: "V" at the converter (after the gain), or
               "V (input)" when referred to the input (divided by the gain)

Slicing an array block keeps these attributes as they are.
"""

import csv
import io
import math
import re
import time

CONVERTER_VOLTS = "V"
INPUT_VOLTS = "V (input)"

_HEADER_CELL = re.compile(r"^(.*) \[(.*)\]$")


def numpy_or_none():
    """numpy when it can be imported, else None."""
    try:
        import numpy
    except ImportError:
        return None
    return numpy


class BlockInfo:
    """What every block knows besides its values."""

    labels = ()
    units = ()
    times = ()
    start = None
    interval = None
    first = 0

    def _describe(self, labels, units, times, start, interval, first):
        self.labels, self.units = list(labels), list(units)
        self.times, self.start, self.interval, self.first = times, start, interval, first
        return self

    def column(self, label):
        """The values of the column named `label` ("0-1"), one per scan."""
        i = self.labels.index(label)
        return [row[i] for row in self]

    def to_csv(self, file):
        """Writes the block as CSV (a path or a text file): a header "time
        [s]", "0-0 [V]", ..., then one row per scan."""
        with _text_file(file) as f:
            writer = CsvWriter(f, self.labels, self.units)
            writer.write(self.times, self)

    def to_npz(self, file):
        """Writes the block to numpy's .npz (needs numpy): arrays values,
        times, labels, units, start, interval, first."""
        numpy = _require_numpy("writing .npz")
        numpy.savez(file, values=numpy.asarray(list(map(tuple, self)), dtype=float).reshape(len(self), -1),
                    times=numpy.asarray(self.times, dtype=float), labels=numpy.asarray(self.labels),
                    units=numpy.asarray(self.units), start=numpy.float64(_or_nan(self.start)),
                    interval=numpy.float64(_or_nan(self.interval)), first=numpy.int64(self.first))


class ListBlock(list, BlockInfo):
    """A block as a list of tuples (without numpy)."""


_array_block = None


def _array_block_class(numpy):
    global _array_block
    if _array_block is None:
        class ArrayBlock(numpy.ndarray, BlockInfo):
            """A block as a numpy array of shape (scans, columns)."""

            def __array_finalize__(self, obj):
                for name in ("labels", "units", "times", "start", "interval", "first"):
                    setattr(self, name, getattr(obj, name, getattr(BlockInfo, name)))

        _array_block = ArrayBlock
    return _array_block


def make_block(rows, columns, labels, units, times, start, interval, first, numpy=None):
    """A block of `rows` (sequences of `columns` values): an array block when
    `numpy` is given, else a list block."""
    if numpy is not None:
        values = numpy.asarray(rows, dtype=float).reshape(len(rows), columns)
        block = values.view(_array_block_class(numpy))
        times = numpy.asarray(times, dtype=float)
    else:
        block = ListBlock(tuple(r) for r in rows)
        times = list(times)
    return block._describe(labels, units, times, start, interval, first)


def join_blocks(blocks, numpy=None):
    """One block of all scans of `blocks` (of one scan), in order."""
    blocks = list(blocks)
    if not blocks:
        raise ValueError("no blocks to join")
    head = blocks[0]
    rows = [tuple(r) for b in blocks for r in b]
    times = [t for b in blocks for t in b.times]
    return make_block(rows, len(head.labels), head.labels, head.units, times, head.start, head.interval,
                      head.first, numpy)


# ---- CSV ------------------------------------------------------------------

class CsvWriter:
    """Writes scans to CSV as they come: the header with the first write,
    each value in full precision."""

    def __init__(self, file, labels, units):
        self._writer = csv.writer(file, lineterminator="\n")
        self._file = file
        self._header = ["time [s]"] + ["%s [%s]" % lu for lu in zip(labels, units)]
        self._started = False

    def write(self, times, rows):
        if not self._started:
            self._writer.writerow(self._header)
            self._started = True
        for t, row in zip(times, rows):
            self._writer.writerow([repr(float(t))] + [repr(float(v)) for v in row])
        self._file.flush()


def read_csv(file, numpy=None):
    """A block from a CSV file that to_csv or `scan --csv` wrote."""
    with _text_file(file, "r") as f:
        lines = list(csv.reader(f))
    if not lines or not lines[0] or lines[0][0] != "time [s]":
        raise ValueError("not a qx40link CSV file: its first cell is not \"time [s]\"")
    labels, units = [], []
    for cell in lines[0][1:]:
        match = _HEADER_CELL.match(cell)
        if not match:
            raise ValueError("not a qx40link CSV header cell: %r" % cell)
        labels.append(match.group(1))
        units.append(match.group(2))
    times = [float(line[0]) for line in lines[1:]]
    rows = [tuple(float(v) for v in line[1:]) for line in lines[1:]]
    interval = times[1] - times[0] if len(times) > 1 else None
    return make_block(rows, len(labels), labels, units, times, None, interval, 0, numpy)


def load_npz(file):
    """A block (an array block) from a .npz file that to_npz wrote."""
    numpy = _require_numpy("reading .npz")
    with numpy.load(file) as data:
        start, interval = float(data["start"]), float(data["interval"])
        return make_block(data["values"], data["values"].shape[1], [str(s) for s in data["labels"]],
                          [str(s) for s in data["units"]], data["times"], None if math.isnan(start) else start,
                          None if math.isnan(interval) else interval, int(data["first"]), numpy)


def ctime_to_epoch(text):
    """Seconds since the epoch of a local time in ctime form, or None."""
    try:
        return time.mktime(time.strptime(text.strip(), "%a %b %d %H:%M:%S %Y"))
    except (ValueError, OverflowError):
        return None


def _or_nan(value):
    return float("nan") if value is None else value


def _require_numpy(what):
    numpy = numpy_or_none()
    if numpy is None:
        raise ImportError("%s needs numpy; on Debian: sudo apt install python3-numpy" % what)
    return numpy


class _text_file:
    """A path opened as a text file, or a file object used as it is."""

    def __init__(self, file, mode="w"):
        self._file, self._mode, self._opened = file, mode, None

    def __enter__(self):
        if isinstance(self._file, io.IOBase) or hasattr(self._file, "write" if self._mode == "w" else "read"):
            return self._file
        self._opened = open(self._file, self._mode, newline="")
        return self._opened

    def __exit__(self, *exc):
        if self._opened is not None:
            self._opened.close()
        return False
