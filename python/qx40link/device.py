"""A Pythonic layer over the driver's exports: the device, its scans, errors."""

import os
import tempfile
from ctypes import byref, c_double, c_uint8, c_uint16, c_uint32, create_string_buffer
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Union

from . import options, ports
from ._library import Library, shared_library
from .errors import NotExported, QX40Error
from .options import LOG_FILE, LOG_LIMIT_FILE_SIZE, LOG_MEMORY, LOG_STOP_WHEN_FULL  # noqa: F401 (log_options bits)
from .scan import Scan, Status, read_status


class SignOnError(QX40Error):
    """The sign-on failed (or could not be tried). `port` is the port number,
    `device` the port with the device it maps to ("COM1 (/dev/ttyUSB0)"),
    `reason` what stood in the way."""

    def __init__(self, port: int, device: str, reason: str) -> None:
        self.port, self.device, self.reason = port, device, reason
        super().__init__("EX_InitDev", "%s: %s" % (device, reason))


class LibraryInUse(QX40Error):
    """Another Device of this process holds the module on another port: the
    library serves one module per process."""

    def __init__(self, port: int, device: str, wanted: int) -> None:
        self.port, self.wanted = port, wanted
        super().__init__("EX_SetCOMport", "this process already has %s open through another Device, and the "
                                          "library serves one module per process: close that Device before "
                                          "using %s, or run one process per module (python3 -m qx40link serve)"
                         % (device, ports.port_name(wanted)))


def _setting(setter: str, getter: str, ctype: Any, doc: str, check: Callable[[Any], Any],
             to_python: Callable[[Any], Any] = lambda v: v) -> Any:
    def fget(self):
        return to_python(self._get(getter, ctype))

    def fset(self, value):
        # Checked here: ctypes would pass only the low byte of 264 (gain 8).
        self._call(setter, check(value))

    return property(fget, fset, doc=doc)


class Device:
    """The QX40 module that the driver talks to; one per process: the
    library keeps one device record, so a second Device shares the first
    one's module, and pointing it at another port while the first holds
    its module raises LibraryInUse.

    Setting a property changes the driver's setup only: the module learns it
    at the next sign-on (sign_on()) or scan start, where the library brings
    the module up to date itself. Every failing call raises QX40Error naming the export; a value
    outside an export's range raises ValueError before the call.

    close() (or leaving a `with Device() as dev:` block) gives the port
    back; a later call signs on afresh.
    """

    # Exports that exchange with the module and expect the port the last
    # sign-on opened.
    _EXCHANGES = frozenset({"EX_GetOneConversion", "EX_GetDigin", "EX_SendDigout", "EX_SetPolledModeChan",
                            "EX_SystemCalibration", "EX_OffsetCalibration", "EX_FullScaleCalibration",
                            "EX_Standby", "EX_Sleep", "EX_GetMultiChanScanChanCodes", "EX_StartScan"})

    # Exports that open the port when they succeed: after them this Device
    # holds the module until close().
    _OPENERS = _EXCHANGES | {"EX_InitDev", "EX_Reset"}

    def __init__(self, port: Optional[int] = None, library: Optional[Library] = None) -> None:
        self.library = library or shared_library()
        if port is not None:
            self.port = port

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        """Ends a running scan and gives the port back, so that another
        program (or this one, later) can open it. The library is detached
        and attached again through DllEntryPoint, as at the end and the
        start of a process: the detach closes the port, stops the worker
        threads and closes the logs, sending nothing. The setup stays; the
        port number and the texts this Device set are given back after the
        attach resets them. The next call that needs the module signs on."""
        lib = self.library
        if self.scanning:
            lib.EX_EndScan()
        port, directory = self.port, self.files_directory
        lib.DllEntryPoint(None, 0, None)
        lib.DllEntryPoint(None, 1, None)
        lib.EX_SetCOMport(port)
        self.files_directory = directory
        for name, text in lib.texts.items():
            getattr(lib, name)(text)
        lib.released = True
        lib.holders.clear()

    # ---- calling exports -------------------------------------------------

    def _function(self, name):
        function = getattr(self.library, name, None)
        if function is None:
            raise NotExported(name, self.library.path)
        return function

    def _call(self, name, *args):
        if self.library.released and name in self._EXCHANGES:
            self.sign_on()
        if self._function(name)(*args) == 0:
            raise QX40Error(name)
        if name in self._OPENERS:
            self._hold()

    def _hold(self):
        self.library.released = False
        self.library.holders.add(self)

    def _check_one_module(self, port):
        """Refuses to point the library at another port while another live
        Device holds the module: every later call of that Device would go
        to the new port."""
        if self.library.released or not any(d is not self for d in self.library.holders):
            return
        current = self._get("EX_GetCOMport", c_uint8)
        if port != current:
            raise LibraryInUse(current, self.describe_port(current), port)

    def _text(self, name: str, *args: Any, size: int = 4096) -> str:
        """The text an extension function writes into a buffer of `size`."""
        buffer = create_string_buffer(size)
        if self._function(name)(*args, buffer, size) == 0:
            raise QX40Error(name)
        return buffer.value.decode(errors="replace")

    def _get(self, name, ctype):
        value = ctype()
        self._call(name, byref(value))
        return value.value

    # ---- setup -----------------------------------------------------------

    @property
    def port(self) -> int:
        """Serial port 0..255, zero-based: 0 is COM1 (see the user's guide for
        the Linux mapping). Another port while another Device of this
        process holds the module raises LibraryInUse."""
        return self._get("EX_GetCOMport", c_uint8)

    @port.setter
    def port(self, value: int) -> None:
        port = options.check_port(value)
        self._check_one_module(port)
        self._call("EX_SetCOMport", port)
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
    def polled_channel(self) -> Tuple[int, int]:
        """(main channel, sub-channel) of conversion(); setting it talks to
        the module (signing on when needed)."""
        channel, sub = c_uint8(), c_uint8()
        self._call("EX_GetPolledModeChan", byref(channel), byref(sub))
        return channel.value, sub.value

    @polled_channel.setter
    def polled_channel(self, value: Tuple[int, int]) -> None:
        channel, sub = value
        self._call("EX_SetPolledModeChan", channel, sub)

    @property
    def channel_codes(self) -> Tuple[int, ...]:
        """The six channel codes of a multi-channel scan, for main channels
        0..5: high nibble the first, low nibble the last sub-channel, 16 for
        a main channel not scanned. Reading signs on when not signed on;
        setting signs on with the new codes."""
        return self._channel_codes()[0]

    @channel_codes.setter
    def channel_codes(self, codes: Sequence[int]) -> None:
        if not self.set_channel_codes(codes):
            raise QX40Error("EX_SetMultiChanScanChanCodes")

    def set_channel_codes(self, codes: Sequence[int]) -> bool:
        """Stores up to six channel codes (the rest 16) and signs on with
        them at once; True when that sign-on succeeded. The driver keeps
        the codes either way, for the next sign-on."""
        codes = options.check_codes(codes)
        signed_on = self._function("EX_SetMultiChanScanChanCodes")(*codes, 0) == 1
        if signed_on:
            self._hold()  # its sign-on opened the port again
        return signed_on

    def use_channel_codes(self, codes: Sequence[int]) -> bool:
        """set_channel_codes, unless the module, signed on, has these codes
        already: a sign-on takes seconds, and the codes only reach the
        module through one."""
        codes = options.check_codes(codes)
        if self.signed_on and not self.scanning and self._channel_codes()[0] == codes:
            return True
        return self.set_channel_codes(codes)

    @property
    def num_channels(self) -> int:
        """Readings per scan that the channel codes select."""
        return self._channel_codes()[1]

    def _channel_codes(self) -> Tuple[Tuple[int, ...], int]:
        values = [c_uint8() for _ in range(7)]
        self._call("EX_GetMultiChanScanChanCodes", *(byref(v) for v in values))
        return tuple(v.value for v in values[:6]), values[6].value

    @property
    def scan_interval(self) -> float:
        """Seconds between scans: the interval a scan started now would run
        at (the running scan's while one runs), quantised to the module's
        clock. Setting chooses the interval of the next scans: a value
        strictly between the limits of scan_interval_limits, else
        ValueError; use_shortest_interval() goes back to the default."""
        return self._get("EX_GetScanInterval", c_double)

    @scan_interval.setter
    def scan_interval(self, seconds: float) -> None:
        self.choose_interval(seconds)

    def choose_interval(self, seconds: float) -> None:
        """Chooses the interval of the next scans; ValueError, with the
        limits of the current setup, for one the driver refuses (it takes
        only values strictly between them)."""
        seconds = options.check_interval(seconds)
        if self._function("EX_SetToUserScanInterval")(byref(c_double(seconds))) == 0:
            low, high = self.scan_interval_limits
            raise ValueError("interval %g s is too %s for this setup: it must be longer than %g s and shorter than "
                             "%g s" % (seconds, "long" if seconds >= high else "short", low, high))

    @property
    def scan_interval_limits(self) -> Tuple[float, float]:
        """(shortest, longest) scan interval in seconds for the setup the
        driver holds now; a scan's own are its interval_limits, and a
        refused interval names those of the scan being asked for (its
        options are applied first)."""
        low, high = c_double(), c_double()
        self._call("EX_GetScanIntervalMinMax", byref(low), byref(high))
        return low.value, high.value

    def use_shortest_interval(self) -> None:
        self._call("EX_SetToMinScanInterval")

    def use_longest_interval(self) -> None:
        self._call("EX_SetToMaxScanInterval")

    @property
    def log_options(self) -> Tuple[int, int]:
        """(option bits, file size limit in bytes): LOG_FILE, LOG_MEMORY,
        LOG_STOP_WHEN_FULL, LOG_LIMIT_FILE_SIZE. Set bits alone or a pair."""
        bits, limit = c_uint32(), c_uint32()
        self._call("EX_GetDataLogOptions", byref(bits), byref(limit), 0)
        return bits.value, limit.value

    @log_options.setter
    def log_options(self, value: Union[int, Tuple[int, int]]) -> None:
        bits, limit = value if isinstance(value, tuple) else (value, 0)
        self._call("EX_SetDataLogOptions", bits, limit, 0)

    def set_experiment_name(self, text: str) -> None:
        """The description in each scan log's summary (at most 511 characters)."""
        self._set_text("EX_SetExperimentName", text)

    def set_comment(self, text: str) -> None:
        """A text appended to every scan log row from now on ("" for none)."""
        self._set_text("EX_AddLogFileComment", text)

    def _set_text(self, name, text):
        data = text.encode()
        self._call(name, data)
        self.library.texts[name] = data

    def set_run_length(self, seconds: Optional[float]) -> None:
        """Length of the next scans in seconds (fractions allowed); 0 or None
        for unlimited. Ends a running scan at once."""
        seconds = options.check_seconds(seconds or None)
        self._call("EX_SetLengthOfRunMs", 0 if seconds is None else int(round(seconds * 1000)))

    def set_run_end_beep(self, enable: bool = True, frequency: int = 0, duration_ms: int = 0, interval_s: int = 0,
                         total_s: int = 0) -> None:
        """Beeps after a run; 0 takes the defaults 440 Hz, 50 ms, 2 s, 10 s."""
        self._call("EX_SetRunEndBeepOptions", 1 if enable else 0, frequency, duration_ms, interval_s, total_s)

    def stop_run_end_beep(self) -> None:
        self._call("EX_StopRunEndBeep")

    def default_setup(self) -> None:
        """Back to the built-in setup."""
        self._call("EX_SetDevToDefaultSetup")

    def load_config(self, path: Optional[str] = None) -> None:
        """The setup from QX40LINK.INI in the system directory (see the
        guide), or from the file at `path` (Linux)."""
        options.load_config_file(self, path or "")

    def _load_system_config(self):
        self._call("EX_SetDevToIniSetup")

    def write_config(self) -> None:
        """Writes the current setup to QX40LINK.INI, where the library allows it."""
        self._call("EX_WriteCurrentConfigToIniFile")

    # ---- the module ------------------------------------------------------

    def sign_on(self, progress: Optional[Callable[[str], Any]] = None) -> None:
        """Finds the module on its port, wakes it, programs the setup and
        calibrates (3 to 6 s). `progress`, when given, is called with a
        line to show first ("signing on to COM1 (/dev/ttyUSB0) ..."). The
        polled calls below sign on by themselves when needed. Raises
        SignOnError saying what the port maps to and why it failed."""
        port = self.port
        problem = ports.check_system_directory()
        if problem:
            raise SignOnError(port, self.describe_port(port), problem)
        if progress:
            progress("signing on to %s ..." % self.describe_port(port))
        if self._function("EX_InitDev")() == 0:
            self.library.holders.clear()
            why = self.port_problem(port)
            raise SignOnError(port, self.describe_port(port),
                              ports.explain(port, self.port_path(port), why) if why else ports.NO_ANSWER)
        self._hold()

    @property
    def signed_on(self) -> bool:
        """True while the library is signed on to the module."""
        return self._function("qx40_signed_on")() == 1

    def port_path(self, port: Optional[int] = None) -> str:
        """The device path the library opens for `port` (this Device's port
        when None): on Linux <system directory>/com<n+1> where it exists,
        else /dev/ttyS<n>."""
        return self._text("qx40_get_port_path", self.port if port is None else port, size=1024)

    def describe_port(self, port: Optional[int] = None) -> str:
        """"COM1 (/dev/ttyUSB0)": the port and the device its path leads to."""
        port = self.port if port is None else port
        return ports.describe(port, self.port_path(port))

    def port_problem(self, port: Optional[int] = None) -> Optional[str]:
        """Why a sign-on could not open `port` now, in the library's words
        ("no such device", "in use by another program", ...), or None when
        it opens."""
        port = self.port if port is None else port
        why = create_string_buffer(256)
        if self._function("qx40_check_port")(port, why, len(why)) == 1:
            return None
        return why.value.decode(errors="replace") or "cannot be opened"

    @property
    def files_directory(self) -> str:
        """The directory of the library's files (scan logs, "ScanOut.txt",
        "DevInfo.txt"): "" for the current directory at each file's
        creation. Setting it never changes the process's current directory;
        a directory that does not exist raises FileNotFoundError."""
        return self._text("qx40_get_files_directory", size=4096)

    @files_directory.setter
    def files_directory(self, path: Optional[str]) -> None:
        text = os.fsencode(path) if path else b""
        if self._function("qx40_set_files_directory")(text) == 0:
            raise FileNotFoundError(2, "no such directory for the library's files", path)

    def _files_path(self, name):
        return os.path.join(self.files_directory or os.getcwd(), name)

    def reset(self) -> None:
        """Ends a running scan, returns to the built-in setup and signs on."""
        self._call("EX_Reset")

    def conversion(self, input_referred: bool = False) -> float:
        """One conversion of the polled channel, in volts at the converter
        (after the gain), or divided by the gain when `input_referred`."""
        volts = self._get("EX_GetOneConversion", c_double) * 0.001
        return volts / self.gain if input_referred else volts

    def digital_in(self) -> int:
        """The digital input byte."""
        return self._get("EX_GetDigin", c_uint8)

    def digital_out(self, value: int) -> None:
        """Writes the digital output byte 0..255."""
        self._call("EX_SendDigout", options.check_byte("digital output", value))

    def calibrate(self, kind: str = "system") -> None:
        """"system" (offset and full scale), "offset" or "full-scale"."""
        names = {"system": "EX_SystemCalibration", "offset": "EX_OffsetCalibration",
                 "full-scale": "EX_FullScaleCalibration"}
        self._call(names[kind])

    def standby(self, on: bool = True) -> None:
        self._call("EX_Standby", 1 if on else 0)

    def sleep(self, on: bool = True) -> None:
        self._call("EX_Sleep", 1 if on else 0)

    @property
    def scanning(self) -> bool:
        """True while signed on and a scan runs."""
        return self._function("EX_CheckRun")() == 1

    # ---- diagnostics -----------------------------------------------------

    def write_setup_report(self) -> str:
        """Writes "DevInfo.txt" into the files directory and returns its text."""
        self._call("EX_ShowDevSetupInfo_WriteToFile")
        with open(self._files_path("DevInfo.txt")) as f:
            return f.read()

    def setup_report(self) -> Dict[str, str]:
        """The setup report's fields, {"gain": "8", "QX40.chan[0]": "0x1",
        ...}, written in a private directory (nothing is left behind)."""
        saved = self.files_directory
        with tempfile.TemporaryDirectory(prefix="qx40link-report-") as private:
            self.files_directory = private
            try:
                text = self.write_setup_report()
            finally:
                self.files_directory = saved
        fields = {}
        for line in text.splitlines():
            name, sep, value = line.partition(":")
            if sep and name.strip() != "This log file created":
                fields[name.strip().split(" (")[0]] = value.strip().split()[0] if value.strip() else ""
        return fields

    def show_setup(self) -> None:
        """The setup report in a message box (on Linux: on the terminal, or
        on standard error without one)."""
        self._call("EX_ShowDevSetupInfo_MsgBox")

    def trace(self, on: bool = True) -> None:
        """The trace log "ScanOut.txt" in the files directory, on or off."""
        self._call("EX_DoScanDebug", 1 if on else 0)

    # ---- scans -----------------------------------------------------------

    def scan_status(self) -> Status:
        """The library's counters of the running or last scan (qx40link.Status)."""
        return read_status(self.library)

    def scan(self, seconds: Optional[float] = None, log_file: bool = True, **kwargs: Any) -> Scan:
        """A continuous scan, as a context manager; see Scan for the
        arguments and qx40link.options for the scan options."""
        return Scan(self, seconds=seconds, log_file=log_file, **kwargs)
