"""Reading the scan log files the driver writes ("ScanLog_<n>.txt").

A scan log is tab-separated text: a header line naming each reading's
column "<main channel> - <sub-channel>", one row per scan (the elapsed time
in seconds with one decimal, then each reading in volts with seven
decimals, then the row comment if one was set), for scan type 2 two
"fullscale:" lines (millivolts) before each row, and after the scan a
summary of six "name: <tab> value" lines.

A log of any size can be read as a stream (ScanLogReader: rows in chunks,
the summary from the file's tail), which convert() and the plot use; a
ScanLog holds a whole log in memory.
"""

import contextlib
import fractions
import os
import re
import tempfile
import warnings
import zipfile

from . import blocks

_ROW = re.compile(r"^-?\d+\.\d +\t")

# No line of a scan log comes near this (96 readings and a comment of 511
# characters): anything longer is no scan log, and is not read whole.
LINE_LIMIT = 1 << 16
# The summary's six lines fit in this much of the file's end.
TAIL_BYTES = 1 << 14
# Rows per chunk of a stream.
CHUNK_ROWS = 1 << 14

# The module's interval clocks: it counts the scan interval in whole
# periods of one of them (4882.8125 Hz above firmware version 100, else
# 3906.25 Hz; a slower baud divides them by a power of two, which gives
# whole periods of these as well).
INTERVAL_CLOCKS_HZ = (fractions.Fraction(78125, 16), fractions.Fraction(15625, 4))
# "Applied Interval" is written with five decimals.
_HALF_UNIT = fractions.Fraction(1, 200000)


class IncompleteLogWarning(UserWarning):
    """A scan log lacks its summary or ends with a cut row: what is missing
    is named, and the rest is read."""


def exact_interval(written):
    """The interval that "Applied Interval" rounds to five decimals, as a
    whole number of the module's clock periods, and None when it is no
    such number (a hand-made log: the value is then taken as it stands).
    The five decimals pin the number down for both clocks: one period is
    0.2048 ms or 0.256 ms, more than twice the rounding, and where a
    number of periods of each clock lies within the rounding the two are
    the same interval (5 x 0.2048 ms = 4 x 0.256 ms)."""
    value = fractions.Fraction(written).limit_denominator(10 ** 6)
    found = set()
    for clock in INTERVAL_CLOCKS_HZ:
        periods = round(value * clock)
        if periods >= 1 and abs(fractions.Fraction(periods) / clock - value) <= _HALF_UNIT:
            found.add(fractions.Fraction(periods) / clock)
    return float(found.pop()) if len(found) == 1 else None


def _lines(f, name):
    """(line number, text without its end, whether it ended) of each line,
    none longer than LINE_LIMIT."""
    number = 0
    while True:
        line = f.readline(LINE_LIMIT + 1)
        if not line:
            return
        number += 1
        if len(line) > LINE_LIMIT:
            raise ValueError("%s is not a scan log: line %d is longer than %d characters"
                             % (name, number, LINE_LIMIT))
        ended = line.endswith("\n")
        yield number, line.rstrip("\r\n"), ended


def _parse(lines, name):
    """The events of a scan log's lines: ("columns", [...]) first, then
    ("row", time as written, full-scale millivolts (), readings, comment)
    per row and ("summary", name, value) per summary line. A row that the
    log ends with before its line ended (being written, or cut by a failed
    write) is left out with an IncompleteLogWarning."""
    first = next(lines, None)
    if first is None or not first[1].startswith("Time / s"):
        raise ValueError("%s is not a scan log: the first line is not its header" % name)
    columns = [c.strip() for c in first[1].split("\t")[1:] if c.strip()]
    yield ("columns", columns)
    width = len(columns)
    pending = []
    for number, line, ended in lines:
        if line.startswith("fullscale:"):
            try:
                pending.append(float(line.split(":", 1)[1]))
            except ValueError:
                if not ended:
                    _warn_cut(name, number)
                    return
                raise ValueError("%s line %d: a full-scale line without its number: %r"
                                 % (name, number, line[:80])) from None
        elif _ROW.match(line):
            cells = line.split("\t")
            try:
                readings = tuple(float(c) for c in cells[1:1 + width])
                if len(readings) != width:
                    raise ValueError
            except ValueError:
                if not ended:
                    _warn_cut(name, number)
                    return
                raise ValueError("%s line %d: a row whose readings do not fill the header's %d column%s: %r"
                                 % (name, number, width, "" if width == 1 else "s", line[:80])) from None
            yield ("row", float(cells[0]), tuple(pending), readings, "\t".join(cells[1 + width:]))
            pending = []
        elif ":" in line:
            key, value = line.split(":", 1)
            yield ("summary", key.strip(), value.strip())


def _warn_cut(name, number):
    warnings.warn(IncompleteLogWarning("%s line %d: the last row is cut (being written, or a failed write): "
                                       "it is left out" % (name, number)), stacklevel=4)


def _interval_of(summary, name="the log"):
    """The exact interval from the summary, or None without one."""
    value = summary.get("Applied Interval")
    if not value:
        return None
    try:
        written = float(value)
    except ValueError:
        raise ValueError("%s: its Applied Interval %r is not a number" % (name, value)) from None
    exact = exact_interval(written)
    if exact is None:
        warnings.warn(IncompleteLogWarning("%s: its Applied Interval %s s is no whole number of the module's "
                                           "clock periods: the times use it as written" % (name, value)),
                      stacklevel=3)
        return written
    return exact


def _warn_no_summary(name):
    warnings.warn(IncompleteLogWarning("%s has no summary (the scan still runs, or its end was never written): "
                                       "no interval, start or description; the times are the rows' own, to "
                                       "0.1 s" % name), stacklevel=3)


def _labels(columns, full_scale):
    """The column labels as blocks give them: "0-0", ..., after
    "fullscale 1" and "fullscale 2" for scan type 2."""
    return (["fullscale 1", "fullscale 2"] if full_scale else []) + [c.replace(" ", "") for c in columns]


def _start_of(summary):
    started = summary.get("Started")
    return blocks.ctime_to_epoch(started) if started else None


class ScanLog:
    """The contents of one scan log, in memory.

    columns     ["0 - 0", "0 - 1", ...]
    times       elapsed seconds of each row, as written (0.1 s steps)
    rows        one tuple of volts per row
    comments    the text after the readings of each row ("" for none)
    full_scale  (word 1, word 2) in millivolts per row, scan type 2 only
    summary     {"Applied Interval": "0.16671", "Subcycles averaged": "11", ...};
                empty while the scan is still running (read_scan_log warns)
    """

    def __init__(self):
        self.columns = []
        self.times = []
        self.rows = []
        self.comments = []
        self.full_scale = []
        self.summary = {}

    @property
    def interval(self):
        """The applied scan interval from the summary, exactly (a whole number
        of the module's clock periods, see exact_interval), or None."""
        return _interval_of(self.summary)

    def elapsed(self):
        """Each row's time: the row's index times the applied interval when
        the summary gives one (the time the row was written with, before it
        was rounded to 0.1 s), else the times as written."""
        interval = self.interval
        if interval is None:
            return list(self.times)
        return blocks.scan_times(0, len(self.rows), interval)

    def labels(self):
        return _labels(self.columns, self.full_scale)

    def to_block(self, numpy=None):
        """The log's scans as a block (volts at the converter; full-scale
        words, in millivolts in the log, in volts as the memory ring gives
        them), timed by elapsed(); a numpy array when numpy imports."""
        rows = self.rows
        if self.full_scale:
            rows = [tuple(v * 0.001 for v in fs) + row for fs, row in zip(self.full_scale, self.rows)]
        labels = self.labels()
        return blocks.make_block(rows, len(labels), labels, [blocks.CONVERTER_VOLTS] * len(labels),
                                 self.elapsed(), _start_of(self.summary), self.interval, 0,
                                 blocks.choose_numpy(numpy, blocks.numpy_or_none()))

    def to_csv(self, file):
        self.to_block().to_csv(file)

    def to_npz(self, file):
        self.to_block().to_npz(file)


def _fill(log, events):
    for event in events:
        if event[0] == "columns":
            log.columns = event[1]
        elif event[0] == "row":
            _, written, full_scale, readings, comment = event
            log.times.append(written)
            log.rows.append(readings)
            log.comments.append(comment)
            if full_scale:
                log.full_scale.append(full_scale)
        else:
            log.summary[event[1]] = event[2]
    return log


def parse_scan_log(text, name="the text"):
    """A ScanLog from a scan log's text."""
    lines = ((i + 1, line, True) for i, line in enumerate(text.splitlines()))
    return _fill(ScanLog(), _parse(lines, name))


def read_scan_log(path):
    """A ScanLog from the file at `path` (in memory: ScanLogReader streams);
    IncompleteLogWarning for a log without its summary or with a cut row."""
    with open(path, newline=None) as f:
        log = _fill(ScanLog(), _parse(_lines(f, path), path))
    if not log.summary:
        _warn_no_summary(path)
    return log


def read_summary(path):
    """The summary of the log at `path`, from its last TAIL_BYTES: the
    "name: value" lines after its last row ({} while the scan runs)."""
    with open(path, "rb") as f:
        size = f.seek(0, os.SEEK_END)
        f.seek(max(0, size - TAIL_BYTES))
        tail = f.read(TAIL_BYTES).decode("latin-1").splitlines()
    if size > TAIL_BYTES:
        tail = tail[1:]  # a line cut by the seek
    summary = {}
    for line in tail:
        if _ROW.match(line):
            summary = {}
        elif ":" in line and not line.startswith("fullscale:"):
            key, value = line.split(":", 1)
            summary[key.strip()] = value.strip()
    return summary


class ScanLogReader:
    """A scan log read as a stream, in memory bounded whatever its size:

        reader = ScanLogReader("ScanLog_0.txt")
        for times, rows in reader.chunks():     # rows as blocks give them
            ...

    columns, summary, interval, labels and start are known at once (the
    summary from the file's end); `rows` counts the rows read so far."""

    def __init__(self, path):
        self.path = path
        self.summary = read_summary(path)
        if not self.summary:
            _warn_no_summary(path)
        self.interval = _interval_of(self.summary, path)
        self.start = _start_of(self.summary)
        self.rows = 0
        with self._events() as events:
            self.columns = next(events)[1]
            first = next((e for e in events if e[0] == "row"), None)
        self.full_scale = bool(first and first[2])
        self.labels = _labels(self.columns, self.full_scale)
        self.units = [blocks.CONVERTER_VOLTS] * len(self.labels)

    @contextlib.contextmanager
    def _events(self):
        with open(self.path, newline=None, errors="replace") as f:
            yield _parse(_lines(f, self.path), self.path)

    def chunks(self, size=CHUNK_ROWS):
        """(times, rows) of up to `size` rows at a time, in order: volts at
        the converter, full-scale words (scan type 2) first and in volts;
        times as ScanLog.elapsed() gives them."""
        self.rows = 0
        times, rows = [], []
        with self._events() as events:
            for event in events:
                if event[0] != "row":
                    continue
                _, written, full_scale, readings, _ = event
                if self.full_scale:
                    readings = tuple(v * 0.001 for v in full_scale) + readings
                rows.append(readings)
                times.append(written)
                if len(rows) == size:
                    yield self._timed(times, rows)
                    times, rows = [], []
        if rows:
            yield self._timed(times, rows)

    def _timed(self, written, rows):
        first = self.rows
        self.rows += len(rows)
        if self.interval is None:
            return written, rows
        return blocks.scan_times(first, len(rows), self.interval), rows


# ---- conversion ------------------------------------------------------------

def convert(path, csv_path=None, npz_path=None, reader=None):
    """Writes the log at `path` as CSV and/or numpy's .npz in one pass, in
    memory bounded whatever the log's size: the CSV row by row, the .npz's
    arrays through temporary files beside it. `reader` reads the file
    (a ScanLogReader of `path` when None; an HDF5 recording has its own).
    Returns the rows written."""
    reader = reader or ScanLogReader(path)
    try:
        _convert(reader, csv_path, npz_path)
    except BaseException:
        # No half-written file is left to be taken for the whole log.
        for out in (csv_path, npz_path):
            if out and os.path.isfile(out):
                os.remove(out)
        raise
    return reader.rows


def _convert(reader, csv_path, npz_path):
    with contextlib.ExitStack() as files:
        writer = None
        if csv_path:
            f = files.enter_context(open(csv_path, "w", newline=""))
            writer = blocks.CsvWriter(f, reader.labels, reader.units)
        npz = files.enter_context(_NpzWriter(npz_path, reader)) if npz_path else None
        for times, rows in reader.chunks():
            if writer:
                writer.write(times, rows)
            if npz:
                npz.add(times, rows)
        if writer and not reader.rows:
            writer.write([], [])


class _NpzWriter:
    """The arrays of Block.to_npz, the large ones written as they come to
    temporary files and copied into the archive at the end."""

    def __init__(self, path, reader):
        self._numpy = blocks._require_numpy("writing .npz")
        self._path, self._reader = path, reader
        directory = os.path.dirname(os.path.abspath(path))
        self._values = tempfile.TemporaryFile(dir=directory)
        self._times = tempfile.TemporaryFile(dir=directory)

    def __enter__(self):
        return self

    def add(self, times, rows):
        numpy = self._numpy
        self._values.write(numpy.asarray(rows, dtype="<f8").reshape(len(rows), -1).tobytes())
        self._times.write(numpy.asarray(times, dtype="<f8").tobytes())

    def __exit__(self, kind, value, traceback):
        try:
            if kind is None:
                self._write()
        finally:
            self._values.close()
            self._times.close()
        return False

    def _write(self):
        numpy, r = self._numpy, self._reader
        fmt = numpy.lib.format
        with zipfile.ZipFile(self._path, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
            for name, data, shape in (("values", self._values, (r.rows, len(r.labels))),
                                      ("times", self._times, (r.rows,))):
                with archive.open(name + ".npy", "w", force_zip64=True) as member:
                    fmt.write_array_header_2_0(member, {"descr": "<f8", "fortran_order": False, "shape": shape})
                    data.seek(0)
                    while True:
                        piece = data.read(1 << 20)
                        if not piece:
                            break
                        member.write(piece)
            small = {"labels": numpy.asarray(r.labels), "units": numpy.asarray(r.units),
                     "start": numpy.float64(blocks._or_nan(r.start)),
                     "interval": numpy.float64(blocks._or_nan(r.interval)), "first": numpy.int64(0)}
            for name, array in small.items():
                with archive.open(name + ".npy", "w") as member:
                    fmt.write_array(member, numpy.asanyarray(array), allow_pickle=False)
