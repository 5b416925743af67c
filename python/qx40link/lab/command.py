"""The lab's command line: the recording options of `scan`, and the
`record` and `serve` commands."""

import os
import signal
import socket
import sys
import threading

from . import MissingPackage
from .broker import BUFFER_SCANS, DEFAULT_PREFIX, PASSWORD_VARIABLE, BrokerError


def add_broker_arguments(parser):
    parser.add_argument("--broker", metavar="URL",
                        help="the MQTT broker: mqtt://HOST[:PORT], or mqtts://[USER@]HOST[:PORT] for TLS; the "
                             "password comes from --password-file or %s, never from the URL" % PASSWORD_VARIABLE)
    parser.add_argument("--topic-prefix", default=DEFAULT_PREFIX, metavar="PREFIX",
                        help="the first level of the topics (default %s)" % DEFAULT_PREFIX)
    parser.add_argument("--password-file", metavar="FILE", help="the broker password: the file's first line")
    parser.add_argument("--broker-ca", metavar="FILE",
                        help="the authority that signed the broker's certificate (default: the system's)")


def add_scan_arguments(parser):
    """The recording options of `scan`."""
    parser.add_argument("--hdf5", metavar="FILE", help="also record the scans to FILE (HDF5, needs h5py)")
    add_broker_arguments(parser)
    parser.add_argument("--name", help="the module's name on the broker (default: HOST-COM<n>)")
    parser.add_argument("--broker-buffer", type=int, default=BUFFER_SCANS, metavar="SCANS",
                        help="scans kept while the broker is away, beyond which the oldest are dropped "
                             "(default %d)" % BUFFER_SCANS)


def default_name(port):
    return "%s-COM%d" % (socket.gethostname(), int(port) + 1)


def recording(scan, args, say):
    """The scan itself without --hdf5 and --broker, else a Recording of it.
    ValueError for a mistake in the options; MissingPackage for h5py or
    paho-mqtt."""
    if not args.hdf5 and not args.broker:
        return scan
    from .recording import Recording
    publishing = {}
    if args.broker:
        publishing = dict(broker=args.broker, topic_prefix=args.topic_prefix, password_file=args.password_file,
                          ca_file=args.broker_ca, buffer_scans=args.broker_buffer)
    return Recording(scan, hdf5=args.hdf5, name=args.name or default_name(scan.device.port), say=say,
                     **publishing)


def summary(recorded, say):
    """The recording's lines after the scan."""
    if recorded.hdf5_path:
        say("hdf5: %s" % recorded.hdf5_path)
    if recorded.publisher:
        p = recorded.publisher
        say("broker: %s as %s; %d scans dropped while it was away%s"
            % (p.broker, p.data_topic, p.dropped, ", %d not delivered" % p.undelivered if p.undelivered else ""))


# ---- record ------------------------------------------------------------------------

def _record(args):
    from .recorder import BrokerRecorder
    say = _printer()
    try:
        recorder = BrokerRecorder(args.broker, args.directory, args.topic_prefix, args.names or None,
                                  args.client_id, say=say, password_file=args.password_file,
                                  ca_file=args.broker_ca).start()
    except (ValueError, MissingPackage, BrokerError) as e:
        return _fail(args, e)
    say("recording %s/%s to %s (Ctrl-C ends it)" % (args.topic_prefix, ",".join(args.names) if args.names else "+",
                                                    os.path.abspath(args.directory)))
    _wait_for_signal(threading.Event())
    recorder.stop()
    say("%d files" % len(recorder.files))
    return 0


# ---- serve ---------------------------------------------------------------------------

def _serve(args):
    from .supervisor import Supervisor, modules_from_file, modules_from_ports
    say = _printer()
    try:
        if (args.file is None) == (args.ports is None):
            raise ValueError("give a lab file or --ports, one of them")
        settings, modules = modules_from_file(args.file) if args.file else ({}, modules_from_ports(args.ports))
        for key in ("broker", "topic_prefix", "password_file", "broker_ca", "directory", "hdf5"):
            value = getattr(args, key)
            if value is not None:
                settings[key] = value
        supervisor = Supervisor(modules, say=say, backoff=args.backoff, **settings)
    except (ValueError, OSError) as e:
        return _fail(args, e)
    done = threading.Event()
    threading.Thread(target=lambda: (supervisor.run(), done.set()), name="qx40-serve", daemon=True).start()
    _wait_for_signal(done)
    if not done.is_set():
        supervisor.stop()
        done.wait()
    return 0


def _printer():
    lock = threading.Lock()

    def say(line):
        with lock:
            print(line, flush=True)
    return say


def _fail(args, e):
    status = 3 if isinstance(e, MissingPackage) else 1 if isinstance(e, BrokerError) else 2
    print("qx40link %s: %s" % (args.command, e), file=sys.stderr)
    return status


def _wait_for_signal(done):
    """Until SIGINT or SIGTERM (or `done` is set)."""
    got = threading.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda signum, frame: got.set())
    while not got.is_set() and not done.is_set():
        got.wait(0.2)


def _backoff(text):
    try:
        low, _, high = text.partition(",")
        low, high = float(low), float(high or max(60.0, float(low)))
    except ValueError:
        raise ValueError("--backoff is MIN[,MAX] seconds, not %r" % text) from None
    if not 0 < low <= high:
        raise ValueError("--backoff wants 0 < MIN <= MAX, not %r" % text)
    return low, high


def add_commands(commands):
    record = commands.add_parser("record", help="record every module on a broker to HDF5 files",
                                 description="Subscribes to the broker and writes each module's scans to "
                                             "DIR/NAME/NAME_SCAN.h5 as they come, until Ctrl-C or SIGTERM.")
    add_broker_arguments(record)
    record.add_argument("--dir", dest="directory", default=".", metavar="DIR", help="where the files go (default: here)")
    record.add_argument("--name", dest="names", action="append", metavar="NAME",
                        help="record this module only (repeatable; default: every module)")
    record.add_argument("--client-id", help="the recorder's session on the broker, kept while it is away "
                                            "(default qx40link-recorder-HOST)")
    record.set_defaults(run=_checked(_record, "broker"))

    serve = commands.add_parser("serve", help="run several modules, one process each, restarted when they end",
                                description="Runs `scan` for each module in a process of its own, in "
                                            "DIR/NAME, and starts a process that ended again after a back-off. "
                                            "Ctrl-C or SIGTERM ends every scan cleanly.")
    serve.add_argument("file", nargs="?", help="a lab file: a [serve] section and one section per module")
    serve.add_argument("--ports", metavar="LIST", help="instead of a file: serial port numbers, e.g. 0,1,2 "
                                                      "(modules COM1, COM2, ...)")
    add_broker_arguments(serve)
    serve.set_defaults(topic_prefix=None)
    serve.add_argument("--hdf5", action="store_const", const="yes", help="each module records to HDF5 as well")
    serve.add_argument("--dir", dest="directory", metavar="DIR", help="where each module's directory goes (default: here)")
    serve.add_argument("--backoff", type=_backoff_type, default=(1.0, 60.0), metavar="MIN[,MAX]",
                       help="seconds before a restart: MIN, doubled at each quick end, up to MAX (default 1,60)")
    serve.set_defaults(run=_serve)


def _backoff_type(text):
    import argparse
    try:
        return _backoff(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def _checked(run, required):
    def checked(args):
        if not getattr(args, required):
            print("qx40link %s: give --%s" % (args.command, required), file=sys.stderr)
            return 2
        return run(args)
    return checked
