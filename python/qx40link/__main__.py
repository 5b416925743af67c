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
fault, a refused configuration file, config check findings); 2 a mistake
in the command or its files; 3 an optional package (matplotlib, numpy) is
missing (h5py and paho-mqtt too).
"""

import argparse
import os
import shutil
import signal
import sys
import time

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


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def _scan(args):
    from .device import Device
    from . import blocks
    from .lab import command as lab

    # SIGTERM ends a scan as Ctrl-C does (the scan log gets its summary):
    # a supervisor stops its scans so, and a program started in the
    # background of a shell ignores SIGINT.
    signal.signal(signal.SIGTERM, _interrupt)

    scan_options = options.options_from_arguments(args)
    if args.seconds is not None and args.forever:
        raise Stop(MISTAKE, "give --seconds or --forever, not both")
    seconds = None if args.forever else (10.0 if args.seconds is None else args.seconds)
    csv_file = None
    if args.csv == "":
        raise Stop(MISTAKE, "--csv needs a file name")
    if args.csv:
        try:
            csv_file = open(args.csv, "w", newline="")
        except OSError as e:
            raise Stop(MISTAKE, "cannot write %s: %s" % (args.csv, e.strerror))
    dev = Device()
    tty = sys.stdout.isatty()
    scan = dev.scan(seconds=seconds, log_file=not args.no_file, input_referred=args.input_referred,
                    volts=args.volts, as_numpy=False, progress=_say, **scan_options)
    recorded = lab.recording(scan, args, _say)
    interrupted = False
    try:
        with recorded:
            writer = blocks.CsvWriter(csv_file, scan.labels, scan.units) if csv_file else None
            _say("scanning %s for %s, %s per scan every %.5f s"
                 % (dev_port(dev), "%g s" % seconds if seconds else "ever (Ctrl-C ends)",
                    counted(scan.points, "value"), scan.interval))
            try:
                _follow(recorded, writer, tty)
            except KeyboardInterrupt:
                interrupted = True
    finally:
        if csv_file:
            csv_file.close()
    if tty:
        sys.stdout.write("\n")
    _say("%s%d scans taken" % ("stopped: " if interrupted else "", scan.taken))
    if scan.log_path:
        _say("scan log: %s" % os.path.relpath(scan.log_path))
    if args.csv:
        _say("csv: %s" % args.csv)
    if recorded is not scan:
        lab.summary(recorded, _say)
    return 0


def dev_port(dev):
    from . import ports
    return ports.describe(dev.port)


def _follow(scan, writer, tty):
    """Takes the scan's blocks, writes them to the CSV file and shows the
    progress: redrawn in place on a terminal, a line per second elsewhere."""
    from .scan import ScanTimeout

    start = time.monotonic()
    last_scan = start
    shown = 0.0
    latest = ()
    while True:
        try:
            block = scan.read(min_scans=1, timeout=1.0)
        except ScanTimeout:
            block = ()
        if block is None:
            return
        now = time.monotonic()
        if len(block):
            latest, last_scan = block[-1], now
            if writer:
                writer.write(block.times, block)
        silent = now - last_scan
        waiting = silent if silent > 2 * scan.interval + 1.0 else None
        width = shutil.get_terminal_size().columns - 1
        line = progress_line(now - start, scan.taken, latest, width, waiting, scan.units)
        if tty:
            sys.stdout.write("\r" + line.ljust(width))
            sys.stdout.flush()
        elif now - shown >= 1.0:
            _say(line)
            shown = now


# ---- plot and convert ----------------------------------------------------------

def _open_log(path):
    from .scanlog import ScanLogReader
    from .lab.hdf5 import Hdf5Reader, is_hdf5
    try:
        return Hdf5Reader(path) if is_hdf5(path) else ScanLogReader(path)
    except OSError as e:
        raise Stop(MISTAKE, "cannot read %s: %s" % (path, e.strerror or e))


def _plot(args):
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
    length.add_argument("--forever", action="store_true", help="scan until Ctrl-C")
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
    except KeyboardInterrupt:
        status, message = 130, "interrupted"
    print("%sqx40link %s: %s" % ("\n" if args.command == "scan" and sys.stdout.isatty() else "", args.command,
                                 message), file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
