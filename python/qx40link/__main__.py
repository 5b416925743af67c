"""qx40link: record scans, look at them, check a setup.

    qx40link scan --seconds 10 [--channels 0-0,0-1] [--gain 8] [--csv FILE] ...
    qx40link plot ScanLog_0.txt [-o FILE.png | --show]
    qx40link convert ScanLog_0.txt (--csv [FILE] | --npz [FILE])
    qx40link config show|check [FILE]
    qx40link scan --hdf5 FILE | --broker mqtt://HOST --name NAME ...
    qx40link serve LAB.INI | --ports 0,1     (one process per module)
    qx40link record --broker mqtt://HOST --dir DIR

The command is installed by pip and by CMake's install; python3 -m qx40link
is the same without it.

Exit status: 0 done; 1 the module or the library failed (sign-on, a scan
fault, a scan log or CSV that lacks scans, a refused configuration file,
config check findings); 2 a mistake in the command or its files; 3 an
optional package (matplotlib, numpy; h5py and paho-mqtt too) is missing;
128 + the signal's number
for a scan that SIGINT, SIGTERM or SIGHUP ended before its length (a
--forever scan so ended is done: 0).
"""

import argparse
import errno
import os
import shutil
import signal
import sys
import time
import warnings

from . import options

FAILED = 1
MISTAKE = 2
NO_PACKAGE = 3


class Stop(Exception):
    """Ends a command with a message and an exit status."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _say(text):
    print(text, flush=True)


def counted(n, noun):
    """"1 value", "3 values"."""
    return "%d %s%s" % (n, noun, "" if n == 1 else "s")


# ---- scan ------------------------------------------------------------------

def progress_line(elapsed, taken, values, width, waiting=None, units=None):
    """The progress line, at most `width` characters: the time, the scans
    taken, and as many of the last scan's values as fit, with their unit
    at the end when they share one, else each with its own."""
    head = "%6.1f s  %6d scans" % (elapsed, taken)
    if waiting is not None:
        return (head + "  no scan for %.0f s, waiting for the module" % waiting)[:width]
    units = list(units) if units else ["V"] * len(values)
    shared = units[0] if len(set(units)) == 1 else None
    cells = ["%+.4f" % v if shared else "%+.4f %s" % (v, u) for v, u in zip(values, units)]
    if not cells:
        return head[:width]
    tail = " %s" % shared if shared else ""
    for shown in range(len(cells), -1, -1):
        rest = len(cells) - shown
        line = (head + ("  " + " ".join(cells[:shown]) if shown else "") +
                (tail if rest == 0 else "  ... +%d%s" % (rest, tail)))
        if len(line) <= width:
            return line
    return head[:width]


class Interrupted(Exception):
    """A signal ended the command before its scan started."""

    def __init__(self, number):
        super().__init__("interrupted")
        self.number = number


class Signals:
    """SIGINT, SIGTERM and SIGHUP end a scan as Ctrl-C does: before the scan
    runs they raise Interrupted; while it runs the first one asks for the
    end (the loop stops the scan, takes its last scans and the log gets its
    summary) and later ones do not cut that short."""

    NAMES = ("SIGINT", "SIGTERM", "SIGHUP")

    def __init__(self):
        self.number = None      # the first signal's
        self.following = False  # the scan runs: a signal asks, it does not raise
        self._saved = {}

    def __enter__(self):
        for name in self.NAMES:
            number = getattr(signal, name, None)
            if number is not None:
                self._saved[number] = signal.signal(number, self._caught)
        return self

    def __exit__(self, *exc):
        for number, handler in self._saved.items():
            signal.signal(number, handler)
        return False

    def _caught(self, number, frame):
        if self.number is not None:
            return
        self.number = number
        if not self.following:
            raise Interrupted(number)


def _check_csv(path):
    """A mistake when `path` cannot become the CSV file: it is opened only
    when the first block is there, so that a run that brings none leaves an
    earlier file as it was."""
    if path == "":
        raise Stop(MISTAKE, "--csv needs a file name")
    if os.path.isdir(path):
        raise Stop(MISTAKE, "cannot write %s: it is a directory" % path)
    target = path if os.path.exists(path) else (os.path.dirname(os.path.abspath(path)))
    if not os.access(target, os.W_OK):
        raise Stop(MISTAKE, "cannot write %s: %s" % (path, os.strerror(errno.EACCES)))


class _LazyCsv:
    """The CSV file, opened with the first block that brings scans."""

    def __init__(self, path, scan):
        self.path, self.scan, self.file, self.writer, self.rows = path, scan, None, None, 0

    def write(self, block):
        if not len(block):
            return
        if self.file is None:
            try:
                self.file = open(self.path, "w", newline="")
            except OSError as e:
                raise Stop(MISTAKE, "cannot write %s: %s" % (self.path, e.strerror))
            from . import blocks
            self.writer = blocks.CsvWriter(self.file, self.scan.labels, self.scan.units)
        self.writer.write(block.times, block)
        self.rows += len(block)

    def close(self):
        if self.file is not None:
            self.file.close()


def _scan(args):
    from .device import Device
    from .lab import command as lab

    scan_options = options.options_from_arguments(args)
    if args.seconds is not None and args.forever:
        raise Stop(MISTAKE, "give --seconds or --forever, not both")
    seconds = None if args.forever or (args.scans and args.seconds is None) else (
        10.0 if args.seconds is None else args.seconds)
    if args.csv is not None:
        _check_csv(args.csv)
    dev = Device()
    tty = sys.stdout.isatty()
    scan = dev.scan(seconds=seconds, scans=args.scans, log_file=not args.no_file,
                    input_referred=args.input_referred, volts=args.volts, as_numpy=False, progress=_say,
                    on_overflow="warn", **scan_options)
    recorded = lab.recording(scan, args, _say)
    csv = _LazyCsv(args.csv, scan) if args.csv else None
    with Signals() as signals, warnings.catch_warnings():
        # Lost scans and a failed log write are told at the end, from the scan's counts.
        warnings.simplefilter("ignore")
        try:
            with recorded:
                _say("scanning %s for %s, %s per scan every %.5f s"
                     % (dev.describe_port(), _length(seconds, args.scans), counted(scan.points, "value"),
                        scan.interval))
                signals.following = True
                _follow(recorded, csv, tty, signals)
        except Interrupted:
            # It may have come between the start and the block.
            if dev.scanning:
                dev.library.EX_EndScan()
            raise
        finally:
            if csv:
                csv.close()
            signals.following = False
    status = _summary(scan, csv, tty, signals.number, args)
    if recorded is not scan:
        lab.summary(recorded, _say)
    return status


def _length(seconds, scans):
    if scans:
        return counted(scans, "scan") + (" or %g s" % seconds if seconds else "")
    return "%g s" % seconds if seconds else "ever (Ctrl-C ends)"


def _summary(scan, csv, tty, number, args):
    """The end of a scan command: what was taken and where it is, and the
    exit status: 1 when the scan log or the CSV lacks scans the module
    sent, 128 + the signal's number for a finite run a signal ended."""
    if tty:
        sys.stdout.write("\n")
    _say("%s%d scans taken" % ("stopped: " if number else "", scan.taken))
    status = scan.status()
    lost = [counted(n, "scan") + " " + what for n, what in (
        (status.not_stored, "not stored (the memory ring was full)"),
        (status.rejected, "rejected (bad records)"),
        (status.drained, "still on the line at the end")) if n]
    if lost:
        _say("also: " + ", ".join(lost))
    if scan.log_path:
        _say("scan log: %s" % os.path.relpath(scan.log_path))
    if csv and csv.file:
        _say("csv: %s" % args.csv)
    elif csv:
        _say("csv: none written (no scan came)")
    problems = []
    if scan.log_error:
        problems.append("the scan log is incomplete: " + scan.log_error)
    if csv and status.not_stored:
        problems.append("the CSV lacks %s the full memory ring could not store (the scan log has them)"
                        % counted(status.not_stored, "scan"))
    for problem in problems:
        print("qx40link scan: %s" % problem, file=sys.stderr)
    if problems:
        return FAILED
    if number and not args.forever:
        return 128 + number
    return 0


def _follow(scan, csv, tty, signals):
    """Takes the scan's blocks, writes them to the CSV file and shows the
    progress: redrawn in place on a terminal, a line per second elsewhere.
    A signal stops the scan; its last scans are still taken."""
    from .scan import ScanTimeout

    start = time.monotonic()
    last_scan = start
    shown = 0.0
    latest = ()
    while True:
        if signals.number is not None and not scan.ended:
            scan.stop()
        try:
            block = scan.read(min_scans=1, timeout=0.25)
        except ScanTimeout:
            block = ()
        if block is None:
            return
        now = time.monotonic()
        if len(block):
            latest, last_scan = block[-1], now
            if csv:
                csv.write(block)
        silent = now - last_scan
        waiting = silent if silent > 2 * scan.interval + 1.0 and signals.number is None else None
        width = shutil.get_terminal_size().columns - 1
        line = progress_line(now - start, scan.taken, latest, width, waiting, scan.units)
        if tty:
            sys.stdout.write("\r" + line.ljust(width))
            sys.stdout.flush()
        elif now - shown >= 1.0:
            _say(line)
            shown = now


# ---- plot and convert ----------------------------------------------------------

class _told_warnings:
    """Warnings of reading a file, said as the command's own lines."""

    def __init__(self, command):
        self.command = command

    def __enter__(self):
        self._catch = warnings.catch_warnings(record=True)
        self._seen = self._catch.__enter__()
        warnings.simplefilter("always")
        return self

    def __exit__(self, *exc):
        self._catch.__exit__(*exc)
        for w in self._seen:
            print("qx40link %s: warning: %s" % (self.command, w.message), file=sys.stderr)
        return False


def _open_log(path):
    from .scanlog import ScanLogReader
    from .lab.hdf5 import Hdf5Reader, is_hdf5
    try:
        return Hdf5Reader(path) if is_hdf5(path) else ScanLogReader(path)
    except OSError as e:
        raise Stop(MISTAKE, "cannot read %s: %s" % (path, e.strerror or e))


def _plot(args):
    with _told_warnings("plot"):
        return _plot_log(args)


def _plot_log(args):
    from . import plot

    log = _open_log(args.log)
    if args.show and sys.platform.startswith("linux") and not (os.environ.get("DISPLAY") or
                                                               os.environ.get("WAYLAND_DISPLAY")):
        raise Stop(MISTAKE, "--show needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set; "
                            "write a PNG with -o FILE instead")
    try:
        import matplotlib
        if not args.show:
            matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        import numpy
    except ImportError:
        from .blocks import install_advice
        raise Stop(NO_PACKAGE, "matplotlib is not installed (%s)" % install_advice("matplotlib", "python3-matplotlib"))
    try:
        seconds, series = plot.decimate(numpy, log, 2 * plot.WIDTH_IN * plot.DPI)
    except OSError as e:
        raise Stop(MISTAKE, "cannot read %s: %s" % (args.log, e.strerror or e))
    if not log.rows:
        raise Stop(MISTAKE, "%s has no rows" % args.log)
    fig = plot.draw(plt, log.columns, seconds, series, plot.title_of(args.log, log.summary, log.rows))
    if args.show:
        plt.show()
        return 0
    out = args.output or os.path.splitext(args.log)[0] + ".png"
    try:
        fig.savefig(out, dpi=plot.DPI)
    except OSError as e:
        raise Stop(MISTAKE, "cannot write %s: %s" % (out, e.strerror or e))
    _say(out)
    return 0


# The value of --csv or --npz given without a file name.
_DEFAULT_NAME = object()


def _convert(args):
    with _told_warnings("convert"):
        return _convert_log(args)


def _convert_log(args):
    from .scanlog import convert

    base = os.path.splitext(args.log)[0]
    outputs = {}
    for kind in ("csv", "npz"):
        name = getattr(args, kind)
        if name == "":
            raise Stop(MISTAKE, "--%s needs a file name (or none, for %s.%s)" % (kind, base, kind))
        if name is not None:
            outputs[kind] = base + "." + kind if name is _DEFAULT_NAME else name
    if not outputs:
        raise Stop(MISTAKE, "say what to write: --csv [FILE] and/or --npz [FILE]")
    reader = _open_log(args.log)
    try:
        convert(args.log, outputs.get("csv"), outputs.get("npz"), reader)
    except ImportError as e:
        raise Stop(NO_PACKAGE, str(e))
    except OSError as e:
        raise Stop(MISTAKE, "cannot write %s: %s" % (e.filename or ", ".join(outputs.values()), e.strerror or e))
    for out in outputs.values():
        _say(out)
    return 0


# ---- config --------------------------------------------------------------------

def _config(args):
    from . import config, ports
    from .device import Device, QX40Error

    dev = Device()
    path = options.check_options({"config": args.file})["config"] if args.file else ""
    if args.action == "show":
        try:
            lines = config.show(dev, path)
        except QX40Error:
            source = path or config.system_config_path()
            if source is None:
                raise Stop(MISTAKE, "there is no QX40LINK.INI in %s" % ports.system_directory())
            raise Stop(FAILED, "the library refuses %s (config check names the keys)" % source)
        for line in lines:
            _say(line)
        return 0
    findings = config.check(dev, path)
    for line in findings:
        _say(line)
    if findings:
        _say("%d key%s not loaded as written" % (len(findings), "" if len(findings) == 1 else "s"))
        return FAILED
    _say("every key loads as written")
    return 0


# ---- the command line ------------------------------------------------------------

def _seconds(text):
    try:
        return options.check_seconds(float(text))
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def _scans(text):
    try:
        return options.check_range("--scans", text, 1, 0xFFFFFFFF)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def _program():
    """The command as the user typed it: the installed qx40link, or the module."""
    command = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    return "qx40link" if command == "qx40link" else "python3 -m qx40link"


def parser():
    p = argparse.ArgumentParser(prog=_program(), description=__doc__.split("\n\n")[0])
    commands = p.add_subparsers(dest="command")
    commands.required = True  # set apart: Python 3.6 takes no keyword for it

    scan = commands.add_parser("scan", help="record a scan into a new scan log in the current directory")
    length = scan.add_mutually_exclusive_group()
    length.add_argument("--seconds", type=_seconds, help="length of the scan (default 10)")
    length.add_argument("--forever", action="store_true", help="scan until Ctrl-C (or SIGTERM, SIGHUP)")
    scan.add_argument("--scans", type=_scans, metavar="N",
                      help="end after exactly N scans, scan log included (with --seconds: whichever comes first)")
    scan.add_argument("--no-file", action="store_true", help="write no scan log")
    scan.add_argument("--csv", metavar="FILE", help="also write the scans to FILE as CSV")
    scan.add_argument("--input-referred", action="store_true",
                      help="values referred to the input (divided by the gain) instead of at the converter")
    scan.add_argument("--volts", action="store_true",
                      help="volts in every column, also of the inputs --input scales (their names stay)")
    options.add_scan_arguments(scan)
    from .lab.command import add_commands, add_scan_arguments
    add_scan_arguments(scan)
    scan.set_defaults(run=_scan)

    plot = commands.add_parser("plot", help="draw the columns of a scan log against time")
    plot.add_argument("log", help="a scan log, e.g. ScanLog_0.txt, or an HDF5 recording")
    where = plot.add_mutually_exclusive_group()
    where.add_argument("-o", "--output", help="the PNG to write (default: the log's name with .png)")
    where.add_argument("--show", action="store_true", help="show the plot in a window instead")
    plot.set_defaults(run=_plot)

    convert = commands.add_parser("convert", help="a scan log or an HDF5 recording to CSV or numpy's .npz")
    convert.add_argument("log", help="a scan log, e.g. ScanLog_0.txt, or an HDF5 recording")
    convert.add_argument("--csv", nargs="?", const=_DEFAULT_NAME, metavar="FILE",
                         help="write CSV (default: the log's name with .csv)")
    convert.add_argument("--npz", nargs="?", const=_DEFAULT_NAME, metavar="FILE",
                         help="write .npz (needs numpy; default: the log's name with .npz)")
    convert.set_defaults(run=_convert)

    config = commands.add_parser("config", help="the setup a configuration file gives")
    config.add_argument("action", choices=("show", "check"),
                        help="show: the setup, loaded through the library; check: the keys the loader changes")
    config.add_argument("file", nargs="?", help="the file (default: QX40LINK.INI of the system directory)")
    config.set_defaults(run=_config)

    from .monitor.command import add_monitor_command
    add_monitor_command(commands)
    add_commands(commands)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    from .device import QX40Error
    from .scan import ScanLogError
    from .lab import MissingPackage
    from .lab.broker import BrokerError
    try:
        return args.run(args)
    except Stop as e:
        status, message = e.status, str(e)
    except ValueError as e:  # an option out of range, a file that is no scan log
        status, message = MISTAKE, str(e)
    except ScanLogError as e:
        status, message = MISTAKE, e.strerror
    except QX40Error as e:  # the sign-on, a scan fault, a refused export
        status, message = FAILED, str(e)
    except MissingPackage as e:
        status, message = NO_PACKAGE, str(e)
    except BrokerError as e:
        status, message = FAILED, str(e)
    except OSError as e:
        status, message = MISTAKE, "%s%s" % (e.strerror or e, ": %s" % e.filename if e.filename else "")
    except Interrupted as e:
        status, message = 128 + e.number, "interrupted"
    except KeyboardInterrupt:
        status, message = 128 + signal.SIGINT, "interrupted"
    print("%sqx40link %s: %s" % ("\n" if args.command == "scan" and sys.stdout.isatty() else "", args.command,
                                 message), file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
