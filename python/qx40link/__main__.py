"""python3 -m qx40link: a look at the data.

    python3 -m qx40link plot ScanLog_0.txt [-o FILE.png | --show]
    python3 -m qx40link scan --seconds 10 [--port 0] [--no-file]
"""

import argparse
import glob
import os
import sys
import time

# Exit status of a plot without matplotlib.
NO_MATPLOTLIB = 3


def _plot(args):
    from .scanlog import read_scan_log

    try:
        log = read_scan_log(args.log)
    except (OSError, ValueError) as e:
        print("qx40link plot: %s" % e, file=sys.stderr)
        return 2
    try:
        import matplotlib
        if not args.show:
            matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("qx40link plot: matplotlib is not installed; on Debian: sudo apt install python3-matplotlib",
              file=sys.stderr)
        return NO_MATPLOTLIB
    if not log.rows:
        print("qx40link plot: %s has no rows" % args.log, file=sys.stderr)
        return 2

    seconds = log.elapsed()
    fig, ax = plt.subplots(figsize=(10, 5))
    for i, name in enumerate(log.columns):
        ax.plot(seconds, [row[i] for row in log.rows], label="channel %s" % name, linewidth=1.2)
    ax.set_xlabel("time / s")
    ax.set_ylabel("volts")
    title = os.path.basename(args.log)
    description = log.summary.get("Experiment Description")
    if description and description != "none":
        title += ": " + description
    ax.set_title("%s (%d scans, interval %s s)" % (title, len(log.rows), log.summary.get("Applied Interval", "?")))
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best")
    fig.tight_layout()
    if args.show:
        plt.show()
        return 0
    out = args.output or os.path.splitext(args.log)[0] + ".png"
    fig.savefig(out, dpi=100)
    print(out)
    return 0


def _progress(scan, block, start, end):
    latest = " ".join("%+.4f" % v for v in block[-1]) if len(block) else ""
    return "\r%6.1f s  %6d scans  %s V" % (time.monotonic() - start, scan.taken, latest) + end


def _scan(args):
    from .device import Device, QX40Error

    before = {f: os.path.getmtime(f) for f in glob.glob("ScanLog_*.txt")}
    dev = Device(port=args.port)
    tty = sys.stdout.isatty()
    shown = 0.0
    scan = dev.scan(log_file=not args.no_file, seconds=args.seconds)
    try:
        if args.channels:
            dev.channel_codes = args.channels
        with scan:
            start = time.monotonic()
            print("scanning COM%d for %g s, %d values per scan every %.5f s"
                  % (args.port + 1, args.seconds, scan.points, scan.interval))
            for block in scan:
                # On a terminal the line is redrawn in place; elsewhere a
                # line per second.
                now = time.monotonic()
                if tty:
                    sys.stdout.write(_progress(scan, block, start, ""))
                elif now - shown >= 1.0:
                    sys.stdout.write(_progress(scan, block, start, "\n").lstrip("\r"))
                    shown = now
                sys.stdout.flush()
    except QX40Error as e:
        print("\nqx40link scan: %s (see the user's guide: troubleshooting)" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\nstopped")
    print("%s%d scans taken" % ("\n" if tty else "", scan.taken))
    written = [f for f in glob.glob("ScanLog_*.txt") if before.get(f) != os.path.getmtime(f)]
    for f in sorted(written, key=os.path.getmtime):
        print("scan log: %s" % f)
    return 0


def _channel_codes(text):
    codes = [int(c, 0) for c in text.split(",") if c.strip()]
    if not 1 <= len(codes) <= 6 or not all(0 <= c <= 255 for c in codes):
        raise argparse.ArgumentTypeError("one to six codes 0..255, separated by commas")
    return tuple(codes) + (16,) * (6 - len(codes))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m qx40link", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)

    plot = commands.add_parser("plot", help="draw the columns of a scan log against time")
    plot.add_argument("log", help="a scan log, e.g. ScanLog_0.txt")
    where = plot.add_mutually_exclusive_group()
    where.add_argument("-o", "--output", help="the PNG to write (default: the log's name with .png)")
    where.add_argument("--show", action="store_true", help="show the plot in a window instead")
    plot.set_defaults(run=_plot)

    scan = commands.add_parser("scan", help="record a scan into a new scan log in the current directory")
    scan.add_argument("--seconds", type=float, default=10.0, help="length of the scan (default 10)")
    scan.add_argument("--port", type=int, default=0, help="zero-based port number (default 0: COM1)")
    scan.add_argument("--channels", type=_channel_codes, metavar="CODE,...",
                      help="channel codes of main channels 0, 1, ... (e.g. 0x01,0x00: sub-channels 0-1 of "
                           "channel 0 and 0 of channel 1; the rest not scanned); default: the built-in setup")
    scan.add_argument("--no-file", action="store_true", help="write no scan log")
    scan.set_defaults(run=_scan)

    from .monitor.command import add_monitor_command
    add_monitor_command(commands)

    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
