"""python3 -m qx40link monitor: the live monitor's command line."""

import argparse
import signal
import sys
import threading

from .controls import DEFAULTS, form_of, parse_setup

DEFAULT_PORT = 8040

# The options that fill the page's form, by its field names.
_FIELDS = ("conversion_rate", "interval", "channels", "scan_type", "gain", "polarity", "filter", "average",
           "seconds")


def add_monitor_command(commands):
    """The `monitor` subcommand; its work is imported only when it runs."""
    p = commands.add_parser("monitor", help="a live web page of the running scan, with its controls",
                            description="Serves a page that shows a scan as it arrives, with start, stop and "
                                        "the scan's setup. Ctrl-C ends the scan and the server.")
    p.add_argument("--port", type=int, default=DEFAULT_PORT,
                   help="the web server's TCP port (default %d; 0 picks a free one)" % DEFAULT_PORT)
    p.add_argument("--host", default="127.0.0.1",
                   help="the address to serve on (default 127.0.0.1: this machine only)")
    p.add_argument("--serial-port", type=int, default=0, metavar="N",
                   help="the module's zero-based serial port (default 0: COM1)")
    p.add_argument("--config", action="store_true",
                   help="take the setup from QX40LINK.INI in the system directory (signs on to read its channels)")
    p.add_argument("--start", action="store_true", help="start a scan at once")
    setup = p.add_argument_group("scan setup (the page's form starts with these; each can be changed there)")
    setup.add_argument("--conversion-rate", metavar="HZ",
                       help="the converter's rate, 9.55..1027 Hz (default %s)" % DEFAULTS["conversion_rate"])
    setup.add_argument("--interval", help="scan interval in seconds (default: the shortest of the setup)")
    setup.add_argument("--channels", metavar="M-S,...",
                       help="channels such as 0-0,0-1,2-3 (default %s)" % DEFAULTS["channels"])
    setup.add_argument("--scan-type", help="single, multi or multi-fullscale (or 0, 1, 2)")
    setup.add_argument("--gain", help="1, 2, 4, ... 128")
    setup.add_argument("--polarity", choices=("bipolar", "unipolar"))
    setup.add_argument("--filter", help="0, 1 or 2 (4, 40, 400 Hz)")
    setup.add_argument("--average", help="on-module averaging, 1, 2, 4, ... 32768")
    setup.add_argument("--seconds", help="run length of each scan (default: until stopped)")
    setup.add_argument("--no-file", action="store_true", help="write no scan log")
    p.set_defaults(run=run)


def _wait_for_interrupt(thread):
    # SIGTERM ends the monitor as Ctrl-C does: the scan log gets its summary.
    def interrupt(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupt)
    try:
        while thread.is_alive():
            thread.join(0.5)
    except KeyboardInterrupt:
        pass


def run(args):
    from ..device import Device, QX40Error
    from .acquisition import Acquisition
    from .hub import Hub
    from .server import MonitorServer

    # The options are checked before the library is loaded, and again over
    # the configuration file's setup.
    given = {field: getattr(args, field) for field in _FIELDS if getattr(args, field) is not None}
    given["log_file"] = not args.no_file
    form = dict(DEFAULTS, **given)
    try:
        setup = parse_setup(form)
        device = Device(port=args.serial_port)
        if args.config:
            device.load_config()
            form = form_of(device)
            form.update(given)
            setup = parse_setup(form)
    except ValueError as e:
        print("qx40link monitor: %s" % e, file=sys.stderr)
        return 2
    except QX40Error as e:
        print("qx40link monitor: the configuration file: %s" % e, file=sys.stderr)
        return 1

    hub = Hub()
    acquisition = Acquisition(device, hub, setup, form)
    try:
        server = MonitorServer((args.host, args.port), acquisition, hub, args.host)
    except OSError as e:
        print("qx40link monitor: cannot serve on %s port %d: %s" % (args.host, args.port, e.strerror),
              file=sys.stderr)
        acquisition.shutdown()
        return 1
    host = "[%s]" % args.host if ":" in args.host else args.host
    print("monitor: open http://%s:%d/ (Ctrl-C ends it)" % (host, server.server_port), flush=True)
    thread = threading.Thread(target=server.serve_forever, name="qx40-http", daemon=True)
    thread.start()
    if args.start:
        acquisition.start(setup, form)
    _wait_for_interrupt(thread)

    acquisition.shutdown()
    hub.close()
    server.shutdown()
    server.server_close()
    state = acquisition.state
    print("\nstopped: %d scans taken%s" % (state["taken"], ", scan log: %s" % state["scan_log"]
                                           if state["scan_log"] else ""))
    device.close()  # gives the port back
    return 0
