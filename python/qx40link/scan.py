"""A continuous scan: options in, blocks of scans with times out, and the
reason when it ends by itself, as the library tells them."""

import enum
import os
import tempfile
import time
import warnings
from ctypes import byref, c_double, c_uint8, c_uint32, c_uint64, create_string_buffer, sizeof
from typing import TYPE_CHECKING, Any, Callable, Iterator, List, NamedTuple, Optional, Tuple, Union

from . import blocks, options
from ._exports import ScanStatus
from .errors import QX40Error
from .blocks import Block
from .options import LOG_FILE, LOG_MEMORY

if TYPE_CHECKING:  # for the annotations only: device.py imports this module
    from .device import Device


class EndCause(enum.IntEnum):
    """Why a scan ended, as the library tells it (QX40_END_... of
    qx40link_ext.h)."""

    NONE = 0            # running, or no scan started yet
    CALLER = 1          # EX_EndScan or EX_Stop
    RUN_LENGTH = 2
    SCAN_COUNT = 3      # the scan-count limit (scans=N)
    RING_FULL = 4       # memory logging that stops when the ring is full
    RECORD_TIMEOUT = 5
    BAD_RECORD = 6
    LINE_LOST = 7
    SIGN_ON_FAILED = 8
    WRITE_FAILED = 9
    BACKLOG = 10
    DISCARDED = 11
    START_FAILED = 12
    NOT_STARTED = 13    # the start failed before its start command


# The ends a caller asked for: every other end is a fault.
NORMAL_ENDS = frozenset({EndCause.NONE, EndCause.CALLER, EndCause.RUN_LENGTH, EndCause.SCAN_COUNT,
                         EndCause.RING_FULL})


def end_cause(library: Any, code: int) -> Tuple[Union[EndCause, int], str]:
    """(EndCause, or the plain number for one this module does not know;
    the library's short text)."""
    text = library.qx40_end_cause_text(code).decode(errors="replace")
    try:
        return EndCause(code), text
    except ValueError:
        return code, text


class Status(NamedTuple):
    """The library's counters of the running or last scan (qx40_scan_status_t)."""

    running: bool
    received: int         # records taken off the line, accepted or rejected
    stored: int           # scans put into the memory ring
    not_stored: int       # scans lost because the ring was full
    rejected: int         # records with a wrong start or end byte, or cut short
    drained: int          # whole records EX_EndScan found on the line
    rows_written: int     # scan log rows complete on disk
    failed_write_row: int
    failed_write_error: int   # errno of the scan log's first failed write, 0 none
    first_record_time: float  # seconds since the epoch; 0 before the first record
    interval: float       # (N + 1) / F seconds
    interval_count: int   # N
    interval_clock_hz: float  # F
    end_cause: int
    scan_count_limit: int
    points: int
    ring_capacity: int


def read_status(library: Any) -> Status:
    """The library's Status now."""
    raw = ScanStatus()
    raw.size = sizeof(raw)
    if library.qx40_get_scan_status(byref(raw)) == 0:
        raise QX40Error("qx40_get_scan_status")
    clock = raw.intervalClockHz
    return Status(bool(raw.running), raw.recordsReceived, raw.scansStored, raw.scansNotStored,
                  raw.recordsRejected, raw.recordsDrained, raw.rowsWritten, raw.failedWriteRow,
                  raw.failedWriteError, raw.firstRecordTime, (raw.intervalCount + 1) / clock if clock else 0.0,
                  raw.intervalCount, clock, raw.endCause, raw.scanCountLimit, raw.pointsPerScan,
                  raw.ringCapacity)


class ScanFault(QX40Error):
    """The scan ended by itself before its end: `code` (an EndCause) and
    `cause` (the library's text, with what helps) say why, `taken` how many
    scans were taken, `log_path` where the scan log with the rows that were
    kept is (None without one)."""

    def __init__(self, code: Union[EndCause, int], cause: str, taken: int, log_path: Optional[str]) -> None:
        self.code, self.cause, self.taken, self.log_path = code, cause, taken, log_path
        where = "; the rows kept are in %s" % log_path if log_path else ""
        Exception.__init__(self, "the scan ended by a fault after %d scans: %s%s" % (taken, cause, where))
        self.export = None


class ScanOverflow(QX40Error):
    """The memory ring was full when scans came: the reader was too slow.
    `dropped` scans were not stored (the library's count); the blocks after
    them start at the right scan (`first`, `times` jump over them)."""

    def __init__(self, dropped: int) -> None:
        self.dropped = dropped
        Exception.__init__(self, "the memory ring was full: %d scans were not stored (take them out more often, "
                                 "or in larger blocks)" % dropped)
        self.export = None


class ScanTimeout(TimeoutError):
    """read(min_scans, timeout) saw fewer than `wanted` scans in `timeout`
    seconds: `got` came, and stay for the next read."""

    def __init__(self, wanted: int, got: int, timeout: float) -> None:
        self.wanted, self.got, self.timeout = wanted, got, timeout
        super().__init__("%d of the %d scans asked for came within %g s (they stay for the next read)"
                         % (got, wanted, timeout))


class ScanOverflowWarning(UserWarning):
    """ScanOverflow as a warning (on_overflow="warn"); `dropped` as there."""

    def __init__(self, dropped: int) -> None:
        self.dropped = dropped
        super().__init__(str(ScanOverflow(dropped)))


class ScanLogWarning(UserWarning):
    """A write of the scan log failed (a full disk): the log keeps its whole
    rows and has no summary; the scan goes on into memory."""


class ScanLogError(OSError):
    """The scan log cannot be created in the library's files directory."""


class Scan:
    """A continuous scan of the device, as a context manager:

        with device.scan(seconds=10, channels="0-0,0-1", gain=8) as scan:
            for block in scan:
                print(block.times[-1], block[-1])

    Entering applies the scan options (qx40link.options: interval or
    scan_rate, channels, channel_codes or channel, scan_type, gain,
    polarity, filter, average, conversion_rate, port, config), signs on
    when the library is not signed on (changed channels sign on as they
    are given), and starts the scan with logging to memory, and to a new scan log file in
    the library's files directory (Device.files_directory, the current
    directory by default) unless `log_file` is False. `seconds` is the run
    length, None for unlimited; `scans` ends the scan after exactly that
    many scans (log included).

    Blocks (qx40link.blocks) hold the scans that arrived since the last
    one, oldest first, with their times, labels and units: numpy arrays
    when numpy imports and `as_numpy` is not False, else lists of tuples.
    The scans of a block are consecutive: after scans the full ring could
    not store, the next block starts at the right scan (its `first` and
    `times`). Values are volts at the converter (after the gain), or
    referred to the input (divided by the gain) with `input_referred`; a
    column whose input is scaled (the option inputs,
    qx40link.options.Input) holds its engineering units instead, unless
    `volts` asks for volts. Its label is the input's name where one is
    given: `channels` keeps the inputs ("0-0") each column reads, `inputs`
    the Input of each column.

    Iteration ends when the scan has ended as asked (run length, scans,
    stop()) and every stored scan was taken; a scan that ends by a fault
    raises ScanFault, and scans the full ring could not store raise
    ScanOverflow (or warn, with on_overflow="warn"), with their number. A
    failed scan log write warns ScanLogWarning once (`log_error`). Leaving
    the block ends the scan, also on an exception. `keep` keeps every
    block for to_csv() and to_npz().
    """

    def __init__(self, device: "Device", seconds: Optional[float] = None, log_file: bool = True,
                 block_scans: int = 1024, as_numpy: Optional[bool] = None, input_referred: bool = False,
                 volts: bool = False, keep: bool = False, on_overflow: str = "raise", poll_s: float = 0.05,
                 progress: Optional[Callable[[str], Any]] = None, scans: Optional[int] = None,
                 **scan_options: Any) -> None:
        self.device = device
        self._options = dict(scan_options, seconds=options.check_seconds(seconds))
        self._inputs = options.check_options(self._options).get("inputs", {})
        if on_overflow not in ("raise", "warn"):
            raise ValueError("on_overflow must be \"raise\" or \"warn\", not %r" % (on_overflow,))
        self._log_file = log_file
        self._block_scans = options.check_range("block_scans", block_scans, 1, options.LONGEST_BLOCK)
        self._numpy = blocks.numpy_or_none() if as_numpy is not False else None
        if as_numpy and self._numpy is None:
            raise ImportError("as_numpy=True, but numpy cannot be imported")
        self._input_referred = input_referred
        self._volts = volts
        self._scaling = None    # (factor, offset) per column, None for volts as they come
        self._keep = keep
        self._on_overflow = on_overflow
        self._poll_s = poll_s
        self._progress = progress
        self.seconds = self._options["seconds"]
        self.scans = None if scans is None else options.check_range("scans", scans, 1, 0xFFFFFFFF)
        self.taken = 0          # scans taken out so far
        self.waiting = 0        # scans stored and not yet taken, after the last take-out
        self.dropped = 0        # scans the full ring could not store (the library's count)
        self.drained = 0        # records the end of the scan found still on the line
        self.points = 0         # values per scan
        self.interval = 0.0     # seconds between scans: N periods of the module's clock
        self.labels: List[str] = []    # per column: its name ("tank", "0-1")
        self.units: List[str] = []     # per column: its unit ("bar", "V")
        self.channels: List[str] = []  # per column: the input it reads ("0-0", "fullscale 1")
        self.inputs: List[options.Input] = []  # per column: its options.Input
        self.gain = 1
        self.interval_limits: Optional[Tuple[float, float]] = None  # of this scan's setup
        self.start: Optional[float] = None      # wall-clock time of the start
        self.log_path: Optional[str] = None     # the scan log of this scan
        self.log_error: Optional[str] = None    # why the scan log is incomplete, once a write failed
        self.end_cause: Optional[Tuple[Union[EndCause, int], str]] = None  # once the scan has ended
        self.fault: Optional[ScanFault] = None  # once the scan ended by a fault
        self.signed_on = False  # whether the start signed on
        self.blocks: List[Block] = []  # with keep=True
        self._ended = False
        self._stopped = False
        self._end_result: Optional[bool] = None
        self._values: Any = None  # the take-out's buffer, from the start on
        self.taken_to = 0       # the record number after the last scan taken
        self._runs: List[List[Any]] = []  # [record number of the first, rows]: consecutive scans taken, not handed out

    # ---- start and end ---------------------------------------------------

    def __enter__(self) -> "Scan":
        d = self.device
        if d.scanning:
            d._function("EX_EndScan")()
        options.apply_options(d, self._options)
        bits, _ = d.log_options
        d.log_options = ((bits & ~LOG_FILE) | LOG_MEMORY | (LOG_FILE if self._log_file else 0), 0)
        if self._log_file:
            _check_writable(d.files_directory or os.getcwd())
        # The library brings a signed-on module up to date itself at the
        # start (a changed gain, rate, filter or interval): a sign-on (3 to
        # 6 s) is needed only where it is not signed on.
        if not d.signed_on:
            d.sign_on(self._progress)
            self.signed_on = True
        self._describe_setup()
        slots, ring_scans = c_uint32(), c_uint32()
        self._call("qx40_get_ring_capacity", byref(slots), byref(ring_scans))
        self._block_scans = max(1, min(self._block_scans, ring_scans.value))
        self._values = (c_double * (self._block_scans * self.points))()
        self.start = time.time()
        # The limit holds for the scans started while it is set: this one.
        self._call("qx40_set_scan_count_limit", self.scans or 0)
        try:
            if self._function("EX_StartScan")() == 0:
                raise self._start_failure()
        finally:
            self._call("qx40_set_scan_count_limit", 0)
        d._hold()
        status = self.status()
        if status.interval:
            self.interval = status.interval
        path = create_string_buffer(4096)
        if self._log_file and self._function("qx40_get_scan_log_path")(path, len(path)):
            self.log_path = os.fsdecode(path.value) or None
        return self

    def _start_failure(self):
        """QX40Error for EX_StartScan naming the library's end cause."""
        code, text = end_cause(self.device.library, self.status().end_cause)
        where = " on %s" % self.device.describe_port() if code == EndCause.NOT_STARTED else ""
        return QX40Error("EX_StartScan", _explained(code, text) + where)

    def _function(self, name):
        return self.device._function(name)

    def _call(self, name, *args):
        if self._function(name)(*args) == 0:
            raise QX40Error(name)

    def status(self) -> Status:
        """The library's counters of this scan (Status)."""
        return read_status(self.device.library)

    def _describe_setup(self):
        """What the take-out and the blocks need, read after the sign-on and
        before the start (the driver gives no channel codes during a scan)."""
        d = self.device
        codes, count = d._channel_codes()
        scan_type = d.scan_type
        self.gain = d.gain
        self.interval = d.scan_interval
        self.interval_limits = d.scan_interval_limits
        full_scale = ["fullscale 1", "fullscale 2"] if scan_type == 2 else []
        self.channels = full_scale + options.channel_labels(codes)
        self.points = len(full_scale) + count
        self.inputs = options.column_inputs(self.channels, self._inputs)
        self.labels = [i.name or c for i, c in zip(self.inputs, self.channels)]
        self.units, self._scaling = [], []
        for k, wired in enumerate(self.inputs):
            self.units.append(self._unit(k < len(full_scale), wired))
            self._scaling.append(self._factor(k < len(full_scale), wired))
        if all(s == (1.0, 0.0) for s in self._scaling):
            self._scaling = None

    def _unit(self, full_scale, wired):
        if full_scale:
            return blocks.CONVERTER_VOLTS
        if wired.scaled and not self._volts:
            return wired.unit
        return blocks.INPUT_VOLTS if self._input_referred else blocks.CONVERTER_VOLTS

    def _factor(self, full_scale, wired):
        """(factor, offset) that make a column's value of the converter's
        volts: full-scale words stay as they are."""
        if full_scale:
            return 1.0, 0.0
        if wired.scaled and not self._volts:
            return wired.scale / self.gain, wired.offset
        return (1.0 / self.gain if self._input_referred else 1.0), 0.0

    def stop(self) -> bool:
        """Ends the scan now (the caller's end); the scans still in the ring
        stay for read() and iteration, which then end."""
        self._stopped = True
        return self._end()

    def _end(self) -> bool:
        """EX_EndScan, once: True when the module acknowledged the end."""
        if self._end_result is None:
            self._end_result = self._function("EX_EndScan")() == 1
            self.drained = self.status().drained
        return bool(self._end_result)

    def __exit__(self, kind: Any, value: Any, traceback: Any) -> None:
        ended = self._end()
        self._note_end(self.status())
        if not ended and kind is None and self.fault is None:
            raise QX40Error("EX_EndScan", "the module did not acknowledge the end of the scan%s"
                            % ("; the rows kept are in %s" % self.log_path if self.log_path else ""))

    # ---- taking scans out ------------------------------------------------

    def read(self, min_scans: int = 0, timeout: Optional[float] = None) -> Optional[Block]:
        """The scans that arrived, as one block of consecutive scans: at least
        `min_scans` of them, waiting for them as long as it takes, or at most
        `timeout` seconds: then ScanTimeout, and the scans that did come stay
        for the next read. Fewer when the scan ends first (`ended` is then
        True), or when the next scan follows a gap (scans the full ring
        could not store): it starts the next block. None once the scan has
        ended as asked and every scan was taken; ScanFault when it ended by
        a fault."""
        if self._values is None:
            raise RuntimeError("read() takes the scans of a started scan: use it inside "
                               "\"with dev.scan(...) as scan:\"")
        deadline = None if timeout is None else (time.monotonic() + timeout, timeout)
        while not self._ended and len(self._runs) < 2 and self._ready() < max(min_scans, 1):
            got = self._take()
            if got is None:
                self._ended = True
            elif got == 0:
                if self._ready() >= min_scans:
                    break
                if deadline is not None and time.monotonic() >= deadline[0]:
                    raise ScanTimeout(min_scans, self._ready(), deadline[1])
                time.sleep(self._poll_s)
        if self._runs:
            first, rows = self._runs.pop(0)
            return self._block(first, rows)
        if not self._ended:
            return self._block(self.taken_to, [])
        self._finish()
        return None

    def _ready(self):
        return len(self._runs[0][1]) if self._runs else 0

    @property
    def ended(self) -> bool:
        """True once the scan has ended and the ring holds nothing more."""
        return self._ended

    def __iter__(self) -> Iterator[Block]:
        while True:
            block = self.read(min_scans=1)
            if block is None:
                return
            yield block

    def _take(self) -> Optional[int]:
        """One take-out into the runs not yet handed out: the number of scans
        taken, or None when the scan has ended and the ring is empty."""
        taken, left, running, first = c_uint32(), c_uint32(), c_uint8(), c_uint64()
        ok = self._function("qx40_take_scans")(self._values, self._block_scans, byref(taken), byref(left),
                                               byref(running), byref(first))
        status = self.status()
        self._check_log(status)
        overflow = self._count_dropped(status)
        n, p = taken.value, self.points
        if not ok:
            if running.value == 0:
                self._raise_overflow(overflow)
                return None
            raise QX40Error("qx40_take_scans")
        self.waiting = left.value
        if n:
            flat = self._values[:n * p]
            rows = [flat[i * p:(i + 1) * p] for i in range(n)]
            last = self._runs[-1] if self._runs else None
            if last is not None and last[0] + len(last[1]) == first.value:
                last[1].extend(rows)
            else:
                self._runs.append([first.value, rows])
            self.taken_to = first.value + n
        self._raise_overflow(overflow)
        return n

    def _count_dropped(self, status):
        """Scans the full ring could not store since the last take-out."""
        lost = status.not_stored - self.dropped
        self.dropped = status.not_stored
        return lost

    def _raise_overflow(self, lost):
        """ScanOverflow (or its warning) for `lost` scans not stored; the
        scans taken stay for the next read."""
        if lost <= 0:
            return
        if self._on_overflow == "raise":
            raise ScanOverflow(lost)
        warnings.warn(ScanOverflowWarning(lost), stacklevel=5)

    def _check_log(self, status):
        if self.log_error is not None or not status.failed_write_error:
            return
        self.log_error = ("writing %s failed at row %d: %s; it keeps its %d whole rows and has no summary"
                          % (self.log_path or "the scan log", status.failed_write_row,
                             os.strerror(status.failed_write_error), status.rows_written))
        warnings.warn(ScanLogWarning(self.log_error), stacklevel=5)

    def _block(self, first: int, rows: List[Any]) -> Block:
        if self._scaling:
            rows = [tuple(v * f + o for v, (f, o) in zip(r, self._scaling)) for r in rows]
        self.taken += len(rows)
        times = blocks.scan_times(first, len(rows), self.interval)
        block = blocks.make_block(rows, self.points, self.labels, self.units, times, self.start, self.interval,
                                  first, self._numpy)
        if self._keep and rows:
            self.blocks.append(block)
        return block

    # ---- why it ended ------------------------------------------------------

    def _note_end(self, status):
        if self.end_cause is None and not status.running:
            self.end_cause = end_cause(self.device.library, status.end_cause)
        self._check_log(status)

    def _finish(self):
        """The scan ended by itself and the ring is empty: as asked, or by a
        fault, which is raised once."""
        status = self.status()
        self._note_end(status)
        if self.fault is not None or self._stopped:
            return
        code, text = self.end_cause
        if code in NORMAL_ENDS:
            return
        self.fault = ScanFault(code, _explained(code, text), self.taken, self.log_path)
        raise self.fault

    # ---- export ------------------------------------------------------------

    def data(self) -> Block:
        """Every block kept (keep=True) as one block."""
        if not self._keep:
            raise ValueError("the scan keeps no blocks: start it with keep=True")
        if not self.blocks:
            return blocks.make_block([], self.points, self.labels, self.units, [], self.start, self.interval, 0,
                                     self._numpy)
        return blocks.join_blocks(self.blocks, self._numpy)

    def to_csv(self, file: Any) -> None:
        self.data().to_csv(file)

    def to_npz(self, file: Any) -> None:
        self.data().to_npz(file)

    def to_hdf5(self, path):
        """Writes every block kept (keep=True) to a new HDF5 file with the
        scan's description, counters and end (qx40link.lab.hdf5; needs h5py).
        To record while the scan runs, use qx40link.lab.Recording."""
        from .lab import hdf5, status
        hdf5.write_scan(path, status.describe_scan(self), self.data(), status.scan_counters(self),
                        status.end_of(self))


# What helps beside the library's short text of a fault.
_HELP = {
    EndCause.RECORD_TIMEOUT: "the module stopped answering (unplugged, or switched off?)",
    EndCause.LINE_LOST: "the module stopped answering (unplugged, or switched off?): the port's device went away",
    EndCause.SIGN_ON_FAILED: "the module stopped answering (unplugged, or switched off?): after a record "
                             "time-out the new sign-on failed",
    EndCause.BAD_RECORD: "a record's start or end byte was wrong (a noisy line, or another program on the port?)",
    EndCause.BACKLOG: "more records waited than the receive queue holds (the host fell behind)",
    EndCause.WRITE_FAILED: "a scan log write failed",
    EndCause.DISCARDED: "the scan was stopped at once by a setting changed under it",
    EndCause.START_FAILED: "the module took the scan's setup but did not echo its start",
    EndCause.NOT_STARTED: "the module did not answer while the scan was prepared (sign-on, calibration, "
                          "averaging, channel)",
}


def _explained(code, text):
    return "%s: %s" % (text, _HELP[code]) if code in _HELP else text


def _check_writable(directory):
    """Raises ScanLogError when no file can be created in `directory`: the
    driver would scan without a log and say nothing."""
    try:
        with tempfile.TemporaryFile(dir=directory):
            pass
    except OSError as e:
        raise ScanLogError(e.errno, "cannot create a scan log in %s: %s (run in a directory you may write, or "
                                    "without a scan log file)" % (directory, e.strerror)) from None
