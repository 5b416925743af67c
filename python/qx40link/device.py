"""A Pythonic layer over the driver's exports: the device, its scans, errors."""

import time
from ctypes import byref, c_double, c_uint8, c_uint16, c_uint32

from . import options
from ._library import shared_library


class QX40Error(Exception):
    """An export returned 0 (failure). `export` is its name."""

    def __init__(self, export, detail=""):
        self.export = export
        super().__init__("%s failed%s" % (export, ": " + detail if detail else ""))


class NotExported(QX40Error):
    """The loaded library has no such export (an older build)."""

    def __init__(self, export, path):
        super().__init__(export, "%s does not export it" % path)


def _numpy():
    """numpy when it can be imported, else None."""
    try:
        import numpy
    except ImportError:
        return None
    return numpy


def _setting(setter, getter, ctype, doc, check, to_python=lambda v: v):
    def fget(self):
        return to_python(self._get(getter, ctype))

    def fset(self, value):
        # Checked here: ctypes would pass only the low byte of 264 (gain 8).
        self._call(setter, check(value))

    return property(fget, fset, doc=doc)


# Data logging option bits (EX_SetDataLogOptions).
LOG_FILE = 1
LOG_MEMORY = 2
LOG_STOP_WHEN_FULL = 4
LOG_LIMIT_FILE_SIZE = 8


class Device:
    """The QX40 module that the driver talks to; one per process.

    Setting a property changes the driver's setup only: the module learns it
    at the next sign-on (sign_on(), or the start of a scan, which signs on
    afresh). Every failing call raises QX40Error naming the export.
    """

    def __init__(self, port=None, library=None):
        self.library = library or shared_library()
        if port is not None:
            self.port = port

    # ---- calling exports -------------------------------------------------

    def _function(self, name):
        function = getattr(self.library, name, None)
        if function is None:
            raise NotExported(name, self.library.path)
        return function

    def _call(self, name, *args):
        if self._function(name)(*args) == 0:
            raise QX40Error(name)

    def _get(self, name, ctype):
        value = ctype()
        self._call(name, byref(value))
        return value.value

    # ---- setup -----------------------------------------------------------

    port = _setting("EX_SetCOMport", "EX_GetCOMport", c_uint8,
                    "Serial port 0..255, zero-based: 0 is COM1 (see the user's guide for the Linux mapping).",
                    options.check_port)
    gain = _setting("EX_SetGain", "EX_GetGain", c_uint8, "Gain 1, 2, 4, ... 128.", options.check_gain)
    average = _setting("EX_SetRemoteAverage", "EX_GetRemoteAverage", c_uint16,
                       "On-device averaging count, a power of two from 1 to 32768.", options.check_average)
    bipolar = _setting("EX_SetPolarity", "EX_GetPolarity", c_uint8,
                       "True for the bipolar range (-5 V..+5 V), False for unipolar (0..5 V).",
                       lambda v: 1 if options.check_polarity(v) else 0, bool)
    filter = _setting("EX_SetFilter", "EX_GetFilter", c_uint8, "Filter selection 0, 1 or 2 (4, 40, 400 Hz).",
                      options.check_filter)
    rate = _setting("EX_SetRate", "EX_GetRate", c_double,
                    "Conversion rate in Hz, 9.55..1027 (single precision; the sign-on rounds it to the "
                    "module's divider).", options.check_conversion_rate)
    scan_type = _setting("EX_SetScanType", "EX_GetScanType", c_uint8,
                         "0 single channel, 1 multi-channel, 2 multi-channel with two full-scale words.",
                         options.check_scan_type)
    single_channel_code = _setting("EX_SetSingleChanScanChanCode", "EX_GetSingleChanScanChanCode", c_uint8,
                                   "Single-channel scan code, main channel x16 + sub-channel.",
                                   lambda v: options.check_byte("single_channel_code", v))

    @property
    def polled_channel(self):
        """(main channel, sub-channel) of conversion(); setting it talks to
        the module (signing on when needed)."""
        channel, sub = c_uint8(), c_uint8()
        self._call("EX_GetPolledModeChan", byref(channel), byref(sub))
        return channel.value, sub.value

    @polled_channel.setter
    def polled_channel(self, value):
        channel, sub = value
        self._call("EX_SetPolledModeChan", channel, sub)

    @property
    def channel_codes(self):
        """The six channel codes of a multi-channel scan, for main channels
        0..5: high nibble the first, low nibble the last sub-channel, 16 for
        a main channel not scanned. Reading signs on when not signed on;
        setting signs on with the new codes."""
        return self._channel_codes()[0]

    @channel_codes.setter
    def channel_codes(self, codes):
        if not self.set_channel_codes(codes):
            raise QX40Error("EX_SetMultiChanScanChanCodes")

    def set_channel_codes(self, codes):
        """Stores up to six channel codes (the rest 16) and signs on with
        them at once; True when that sign-on succeeded. The driver keeps
        the codes either way, for the next sign-on."""
        codes = options.check_codes(codes)
        return self._function("EX_SetMultiChanScanChanCodes")(*codes, 0) == 1

    @property
    def num_channels(self):
        """Readings per scan that the channel codes select."""
        return self._channel_codes()[1]

    def _channel_codes(self):
        values = [c_uint8() for _ in range(7)]
        self._call("EX_GetMultiChanScanChanCodes", *(byref(v) for v in values))
        return tuple(v.value for v in values[:6]), values[6].value

    @property
    def scan_interval(self):
        """Seconds between scans. The driver scans at the shortest interval
        of the setup: every sign-on returns to it, and reading reports it
        (quantised to the module's clock). Setting accepts a value strictly
        between the limits of scan_interval_limits and raises otherwise."""
        return self._get("EX_GetScanInterval", c_double)

    @scan_interval.setter
    def scan_interval(self, seconds):
        self.choose_interval(seconds)

    def choose_interval(self, seconds):
        """Chooses the interval of the next scans; ValueError, with the
        limits of the current setup, for one the driver refuses (it takes
        only values strictly between them)."""
        seconds = options.check_interval(seconds)
        if self._function("EX_SetToUserScanInterval")(byref(c_double(seconds))) == 0:
            low, high = self.scan_interval_limits
            raise ValueError("interval %g s is outside the limits of this setup: above %g s and below %g s"
                             % (seconds, low, high))

    @property
    def scan_interval_limits(self):
        """(shortest, longest) scan interval in seconds for the current setup."""
        low, high = c_double(), c_double()
        self._call("EX_GetScanIntervalMinMax", byref(low), byref(high))
        return low.value, high.value

    def use_shortest_interval(self):
        self._call("EX_SetToMinScanInterval")

    def use_longest_interval(self):
        self._call("EX_SetToMaxScanInterval")

    @property
    def log_options(self):
        """(option bits, file size limit in bytes): LOG_FILE, LOG_MEMORY,
        LOG_STOP_WHEN_FULL, LOG_LIMIT_FILE_SIZE. Set bits alone or a pair."""
        bits, limit = c_uint32(), c_uint32()
        self._call("EX_GetDataLogOptions", byref(bits), byref(limit), 0)
        return bits.value, limit.value

    @log_options.setter
    def log_options(self, value):
        bits, limit = value if isinstance(value, tuple) else (value, 0)
        self._call("EX_SetDataLogOptions", bits, limit, 0)

    def set_experiment_name(self, text):
        """The description in each scan log's summary (at most 511 characters)."""
        self._call("EX_SetExperimentName", text.encode())

    def set_comment(self, text):
        """A text appended to every scan log row from now on ("" for none)."""
        self._call("EX_AddLogFileComment", text.encode())

    def set_run_length(self, seconds):
        """Length of the next scans in seconds (fractions allowed); 0 or None
        for unlimited. Ends a running scan at once."""
        seconds = options.check_seconds(seconds or None)
        self._call("EX_SetLengthOfRunMs", 0 if seconds is None else int(round(seconds * 1000)))

    def set_run_end_beep(self, enable=True, frequency=0, duration_ms=0, interval_s=0, total_s=0):
        """Beeps after a run; 0 takes the defaults 440 Hz, 50 ms, 2 s, 10 s."""
        self._call("EX_SetRunEndBeepOptions", 1 if enable else 0, frequency, duration_ms, interval_s, total_s)

    def stop_run_end_beep(self):
        self._call("EX_StopRunEndBeep")

    def default_setup(self):
        """Back to the built-in setup."""
        self._call("EX_SetDevToDefaultSetup")

    def load_config(self):
        """The setup from QX40LINK.INI in the system directory (see the guide)."""
        self._call("EX_SetDevToIniSetup")

    def write_config(self):
        """Writes the current setup to QX40LINK.INI, where the library allows it."""
        self._call("EX_WriteCurrentConfigToIniFile")

    # ---- the module ------------------------------------------------------

    def sign_on(self):
        """Finds the module on its port, wakes it, programs the setup and
        calibrates. The polled calls below sign on by themselves when needed."""
        self._call("EX_InitDev")

    def reset(self):
        """Ends a running scan, returns to the built-in setup and signs on."""
        self._call("EX_Reset")

    def conversion(self):
        """One conversion of the polled channel, in volts."""
        return self._get("EX_GetOneConversion", c_double) * 0.001

    def digital_in(self):
        """The digital input byte."""
        return self._get("EX_GetDigin", c_uint8)

    def digital_out(self, value):
        """Writes the digital output byte 0..255."""
        self._call("EX_SendDigout", options.check_byte("digital output", value))

    def calibrate(self, kind="system"):
        """"system" (offset and full scale), "offset" or "full-scale"."""
        names = {"system": "EX_SystemCalibration", "offset": "EX_OffsetCalibration",
                 "full-scale": "EX_FullScaleCalibration"}
        self._call(names[kind])

    def standby(self, on=True):
        self._call("EX_Standby", 1 if on else 0)

    def sleep(self, on=True):
        self._call("EX_Sleep", 1 if on else 0)

    @property
    def scanning(self):
        """True while signed on and a scan runs."""
        return self._function("EX_CheckRun")() == 1

    # ---- diagnostics -----------------------------------------------------

    def write_setup_report(self):
        """Writes "DevInfo.txt" in the current directory and returns its text."""
        self._call("EX_ShowDevSetupInfo_WriteToFile")
        with open("DevInfo.txt") as f:
            return f.read()

    def show_setup(self):
        """The setup report in a message box (on Linux: on the terminal, or
        on standard error without one)."""
        self._call("EX_ShowDevSetupInfo_MsgBox")

    def trace(self, on=True):
        """The trace log "ScanOut.txt" in the current directory, on or off."""
        self._call("EX_DoScanDebug", 1 if on else 0)

    # ---- scans -----------------------------------------------------------

    def scan(self, log_file=True, seconds=None, block_scans=1024, as_numpy=None, poll_s=0.05):
        """A continuous scan, as a context manager; see Scan."""
        return Scan(self, log_file=log_file, seconds=seconds, block_scans=block_scans,
                    as_numpy=as_numpy, poll_s=poll_s)


class Scan:
    """A continuous scan of the device's setup.

        with device.scan(seconds=10) as scan:
            for block in scan:
                ...

    Entering signs on afresh (so the module gets the current setup) and
    starts the scan with logging to memory, and to a new scan log file in
    the current directory unless log_file is False. Iterating yields blocks
    of the scans that arrived since the last one, oldest first: a list of
    tuples (one value in volts per reading; the two full-scale words first
    for scan type 2), or a numpy array of shape (scans, values) when numpy
    is there (as_numpy None) or asked for (True). Iteration ends when the
    scan ends by itself (its run length, `seconds`, or a fault). Leaving the
    block ends the scan, also on an exception.
    """

    def __init__(self, device, log_file=True, seconds=None, block_scans=1024, as_numpy=None, poll_s=0.05):
        self.device = device
        self._log_file = log_file
        self._seconds = seconds
        self._block_scans = block_scans
        self._numpy = _numpy() if as_numpy is not False else None
        if as_numpy and self._numpy is None:
            raise ImportError("as_numpy=True, but numpy cannot be imported")
        self._poll_s = poll_s
        self.taken = 0       # scans taken out so far
        self.waiting = 0     # scans stored and not yet taken, after the last take-out
        self.points = 0      # values per scan
        self.interval = 0.0  # seconds between scans, as the driver reported it at the start

    def __enter__(self):
        d = self.device
        bits, _ = d.log_options
        bits = (bits & ~LOG_FILE) | LOG_MEMORY | (LOG_FILE if self._log_file else 0)
        d.log_options = bits
        if self._seconds is not None:
            d.set_run_length(self._seconds)
        if d.scanning:
            d._call("EX_EndScan")
        # A fresh sign-on gives the module the current setup; the scan
        # start then finds the library signed on, so that the take-out works.
        d.sign_on()
        # What the take-out needs to know of the setup, read before the
        # start: the driver gives no channel codes during a scan, and its
        # interval getter recomputes the interval that the running scan's
        # rows are timed with.
        self.points = d.num_channels + (2 if d.scan_type == 2 else 0)
        self.interval = d.scan_interval
        self._values = (c_double * (self._block_scans * self.points))()
        d._call("EX_StartScan")
        return self

    def __exit__(self, kind, value, traceback):
        ended = self.device._function("EX_EndScan")() == 1
        if not ended and kind is None:
            raise QX40Error("EX_EndScan")
        return False

    def read(self):
        """One take-out: a block (possibly empty), or None once the scan has
        ended."""
        taken, left, running = c_uint32(), c_uint32(), c_uint8()
        ok = self.device._function("EX_GetScanDataDbl")(
            self._values, self._block_scans, byref(taken), byref(left), byref(running))
        if not ok:
            if running.value == 0:
                return None
            raise QX40Error("EX_GetScanDataDbl")
        n = taken.value
        self.taken += n
        self.waiting = left.value
        return self._block(n)

    def _block(self, n):
        p = self.points
        if self._numpy is not None:
            return self._numpy.ctypeslib.as_array(self._values)[:n * p].reshape(n, p).copy()
        flat = self._values[:n * p]
        return [tuple(flat[i * p:(i + 1) * p]) for i in range(n)]

    def __iter__(self):
        while True:
            block = self.read()
            if block is None:
                return
            if len(block):
                yield block
            else:
                time.sleep(self._poll_s)
