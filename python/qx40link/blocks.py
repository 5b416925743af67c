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

A slice keeps them true to what it holds: block[2:5] has the times of its
three scans and `first` two on; an array block's block[:, 1] (or
block[:, 1:3]) the labels and units of its columns. One scan, block[5],
is a plain row (a tuple, or a plain array), as are results of other
shapes (sums, transposes).
"""

import csv
import decimal
import io
import math
import re
import sys
import time
from typing import TYPE_CHECKING, Any, Iterable, Iterator, List, Optional, Sequence, Union

CONVERTER_VOLTS = "V"
INPUT_VOLTS = "V (input)"

_HEADER_CELL = re.compile(r"^(.*) \[(.*)\]$")


def numpy_or_none() -> Any:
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

    if TYPE_CHECKING:
        # The rows: list's or numpy's, whichever a block also is.
        def __iter__(self) -> Iterator[Any]: ...

        def __len__(self) -> int: ...

    def _describe(self, labels, units, times, start, interval, first):
        self.labels, self.units = list(labels), list(units)
        self.times, self.start, self.interval, self.first = times, start, interval, first
        return self

    def column(self, label: str) -> Any:
        """The values of the column named `label` ("0-1"), one per scan."""
        i = self.labels.index(label)
        return [row[i] for row in self]

    def to_csv(self, file: Any) -> None:
        """Writes the block as CSV (a path or a text file): a header "time
        [s]", "0-0 [V]", ..., then one row per scan."""
        with _text_file(file) as f:
            writer = CsvWriter(f, self.labels, self.units)
            writer.write(self.times, self)

    def to_npz(self, file: Any) -> None:
        """Writes the block to numpy's .npz (needs numpy): arrays values,
        times, labels, units, start, interval, first."""
        numpy = _require_numpy("writing .npz")
        numpy.savez(file, values=numpy.asarray(list(map(tuple, self)), dtype=float).reshape(len(self), -1),
                    times=numpy.asarray(self.times, dtype=float), labels=numpy.asarray(self.labels),
                    units=numpy.asarray(self.units), start=numpy.float64(_or_nan(self.start)),
                    interval=numpy.float64(_or_nan(self.interval)), first=numpy.int64(self.first))


class ListBlock(list, BlockInfo):
    """A block as a list of tuples (without numpy)."""

    def __getitem__(self, key):
        if not isinstance(key, slice):
            return list.__getitem__(self, key)
        rows = range(len(self))[key]
        return ListBlock(list.__getitem__(self, key))._describe(
            self.labels, self.units, [self.times[i] for i in rows], self.start, self.interval,
            self.first + (rows[0] if len(rows) else 0))


# A block: a ListBlock, or (with numpy) an array block, an ndarray with the
# same attributes (typed Any here, as numpy is optional).
Block = Union[ListBlock, Any]

_array_block = None

_INFO = ("labels", "units", "times", "start", "interval", "first")


def _array_block_class(numpy):
    global _array_block
    if _array_block is None:
        class ArrayBlock(numpy.ndarray, BlockInfo):
            """A block as a numpy array of shape (scans, columns)."""

            def __array_finalize__(self, obj):
                # Only a result of the parent's own shape (a copy, arithmetic)
                # has the parent's scans and columns; __getitem__ describes
                # its slices, and reductions or reshapes keep none.
                same = obj is not None and getattr(obj, "shape", None) == self.shape
                for name in _INFO:
                    setattr(self, name, getattr(obj, name, getattr(BlockInfo, name)) if same
                            else getattr(BlockInfo, name))

            def __getitem__(self, key):
                result = super().__getitem__(key)
                if not isinstance(result, ArrayBlock):
                    return result
                rows, columns = _selection(numpy, self, key)
                if rows is None or columns is None:
                    # One scan (a row, as a list block's tuple), or an index
                    # the block cannot describe: a plain array.
                    return result.view(numpy.ndarray)
                return result._describe([self.labels[i] for i in columns], [self.units[i] for i in columns],
                                        numpy.asarray(self.times)[rows], self.start, self.interval,
                                        self.first + (int(rows[0]) if len(rows) else 0))

            def __array_wrap__(self, array, *args, **kwargs):
                # A reduction (sum, mean over scans) holds no scans of the block.
                if array.shape != self.shape:
                    return array.view(numpy.ndarray)[()] if array.ndim == 0 else array.view(numpy.ndarray)
                return super().__array_wrap__(array, *args, **kwargs)

            # numpy describes a transpose with the parent's shape first and
            # swaps its axes after __array_finalize__: plain arrays.
            def transpose(self, *axes):
                return self.view(numpy.ndarray).transpose(*axes)

            def swapaxes(self, a, b):
                return self.view(numpy.ndarray).swapaxes(a, b)

            T = property(transpose)

        _array_block = ArrayBlock
    return _array_block


def _selection(numpy, block, key):
    """(row indices, column indices) that `key` selects from a 2-D block,
    or None for an axis that it takes away or cannot be told (one scan,
    Ellipsis, new axes, indices of more dimensions)."""
    if block.ndim != 2 or len(block.times) != block.shape[0]:
        return None, None
    key = key if isinstance(key, tuple) else (key,)
    if len(key) > 2 or any(k is None or k is Ellipsis for k in key):
        return None, None
    key = key + (slice(None),) * (2 - len(key))
    try:
        rows = numpy.arange(block.shape[0])[key[0]]
        columns = numpy.arange(block.shape[1])[key[1]]
    except (IndexError, TypeError, ValueError):
        return None, None
    if rows.ndim != 1:
        return None, None
    return rows, (list(columns) if columns.ndim == 1 else [int(columns)])


def make_block(rows: Any, columns: int, labels: Sequence[str], units: Sequence[str], times: Sequence[float],
               start: Optional[float], interval: Optional[float], first: int, numpy: Any = None) -> "Block":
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


def choose_numpy(choice: Any, default: Any) -> Any:
    """numpy or None from a caller's choice: True (numpy, which must
    import), False (lists), numpy itself, or None for `default`."""
    if choice is None:
        return default
    if choice is False:
        return None
    if choice is True:
        return _require_numpy("numpy=True")
    return choice


def join_blocks(blocks: Iterable["Block"], numpy: Any = None) -> "Block":
    """One block of all scans of `blocks` (of one scan), in order: a numpy
    array when the blocks are (or `numpy` is True), else a list block."""
    blocks = list(blocks)
    if not blocks:
        raise ValueError("no blocks to join")
    head = blocks[0]
    kind = numpy_or_none() if any(type(b) is not ListBlock and hasattr(b, "ndim") for b in blocks) else None
    numpy = choose_numpy(numpy, kind)
    if numpy is not None and all(hasattr(b, "ndim") for b in blocks):
        rows = numpy.concatenate([numpy.asarray(b, dtype=float).reshape(len(b), len(head.labels))
                                  for b in blocks])
        times = numpy.concatenate([numpy.asarray(b.times, dtype=float) for b in blocks])
    else:
        rows = [tuple(r) for b in blocks for r in b]
        times = [t for b in blocks for t in b.times]
    return make_block(rows, len(head.labels), head.labels, head.units, times, head.start, head.interval,
                      head.first, numpy)


# ---- CSV ------------------------------------------------------------------

class CsvWriter:
    """Writes scans to CSV as they come: the header with the first write,
    each value in full precision."""

    def __init__(self, file: Any, labels: Sequence[str], units: Sequence[str]) -> None:
        self._writer = csv.writer(file, lineterminator="\n")
        self._file = file
        self._header = ["time [s]"] + ["%s [%s]" % lu for lu in zip(labels, units)]
        self._started = False

    def write(self, times: Sequence[float], rows: Iterable[Sequence[float]]) -> None:
        if not self._started:
            self._writer.writerow(self._header)
            self._started = True
        for t, row in zip(times, rows):
            self._writer.writerow([repr(float(t))] + [repr(float(v)) for v in row])
        self._file.flush()


def read_csv(file: Any, numpy: Any = None) -> "Block":
    """A block from a CSV file that to_csv or `scan --csv` wrote: a numpy
    array when numpy imports (numpy=False: a list block)."""
    numpy = choose_numpy(numpy, numpy_or_none())
    name = getattr(file, "name", file)
    with _text_file(file, "r") as f:
        lines = csv.reader(f)
        header = next(lines, None)
        if not header or header[0] != "time [s]":
            raise ValueError("%s is not a qx40link CSV file: its first cell is not \"time [s]\"" % name)
        labels, units = [], []
        for cell in header[1:]:
            match = _HEADER_CELL.match(cell)
            if not match:
                raise ValueError("%s is not a qx40link CSV file: header cell %r names no unit" % (name, cell))
            labels.append(match.group(1))
            units.append(match.group(2))
        times, rows = [], []
        for line in lines:
            try:
                if len(line) != len(header):
                    raise ValueError("%d cells where the header has %d" % (len(line), len(header)))
                times.append(float(line[0]))
                rows.append(tuple(float(v) for v in line[1:]))
            except ValueError as e:
                raise ValueError("%s line %d: %s" % (name, lines.line_num, e)) from None
    interval = times[1] - times[0] if len(times) > 1 else None
    return make_block(rows, len(labels), labels, units, times, None, interval, 0, numpy)


def load_npz(file: Any) -> "Block":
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


def install_advice(package, debian_package):
    """How to install `package` where this interpreter runs: pip in a
    virtual environment, else Debian's package (or pip for a user's own
    Python)."""
    pip = "python3 -m pip install %s" % package
    if sys.prefix != getattr(sys, "base_prefix", sys.prefix):
        return "in this virtual environment: %s" % pip
    return "on Debian: sudo apt install %s; in a virtual environment: %s" % (debian_package, pip)


def _require_numpy(what):
    numpy = numpy_or_none()
    if numpy is None:
        raise ImportError("%s needs numpy, which is not installed (%s)"
                          % (what, install_advice("numpy", "python3-numpy")))
    return numpy


def scan_times(first: int, count: int, interval: Optional[float]) -> List[float]:
    """The times of scans first .. first + count - 1: index x interval, to
    the interval's decimals, so that 15 x 0.0868352 is 1.302528 and not
    1.3025280000000001. An interval of no short decimal form (or none) gives
    the products as they are."""
    decimals = _decimals(interval)
    step = interval or 0.0
    if decimals is None:
        return [(first + i) * step for i in range(count)]
    return [round((first + i) * step, decimals) for i in range(count)]


def _decimals(interval):
    """Decimal places of the interval's shortest form, or None beyond 12
    (no short form: rounding would change the times)."""
    if not interval or not math.isfinite(interval):
        return None
    places = max(0, -decimal.Decimal(repr(float(interval))).as_tuple().exponent)
    return places if places <= 12 else None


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
