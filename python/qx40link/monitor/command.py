"""python3 -m qx40link monitor: the live monitor's command line."""

import argparse
import signal
import sys
import threading

from .. import options
from ..lab.command import add_broker_arguments
from .controls import DEFAULTS, form_of, parse_setup

DEFAULT_HTTP_PORT = 8040

# The options that fill the page's form, by its field names.
_FIELDS = ("conversion_rate", "interval", "scan_rate", "channels", "scan_type", "gain", "polarity", "filter",
           "average", "seconds")
# The CSV download keeps at most this many readings (512 MiB).
_MOST_KEPT = 1 << 26


def _tcp_port(text):
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError("the web server's TCP port is 0..65535 (0 picks a free one), not %r" % text)
    return port


def _serial_port(text):
    try:
        return options.check_port(text)
    except ValueError:
        raise argparse.ArgumentTypeError("the module's serial port is 0..255, zero-based as for scan (0 is COM1), "
                                         "not %r; the web server's TCP port is --http-port" % text) from None


def _kept_values(text):
    try:
        return options.check_range("--keep", text, 1, _MOST_KEPT)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_monitor_command(commands):
    """The `monitor` subcommand; its work is imported only when it runs."""
    p = commands.add_parser("monitor", help="a live web page of the running scan, with its controls",
                            description="Serves a page that shows a scan as it arrives, with start, stop and "
                                        "the scan's setup. Ctrl-C ends the scan and the server.")
    p.add_argument("--http-port", type=_tcp_port, default=DEFAULT_HTTP_PORT, metavar="N",
                   help="the web server's TCP port (default %d; 0 picks a free one)" % DEFAULT_HTTP_PORT)
    p.add_argument("--host", default="127.0.0.1",
                   help="the address to serve on (default 127.0.0.1: this machine only); every interface "
                        "(0.0.0.0, ::) needs --allow-remote")
    p.add_argument("--allow-remote", action="store_true",
                   help="let pages of other machines use the controls, and allow serving on every interface "
                        "(use it on a network you trust only)")
    p.add_argument("--port", "--serial-port", dest="serial_port", type=_serial_port, default=0, metavar="N",
                   help="the module's zero-based serial port, as for scan (default 0: COM1)")
    broker = p.add_argument_group("a broker's modules instead of a local scan (watched only: no controls)")
    add_broker_arguments(broker)
    p.add_argument("--keep", type=_kept_values, default=None, metavar="READINGS",
                   help="readings of the current scan the server keeps for the page's CSV download "
                        "(default 2097152: 16 MiB, the newest 1.9 hours at the line's limit)")
    p.add_argument("--config", action="store_true",
                   help="take the setup from QX40LINK.INI in the system directory (signs on to read its channels)")
    p.add_argument("--start", action="store_true", help="start a scan at once")
    setup = p.add_argument_group("scan setup (the page's form starts with these; each can be changed there)")
    setup.add_argument("--conversion-rate", metavar="HZ",
                       help="the converter's rate, 9.55..1027 Hz (default %s)" % DEFAULTS["conversion_rate"])
    pace = setup.add_mutually_exclusive_group()
    pace.add_argument("--interval", help="scan interval in seconds (default: the shortest of the setup)")
    pace.add_argument("--scan-rate", metavar="HZ", help="scans per second, instead of the interval")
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


def _where(args):
    """(family, address) to serve on, or an error message."""
    from .server import resolve
    try:
        family, address, everywhere = resolve(args.host, args.http_port)
    except OSError as e:
        return "cannot serve on %r: %s" % (args.host, e.strerror or e)
    if everywhere and not args.allow_remote:
        return ("--host %r serves on every interface of this machine, and every machine that reaches it could "
                "use the controls: give --allow-remote to mean that, or one address (default 127.0.0.1)"
                % args.host)
    return family, address


def _serve(source, hub, where, args):
    """The server of the page of `source` (a local scan or a broker's
    modules), or None when it cannot listen (said on standard error)."""
    from .server import MonitorServer, is_loopback
    try:
        server = MonitorServer(where[0], where[1], source, hub, args.host or None, args.allow_remote)
    except OSError as e:
        print("qx40link monitor: cannot serve on %s port %d: %s" % (args.host, args.http_port, e.strerror),
              file=sys.stderr)
        return None
    print("monitor: open %s (Ctrl-C ends it)" % server.url, flush=True)
    if not source.controls:
        print("monitor: the modules on %s, watched only" % source.broker, flush=True)
    elif args.allow_remote:
        print("monitor: every machine that reaches this port may use the controls (--allow-remote)", flush=True)
    elif not is_loopback(server.server_address[0]):
        print("monitor: pages of other machines show the scan without the controls (--allow-remote gives them "
              "the controls)", flush=True)
    return server


def _run_broker(args, where):
    from ..lab import MissingPackage
    from ..lab.broker import BrokerError
    from .broker import BrokerView
    try:
        view = BrokerView(args.broker, args.topic_prefix, args.password_file, args.broker_ca,
                          say=lambda line: print("monitor: %s" % line, file=sys.stderr, flush=True)).start()
    except (ValueError, MissingPackage) as e:
        print("qx40link monitor: %s" % e, file=sys.stderr)
        return 2
    except BrokerError as e:
        print("qx40link monitor: %s" % e, file=sys.stderr)
        return 1
    server = _serve(view, view, where, args)
    if server is not None:
        thread = threading.Thread(target=server.serve_forever, name="qx40-http", daemon=True)
        thread.start()
        _wait_for_interrupt(thread)
    view.close()
    if server is None:
        return 1
    server.shutdown()
    server.server_close()
    return 0


def run(args):
    where = _where(args)
    if isinstance(where, str):
        print("qx40link monitor: %s" % where, file=sys.stderr)
        return 2
    if args.broker:
        if args.start or args.config or args.no_file or any(getattr(args, f) is not None for f in _FIELDS):
            print("qx40link monitor: --broker watches the modules on a broker: --start, --config and the scan "
                  "setup are for a local scan", file=sys.stderr)
            return 2
        return _run_broker(args, where)
    return _run_local(args, where)


def _run_local(args, where):
    from ..device import Device, QX40Error
    from .acquisition import KEEP_VALUES, Acquisition
    from .hub import Hub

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
    acquisition = Acquisition(device, hub, setup, form, args.keep or KEEP_VALUES)
    server = _serve(acquisition, hub, where, args)
    if server is None:
        acquisition.shutdown()
        return 1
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
