"""The monitor's one caller of the driver.

The driver expects one caller thread at a time, so a single worker thread
makes every call: the setup, the scan with its take-outs, digital input and
output. Pages never wait for it except for their own digital requests; what
it takes from the ring goes to the hub, and its state (signing on,
scanning, stopped, fault) goes there too.
"""

import array
import collections
import concurrent.futures
import json
import queue
import threading
import time

from .. import blocks, options
from ..device import QX40Error
from ..scan import EndCause, ScanFault

# Scans taken out at most per take-out, and how often the ring is read:
# well inside the ring at the line's fastest scan (305 scans/s).
BLOCK_SCANS = 1024
POLL_S = 0.02
# How often the figures of a running scan go to the pages.
FIGURES_S = 0.5
# The readings of the current scan the server keeps for the page's CSV
# download, by default: 16 MiB, 1.9 hours at the line's limit (about 305
# readings a second, whatever the channels).
KEEP_VALUES = 1 << 21
# The kept readings are held in pieces of at most this many.
_PIECE_VALUES = 4096
# The scan rate is measured over this long.
RATE_S = 3.0

# The states in which the module is free for a new start or digital I/O.
IDLE = ("stopped", "fault")

class Busy(Exception):
    """The request needs the module while a scan is starting or running."""


class Rate:
    """The module's scans per second, in the module's own time: the scans
    the library stored between two looks over the time the module took to
    send the records received between them (records x the exact interval),
    over the looks of the last RATE_S seconds. Neither the take-out's pace
    nor the host's clock enters it, so when the host falls behind and
    catches up (the records wait on the line, then come at once) the rate
    stays the module's; scans the full ring could not store and rejected
    records lower it; no record for RATE_S seconds makes it 0."""

    def __init__(self, interval):
        self.interval = interval
        self._samples = collections.deque()

    def add(self, now, received, stored):
        self._samples.append((now, received, stored))
        while now - self._samples[0][0] > RATE_S:
            self._samples.popleft()

    def value(self):
        (_, r0, s0), (_, r1, s1) = self._samples[0], self._samples[-1]
        if r1 <= r0 or self.interval <= 0:
            return 0.0
        # A look can fall between a record's receipt and its storing, so
        # the stored count may run one record ahead of the received one.
        return min(s1 - s0, r1 - r0) / ((r1 - r0) * self.interval)


class Kept:
    """The newest scans of the current scan, at most `values` readings (and
    at least one scan), for the page's CSV download: whole scans in pieces
    of at most an eighth of that, the oldest piece dropped when the next
    scan would pass the bound."""

    def __init__(self, values=KEEP_VALUES):
        self.values = values
        self._lock = threading.Lock()
        self.reset(0, [], [], 0.0)

    def reset(self, scan, labels, units, interval):
        with self._lock:
            self.scan, self.labels, self.units, self.interval = scan, list(labels), list(units), interval
            self._points = max(1, len(labels))
            self._most = max(1, self.values // self._points)
            self._piece = self._points * max(1, min(_PIECE_VALUES, self.values // 8) // self._points)
            self._pieces = collections.deque()
            self.first = 0    # index of the oldest kept scan
            self.count = 0    # scans kept

    def add(self, block):
        """A block's scans with their own times: after a gap (scans the
        ring could not store) the times jump over it, as the block's do."""
        with self._lock:
            for row, at in zip(block, block.times):
                while self.count >= self._most:
                    values, _ = self._pieces.popleft()
                    scans = len(values) // self._points
                    self.first += scans
                    self.count -= scans
                if not self._pieces or len(self._pieces[-1][0]) >= self._piece:
                    self._pieces.append((array.array("d"), array.array("d")))
                self._pieces[-1][0].extend(row)
                self._pieces[-1][1].append(at)
                self.count += 1

    def snapshot(self):
        """What is kept now, to be written while the scan goes on."""
        with self._lock:
            pieces = list(self._pieces)
            if pieces:  # the one still growing
                pieces[-1] = (array.array("d", pieces[-1][0]), array.array("d", pieces[-1][1]))
            return KeptScan(self.labels, self.units, self.interval, self.first, self._points, pieces)


class KeptScan:
    """A copy of the kept scans."""

    def __init__(self, labels, units, interval, first, points, pieces):
        self.labels, self.units, self.interval, self.first = labels, units, interval, first
        self._points, self._pieces = points, pieces

    def rows(self):
        """(time, values) of each kept scan, oldest first."""
        p = self._points
        for values, times in self._pieces:
            for i, at in enumerate(times):
                yield at, values[i * p:(i + 1) * p]

    def to_csv(self, file):
        """The kept scans as `scan --csv` writes them: each scan's own time
        and its values."""
        writer = blocks.CsvWriter(file, self.labels, self.units)
        times, rows = [], []
        for at, row in self.rows():
            times.append(at)
            rows.append(row)
            if len(rows) == 1024:
                writer.write(times, rows)
                times, rows = [], []
        writer.write(times, rows)


class Acquisition:
    # The page's controls reach this module; no broker is in between.
    controls = True
    broker = ""

    def __init__(self, device, hub, setup, form, keep=KEEP_VALUES):
        self._device = device
        self._hub = hub
        self._calls = queue.Queue()
        self._stop = threading.Event()
        self.kept = Kept(keep)
        self._state = {"state": "stopped", "cause": "", "scan": 0, "columns": setup["columns"],
                       "channels": setup["columns"], "units": _volts(setup["columns"]), "interval": None,
                       "scan_log": "", "taken": 0, "backlog": 0, "dropped": 0, "rejected": 0, "drained": 0,
                       "rate": 0.0, "port": device.port, "form": form, "form_rev": 0, "keep": keep}
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, name="qx40-acquisition", daemon=True)
        self._thread.start()
        self._publish()

    # ---- what the pages ask for ------------------------------------------

    @property
    def state(self):
        with self._lock:
            return dict(self._state)

    def _idle(self):
        return self.state["state"] in IDLE

    def form_with(self, fields):
        """The form as every page shows it, with the fields given."""
        form = dict(self.state["form"])
        form.update((k, fields[k]) for k in form if k in fields)
        return form

    def start(self, setup, form):
        """Queues a scan of `setup` (checked by controls.parse_setup)."""
        with self._lock:
            if self._state["state"] not in IDLE:
                raise Busy("a scan is %s: stop it first, the setup applies while no scan runs"
                           % self._state["state"])
            # Seen as starting at once, so that a second start is refused.
            self._state.update(state="signing on", cause="", form=form, form_rev=self._state["form_rev"] + 1)
        self._stop.clear()
        self._publish()
        self._calls.put((self._scan, (setup,), None))

    def stop(self):
        self._stop.set()

    def call(self, function, *args, timeout=60, busy="digital input and output wait until the scan is stopped"):
        """Runs `function(device, *args)` on the worker while no scan runs
        and returns its result (digital input and output, a reading);
        Busy, saying `busy`, while a scan starts or runs."""
        if not self._idle():
            raise Busy(busy)
        done = concurrent.futures.Future()
        self._calls.put((function, (self._device,) + args, done))
        return done.result(timeout)

    def reading(self, channel, settings):
        """(label, volts, unit) of one polled conversion of `channel` with
        the converter `settings` (checked options), while no scan runs."""
        volts = self.call(_one_reading, channel, settings, busy="a one-shot reading waits until the scan is stopped")
        return options.label(channel), volts, blocks.CONVERTER_VOLTS

    def shutdown(self, timeout=60):
        """Ends a running scan (the scan log gets its summary) and the worker."""
        self._stop.set()
        self._calls.put(None)
        self._thread.join(timeout)

    # ---- the worker --------------------------------------------------------

    def _serve(self):
        while True:
            item = self._calls.get()
            if item is None:
                return
            function, args, done = item
            try:
                result = function(*args)
            except Exception as e:  # handed to the page that asked, or shown as the fault
                if done is None:
                    self._update(state="fault", cause="monitor: %s" % e)
                else:
                    done.set_exception(e)
            else:
                if done is not None:
                    done.set_result(result)

    def _update(self, **changes):
        with self._lock:
            self._state.update(changes)
        self._publish()

    def _publish(self):
        self._hub.publish_state(json.dumps(self.state))

    def _scan(self, setup):
        d = self._device
        self._update(state="signing on", cause="", columns=setup["columns"], channels=setup["columns"],
                     units=_volts(setup["columns"]), interval=None, scan_log="", taken=0, backlog=0, dropped=0,
                     rejected=0, drained=0, rate=0.0)
        try:
            if "interval" not in setup["options"]:
                d.use_shortest_interval()  # an interval chosen for an earlier scan stays chosen
            scan = d.scan(log_file=setup["log_file"], as_numpy=False, block_scans=BLOCK_SCANS,
                          on_overflow="warn", **setup["options"])
            with scan:
                scan_id = self.state["scan"] + 1
                self.kept.reset(scan_id, scan.labels, scan.units, scan.interval)
                self._update(state="scanning", scan=scan_id, columns=scan.labels, units=scan.units,
                             interval=scan.interval, scan_log=scan.log_path or "")
                self._follow(scan)
        except ValueError as e:  # an interval outside the setup's limits
            self._update(state="stopped", cause=str(e))
        except ScanFault as e:
            self._update(state="fault", cause=e.cause, **_end_counts(scan))
        except QX40Error as e:  # a failed sign-on says which device and why
            self._update(state="fault", cause=str(e))
        else:
            self._update(state="stopped", cause=_ended_by_itself(scan, setup["options"]), **_end_counts(scan))

    def _follow(self, scan):
        """Takes the scan's blocks to the pages until it has ended, by a
        stop request or by itself, and the ring is empty: the scans the
        ring still holds after the end are taken too, so the pages, the
        download and the scan log end together. A fault raises ScanFault."""
        rate, shown = Rate(scan.interval), 0.0
        status = scan.status()
        rate.add(time.monotonic(), status.received, status.stored)
        scan_id = self.state["scan"]
        stopping = False
        while True:
            if self._stop.is_set() and not stopping:
                stopping = True
                # The ring's last scans still come. A scan that has ended by
                # itself already keeps its cause (a fault is still raised).
                if scan.status().running:
                    scan.stop()
            block = scan.read()
            if block is None:
                break
            now = time.monotonic()
            status = scan.status()
            rate.add(now, status.received, status.stored)
            if block:
                self.kept.add(block)
                self._hub.publish_block(json.dumps({"scan": scan_id, "first": block.first, "rows": block}),
                                        len(block))
            if now - shown >= FIGURES_S:
                shown = now
                self._update(taken=scan.taken, backlog=scan.waiting, dropped=scan.dropped,
                             rate=round(rate.value(), 2))
            self._stop.wait(POLL_S)  # at once while the last scans are taken
        self._update(taken=scan.taken, backlog=scan.waiting, dropped=scan.dropped)


def _end_counts(scan):
    """What became of the records an ended scan received, beside the scans
    taken: not stored (the ring was full), rejected, and left on the line
    at the end (drained)."""
    status = scan.status()
    return dict(taken=scan.taken, backlog=scan.waiting, dropped=status.not_stored, rejected=status.rejected,
                drained=status.drained)


def _ended_by_itself(scan, options):
    """The page's cause of a scan that ended as asked: "" for a stop."""
    code = scan.end_cause[0] if scan.end_cause else None
    if code == EndCause.RUN_LENGTH:
        return "the run length of %s s is over" % options["seconds"]
    if code == EndCause.SCAN_COUNT:
        return "the %d scans asked for are taken" % scan.scans
    if code == EndCause.RING_FULL:
        return "the memory ring was full"
    return ""


def _volts(columns):
    return [blocks.CONVERTER_VOLTS] * len(columns)


def _one_reading(device, channel, settings):
    """One conversion of `channel`. The module learns changed converter
    settings at a sign-on only: it signs on when they differ from the
    driver's, so that the value is decoded as it was converted."""
    before = _converter(device)
    options.apply_options(device, settings)
    if _converter(device) != before:
        device.sign_on()
    device.polled_channel = channel
    return device.conversion()


def _converter(device):
    return device.rate, device.gain, device.bipolar, device.filter, device.average
