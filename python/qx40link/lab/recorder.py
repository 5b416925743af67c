"""The lab's one file place: every module's scans from the broker, each
scan into an HDF5 file of its own, <directory>/<name>/<name>_<scan>.h5."""

import os
import queue
import socket
import threading

from .broker import Subscription
from .hdf5 import Hdf5Writer
from .status import COUNTERS, FAULT, RUNNING, STOPPED

# The recorder's own counters beside the module's.
RECORDER_COUNTERS = COUNTERS + ("dropped_by_publisher", "missed_by_recorder")


def default_client_id():
    return "qx40link-recorder-%s" % socket.gethostname()


class _Open:
    """One scan being recorded."""

    def __init__(self, writer, scan):
        self.writer, self.scan = writer, scan
        self.next = 0          # the index of the next scan expected
        self.missed = 0
        self.counters = {}
        self.last_time = None  # epoch seconds of the last scan written
        self.offline = None    # the will's cause, until the scan's data come again


class BrokerRecorder:
    """Subscribes to the broker (a persistent session named `client_id`)
    and writes each module's scans as they come. `say` gets a line for
    each file begun and ended and for each gap."""

    def __init__(self, broker, directory=".", topic_prefix="qx40", names=None, client_id=None, say=None,
                 **broker_options):
        self.directory = directory
        self._say = say or (lambda line: None)
        self._subscription = Subscription(broker, topic_prefix, names, client_id or default_client_id(),
                                          say=self._say, **broker_options)
        self._open = {}            # name -> _Open
        self._closed = set()       # (name, scan) ended: late copies are not a new scan
        self._last_end = {}        # name -> epoch seconds of the last scan of its previous scan
        self.files = []            # every file begun, in order
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        """Connects and records in a thread of its own until stop()."""
        self._subscription.start()
        self._thread = threading.Thread(target=self._run, name="qx40-recorder", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        """Writes what has come, ends every open file and disconnects."""
        self._stop.set()
        if self._thread:
            self._thread.join(30)
        self._subscription.stop()
        for name, current in list(self._open.items()):
            if current.offline:
                self._end(name, FAULT, "offline: %s" % current.offline)
            else:
                self._end(name, RUNNING, "the recorder stopped while the scan ran")

    def _run(self):
        messages = self._subscription.messages
        while not (self._stop.is_set() and messages.empty()):
            try:
                kind, name, message = messages.get(timeout=0.1)
            except queue.Empty:
                continue
            try:
                (self._data if kind == "data" else self._state)(name, message)
            except (KeyError, TypeError, ValueError) as e:
                self._say("recorder: a %s message of %s left out: %s" % (kind, name, e))

    # ---- messages ------------------------------------------------------------

    def _data(self, name, message):
        scan = message["scan"]
        if (name, scan) in self._closed:
            return
        current = self._open.get(name)
        if current is None or current.scan != scan:
            if current is not None:
                if current.offline:
                    self._end(name, FAULT, "offline: %s; then the next scan began" % current.offline)
                else:
                    self._end(name, STOPPED, "the next scan of the module began")
            current = self._begin(name, scan, message["description"])
        current.offline = None
        first, rows = int(message["first"]), message["values"]
        if first + len(rows) <= current.next:
            return  # a copy of what was written (QoS 1 delivers at least once)
        if first < current.next:
            rows, first = rows[current.next - first:], current.next
        if first > current.next:
            gap = first - current.next
            current.missed += gap
            self._say("%s: %d scans missing before scan %d (dropped by the publisher so far: %d)"
                      % (name, gap, first, message.get("dropped", 0)))
        current.counters = dict(message.get("counters", {}), dropped_by_publisher=message.get("dropped", 0),
                                missed_by_recorder=current.missed)
        current.writer.append(first, rows, current.counters)
        current.next = first + len(rows)
        description = message["description"]
        current.last_time = description["start"] + (current.next - 1) * description["interval"]

    def _state(self, name, message):
        """The end of a scan. "offline" ends nothing by itself: a broker
        that shuts down sends the wills of its clients, whose scans go on."""
        state = message.get("state")
        current = self._open.get(name)
        if current is None:
            return
        if state == "offline":
            current.offline = message.get("cause") or state
            return
        if state not in ("stopped", "fault") or message.get("scan") != current.scan:
            return
        if message.get("counters"):
            current.counters.update(message["counters"])
        self._end(name, int(message.get("end_code") or FAULT), message.get("cause") or state)

    def _begin(self, name, scan, description):
        directory = os.path.join(self.directory, name)
        os.makedirs(directory, exist_ok=True)
        path = _unused(os.path.join(directory, "%s_%s" % (name, scan)))
        current = _Open(Hdf5Writer(path, description, RECORDER_COUNTERS), scan)
        self._open[name] = current
        self.files.append(path)
        gap = ""
        if name in self._last_end:
            gap = ", %.3f s after the last scan of the one before" % (description["start"] - self._last_end[name])
        self._say("%s: recording scan %s to %s%s" % (name, scan, path, gap))
        return current

    def _end(self, name, code, cause):
        current = self._open.pop(name)
        current.writer.set_status(current.counters, code, cause)
        current.writer.close()
        self._closed.add((name, current.scan))
        if current.last_time is not None:
            self._last_end[name] = current.last_time
        self._say("%s: %d scans in %s (%s)" % (name, current.writer.rows, current.writer.path, cause))


def _unused(base):
    """base.h5, or base-1.h5, ... when a file of that name exists (a
    recorder started again is given the scan it was recording)."""
    path, n = base + ".h5", 0
    while os.path.exists(path):
        n += 1
        path = "%s-%d.h5" % (base, n)
    return path
