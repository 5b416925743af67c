"""A continuous scan: options in, blocks of scans with times out, and the
reason when it ends by itself."""

import glob
import os
import shutil
import tempfile
import time
import warnings
from ctypes import byref, c_double, c_uint8, c_uint32

from . import blocks, options
from .device import LOG_FILE, LOG_MEMORY, QX40Error, in_directory

RING_SLOTS = 8640  # the driver's memory ring, in readings

# What the scan data thread's trace says about why it ended.
_TRACE_EXIT_REQUEST = "fScanDataThread_EXIT_NOW_FLAG == TRUE"
_TRACE_BACKLOG = "uiNumScansInSerialBuff_LOCAL > uiNumScansAllowedInSerialBuff_MAX"
_TRACE_RECEIVE_ERROR = "receiveError == 0"
_TRACE_ENDING = "ThreadFunc_GetScanData()-> ending thread()"
_TRACE_STARTED = "ThreadFunc_GetScanData()-> THREAD STARTED"

_ERROR_TYPES = {
    1: "bad record: a record did not start as a record does",
    2: "record time-out: the module stopped sending records",
    3: "backlog: the receive queue overflowed",
    10: "record time-out: the module stopped sending records",
}


class ScanFault(QX40Error):
    """The scan ended by itself before its run length: `cause` says why,
    `taken` how many scans were taken, `log_path` where the scan log with
    the rows that were kept is (None without one)."""

    def __init__(self, cause, taken, log_path):
        self.cause, self.taken, self.log_path = cause, taken, log_path
        where = "; the rows kept are in %s" % log_path if log_path else ""
        Exception.__init__(self, "the scan ended by a fault after %d scans: %s%s" % (taken, cause, where))
        self.export = None


class ScanOverflow(QX40Error):
    """The memory ring was overwritten before its scans were taken: the
    reader was too slow. `dropped` scans were lost."""

    def __init__(self, dropped):
        self.dropped = dropped
        Exception.__init__(self, "the memory ring overflowed: %d scans were lost (take them out more often, "
                                 "or in larger blocks)" % dropped)
        self.export = None


class ScanTimeout(TimeoutError):
    """read(min_scans, timeout) saw fewer than `wanted` scans in `timeout`
    seconds: `got` came, and stay for the next read."""

    def __init__(self, wanted, got, timeout):
        self.wanted, self.got, self.timeout = wanted, got, timeout
        super().__init__("%d of the %d scans asked for came within %g s (they stay for the next read)"
                         % (got, wanted, timeout))


class ScanOverflowWarning(UserWarning):
    pass


class ScanLogError(OSError):
    """The scan log cannot be created in the current directory."""


class Scan:
    """A continuous scan of the device, as a context manager:

        with device.scan(seconds=10, channels="0-0,0-1", gain=8) as scan:
            for block in scan:
                print(block.times[-1], block[-1])

    Entering applies the scan options (qx40link.options: interval or
    scan_rate, channels, channel_codes or channel, scan_type, gain,
    polarity, filter, average, conversion_rate, port, config), signs on so
    that the module gets them, and starts the scan with logging to memory,
    and to a new scan log file in the current directory unless `log_file`
    is False. `seconds` is the run length, None for unlimited.

    Blocks (qx40link.blocks) hold the scans that arrived since the last
    one, oldest first, with their times, labels and units: numpy arrays
    when numpy imports and `as_numpy` is not False, else lists of tuples.
    Values are volts at the converter (after the gain), or referred to the
    input (divided by the gain) with `input_referred`; a column whose input
    is scaled (the option inputs, qx40link.options.Input) holds its
    engineering units instead, unless `volts` asks for volts. Its label is
    the input's name where one is given: `channels` keeps the inputs
    ("0-0") each column reads, `inputs` the Input of each column.
    Iteration ends when the scan ends by its run length; a scan that ends
    by a fault raises ScanFault, and scans lost in an overfull ring raise
    ScanOverflow (or warn, with on_overflow="warn"). Leaving the block
    ends the scan, also on an exception. `keep` keeps every block for
    to_csv() and to_npz().
    """

    def __init__(self, device, seconds=None, log_file=True, block_scans=1024, as_numpy=None,
                 input_referred=False, volts=False, keep=False, on_overflow="raise", poll_s=0.05, progress=None,
                 **scan_options):
        self.device = device
        self._options = dict(scan_options, seconds=options.check_seconds(seconds))
        self._inputs = options.check_options(self._options).get("inputs", {})
        if on_overflow not in ("raise", "warn"):
            raise ValueError("on_overflow must be \"raise\" or \"warn\", not %r" % (on_overflow,))
        self._log_file = log_file
        self._block_scans = options.check_range("block_scans", block_scans, 1, RING_SLOTS)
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
        self.taken = 0          # scans taken out so far
        self.waiting = 0        # scans stored and not yet taken, after the last take-out
        self.dropped = 0        # scans lost in an overfull ring
        self.points = 0         # values per scan
        self.interval = 0.0     # seconds between scans
        self.labels, self.units = [], []   # per column: its name ("tank", "0-1") and unit ("bar", "V")
        self.channels = []      # per column: the input it reads ("0-0", "fullscale 1")
        self.inputs = []        # per column: its options.Input
        self.gain = 1
        self.interval_limits = None  # (shortest, longest) interval of this scan's setup
        self.start = None       # wall-clock time of the start
        self.log_path = None    # the scan log of this scan
        self.fault = None       # ScanFault once the scan ended by a fault
        self.blocks = []        # with keep=True
        self._ended = False
        self._end_result = None
        self._trace = None
        self._values = None     # the take-out's buffer, from the start on
        self._pending = []      # rows taken by a read that timed out

    # ---- start and end ---------------------------------------------------

    def __enter__(self):
        d = self.device
        if d.scanning:
            d._function("EX_EndScan")()
        options.apply_options(d, self._options)
        bits, _ = d.log_options
        d.log_options = (bits & ~LOG_FILE) | LOG_MEMORY | (LOG_FILE if self._log_file else 0)
        if self._log_file:
            _check_writable(os.getcwd())
        # The library tells no caller whether the module already runs this
        # setup, so every start signs on (3 to 6 s) to be sure it does.
        d.sign_on(self._progress)
        self._describe_setup()
        self._values = (c_double * (self._block_scans * self.points))()
        self._open_private_trace()
        before = _scan_logs()
        self.start = time.time()
        try:
            d._call("EX_StartScan")
        except QX40Error:
            self._close_private_trace()
            raise
        if self._log_file:
            self.log_path = _new_scan_log(before)
        return self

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

    def _end(self):
        """EX_EndScan, once: True when the module acknowledged the end."""
        if self._end_result is None:
            self._end_result = self.device._function("EX_EndScan")() == 1
        return self._end_result

    def __exit__(self, kind, value, traceback):
        ended = self._end()
        self._close_private_trace()
        if not ended and kind is None and self.fault is None:
            raise QX40Error("EX_EndScan", "the module did not acknowledge the end of the scan%s"
                            % ("; the rows kept are in %s" % self.log_path if self.log_path else ""))
        return False

    # ---- taking scans out ------------------------------------------------

    def read(self, min_scans=0, timeout=None):
        """The scans that arrived, as one block: at least `min_scans` of them,
        waiting for them as long as it takes, or at most `timeout` seconds:
        then ScanTimeout, and the scans that did come stay for the next
        read. Fewer only when the scan ends first (`ended` is then True).
        None once the scan has ended by its run length and every scan was
        taken; ScanFault when it ended by a fault."""
        if self._values is None:
            raise RuntimeError("read() takes the scans of a started scan: use it inside "
                               "\"with dev.scan(...) as scan:\"")
        deadline = None if timeout is None else time.monotonic() + timeout
        rows, self._pending = self._pending, []
        while True:
            if self._ended:
                break
            got = self._take()
            if got is None:
                self._ended = True
                break
            rows.extend(got)
            if len(rows) >= min_scans:
                break
            if deadline is not None and time.monotonic() >= deadline:
                self._pending = rows
                raise ScanTimeout(min_scans, len(rows), timeout)
            time.sleep(self._poll_s)
        if rows or not self._ended:
            return self._block(rows)
        self._finish()
        return None

    @property
    def ended(self):
        """True once the scan has ended (by its run length or a fault) and
        the ring holds nothing more."""
        return self._ended

    def __iter__(self):
        while True:
            block = self.read(min_scans=1)
            if block is None:
                return
            yield block

    def _take(self):
        """One take-out: a list of rows, or None when the scan has ended."""
        taken, left, running = c_uint32(), c_uint32(), c_uint8()
        ok = self.device._function("EX_GetScanDataDbl")(
            self._values, self._block_scans, byref(taken), byref(left), byref(running))
        if not ok:
            if running.value == 0:
                return None
            raise QX40Error("EX_GetScanDataDbl")
        n, p = taken.value, self.points
        self._check_ring(n + left.value)
        self.waiting = left.value
        flat = self._values[:n * p]
        return [flat[i * p:(i + 1) * p] for i in range(n)]

    def _check_ring(self, stored):
        """The ring holds RING_SLOTS readings; stored scans beyond them have
        overwritten the oldest."""
        lost = stored - RING_SLOTS // self.points
        if lost <= 0:
            return
        self.dropped += lost
        if self._on_overflow == "raise":
            raise ScanOverflow(lost)
        warnings.warn(ScanOverflowWarning(str(ScanOverflow(lost))), stacklevel=4)

    def _block(self, rows):
        if self._scaling:
            rows = [tuple(v * f + o for v, (f, o) in zip(r, self._scaling)) for r in rows]
        first = self.taken
        self.taken += len(rows)
        times = blocks.scan_times(first, len(rows), self.interval)
        block = blocks.make_block(rows, self.points, self.labels, self.units, times, self.start, self.interval,
                                  first, self._numpy)
        if self._keep and rows:
            self.blocks.append(block)
        return block

    # ---- why it ended ------------------------------------------------------

    def _finish(self):
        """The scan ended by itself: by its run length, or by a fault, which
        is raised once."""
        if self.fault is not None or self._end_result is not None:
            return
        cause = self._end_cause()
        if cause is None:
            return
        self.fault = ScanFault(cause, self.taken, self.log_path)
        raise self.fault

    def _end_cause(self):
        """None for the run length (or a full ring the caller asked to stop
        at), else the fault, from the trace of the scan data thread and the
        driver's errorType."""
        lines = self._trace_of_this_scan()
        if lines is None:
            # No trace to read: judge by the run length alone.
            if self.seconds is not None and time.time() - self.start >= self.seconds - 2 * self.interval:
                return None
            return "the scan data thread ended before the run length (no trace log to tell why)"
        if any(_TRACE_EXIT_REQUEST in line for line in lines):
            return None
        if any(_TRACE_BACKLOG in line for line in lines):
            return "backlog: more records waited than the receive queue holds (the host fell behind)"
        if any(_TRACE_RECEIVE_ERROR in line for line in lines):
            error_type = int(self.device.setup_report().get("errorType", "0"))
            cause = _ERROR_TYPES.get(error_type, "receive error %d" % error_type)
            if error_type in (2, 10) and not self._end():
                cause = "the module stopped answering (unplugged, or switched off?): " + cause
            return cause
        if sum(_TRACE_ENDING in line for line in lines) > 1:
            return "bad record: a record did not end as a record does"
        return None

    def _open_private_trace(self):
        """The trace log tells why a scan ended. Unless the caller keeps one
        (Device.trace), the scan keeps its own in a private directory."""
        lib = self.device.library
        if lib.trace_dir is not None:
            self._trace = (os.path.join(lib.trace_dir, "ScanOut.txt"), None)
            return
        private = tempfile.mkdtemp(prefix="qx40link-trace-")
        with in_directory(private):
            self.device._call("EX_DoScanDebug", 1)
        self._trace = (os.path.join(private, "ScanOut.txt"), private)

    def _close_private_trace(self):
        if self._trace is None or self._trace[1] is None:
            return
        self.device._call("EX_DoScanDebug", 0)
        shutil.rmtree(self._trace[1], ignore_errors=True)
        self._trace = (None, None)

    def _trace_of_this_scan(self):
        path = self._trace[0] if self._trace else None
        if not path:
            return None
        try:
            with open(path, errors="replace") as f:
                text = f.read()
        except OSError:
            return None
        return text.split(_TRACE_STARTED)[-1].splitlines()

    # ---- export ------------------------------------------------------------

    def data(self):
        """Every block kept (keep=True) as one block."""
        if not self._keep:
            raise ValueError("the scan keeps no blocks: start it with keep=True")
        if not self.blocks:
            return blocks.make_block([], self.points, self.labels, self.units, [], self.start, self.interval, 0,
                                     self._numpy)
        return blocks.join_blocks(self.blocks, self._numpy)

    def to_csv(self, file):
        self.data().to_csv(file)

    def to_npz(self, file):
        self.data().to_npz(file)

    def to_hdf5(self, path):
        """Writes every block kept (keep=True) to a new HDF5 file with the
        scan's description, counters and end (qx40link.lab.hdf5; needs h5py).
        To record while the scan runs, use qx40link.lab.Recording."""
        from .lab import hdf5, status
        hdf5.write_scan(path, status.describe_scan(self), self.data(), status.scan_counters(self),
                        status.end_of(self))


def _check_writable(directory):
    """Raises ScanLogError when no file can be created in `directory`: the
    driver would scan without a log and say nothing."""
    try:
        with tempfile.TemporaryFile(dir=directory):
            pass
    except OSError as e:
        raise ScanLogError(e.errno, "cannot create a scan log in %s: %s (run in a directory you may write, or "
                                    "without a scan log file)" % (directory, e.strerror)) from None


def _scan_logs():
    return {f: os.path.getmtime(f) for f in glob.glob("ScanLog_*.txt")}


def _new_scan_log(before):
    """The scan log the start wrote: the one file that is new or changed."""
    changed = [f for f, t in _scan_logs().items() if before.get(f) != t]
    return os.path.abspath(max(changed, key=os.path.getmtime)) if changed else None
