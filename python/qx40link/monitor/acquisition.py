"""The monitor's one caller of the driver.

The driver expects one caller thread at a time, so a single worker thread
makes every call: the setup, the scan with its take-outs, digital input and
output. Pages never wait for it except for their own digital requests; what
it takes from the ring goes to the hub, and its state (signing on,
scanning, stopped, fault) goes there too.
"""

import concurrent.futures
import glob
import json
import os
import queue
import threading
import time

from ..device import QX40Error
from .controls import ControlError

# The ring's slots (the driver's memory ring holds this many readings).
RING_SLOTS = 8640
# Scans taken out at most per take-out, and how often the ring is read:
# well inside the ring at the line's fastest scan (305 scans/s).
BLOCK_SCANS = 1024
POLL_S = 0.02
# How often the figures of a running scan go to the pages.
FIGURES_S = 0.5

# The states in which the module is free for a new start or digital I/O.
IDLE = ("stopped", "fault")
SIGN_ON_EXPORTS = {"EX_InitDev", "EX_SetMultiChanScanChanCodes", "EX_SetPolledModeChan",
                   "EX_GetMultiChanScanChanCodes"}


class Busy(Exception):
    """The request needs the module while a scan is starting or running."""


def _scan_logs():
    return {f: os.stat(f).st_mtime_ns for f in glob.glob("ScanLog_*.txt")}


def _written_log(before):
    """The scan log the scan start wrote: new, or rewritten since `before`."""
    after = _scan_logs()
    written = [f for f, t in after.items() if before.get(f) != t]
    return max(written, key=after.get) if written else ""


class Rate:
    """Scans per second over the last two seconds."""

    def __init__(self):
        self._samples = []

    def add(self, now, taken):
        self._samples.append((now, taken))
        while now - self._samples[0][0] > 2.0:
            self._samples.pop(0)

    def value(self):
        (t0, n0), (t1, n1) = self._samples[0], self._samples[-1]
        return (n1 - n0) / (t1 - t0) if t1 > t0 else 0.0


class Acquisition:
    def __init__(self, device, hub, setup, form):
        self._device = device
        self._hub = hub
        self._calls = queue.Queue()
        self._stop = threading.Event()
        self._codes = None           # the channel codes last given to the driver
        self._state = {"state": "stopped", "cause": "", "scan": 0, "columns": setup["columns"],
                       "interval": None, "scan_log": "", "taken": 0, "backlog": 0, "dropped": 0,
                       "rate": 0.0, "port": device.port, "form": form, "form_rev": 0}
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

    def call(self, function, *args, timeout=60):
        """Runs `function(device, *args)` on the worker while no scan runs
        and returns its result (digital input and output)."""
        if not self._idle():
            raise Busy("digital input and output wait until the scan is stopped")
        done = concurrent.futures.Future()
        self._calls.put((function, (self._device,) + args, done))
        return done.result(timeout)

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

    def _apply(self, setup):
        d = self._device
        d.rate = setup["rate"]
        d.gain = setup["gain"]
        d.average = setup["average"]
        d.bipolar = setup["bipolar"]
        d.filter = setup["filter"]
        d.scan_type = setup["scan_type"]
        d.set_run_length(setup["seconds"])
        if setup["scan_type"] == 0:
            main, sub = setup["channel"]
            d.single_channel_code = main * 16 + sub
            d.polled_channel = (main, sub)
        elif setup["codes"] != self._codes:
            self._codes = None
            d.channel_codes = setup["codes"]  # signs on with them
            self._codes = setup["codes"]

    def _choose_interval(self, interval):
        """The interval the scan's sign-on programs: the form's, or the
        shortest of the setup when the form leaves it empty."""
        d = self._device
        if interval is None:
            d.use_shortest_interval()
            return
        try:
            d.scan_interval = interval
        except QX40Error:
            low, high = d.scan_interval_limits
            raise ControlError("interval: %g s lies outside this setup's limits, %.5f to %.5f s (both excluded)"
                               % (interval, low, high)) from None

    def _scan(self, setup):
        columns = setup["columns"]
        self._update(state="signing on", cause="", columns=columns, interval=None, scan_log="",
                     taken=0, backlog=0, dropped=0, rate=0.0)
        try:
            self._apply(setup)
            before = _scan_logs()
            scan = self._device.scan(log_file=setup["log_file"], as_numpy=False, block_scans=BLOCK_SCANS)
            self._choose_interval(setup["interval"])
            with scan:
                if scan.points < len(columns):
                    # The driver's channels are not those of the form: no
                    # scan goes out with columns under the wrong names.
                    raise RuntimeError("the scan has %d values per scan for the %d columns %s"
                                       % (scan.points, len(columns), ", ".join(columns)))
                self._update(state="scanning", scan=self.state["scan"] + 1, interval=scan.interval,
                             scan_log=_written_log(before) if setup["log_file"] else "")
                ended_by_itself = self._follow(scan, len(columns))
        except ControlError as e:
            self._update(state="stopped", cause=str(e))
        except QX40Error as e:
            self._update(state="fault", cause=self._fault_cause(e))
        else:
            if not ended_by_itself:
                self._update(state="stopped", cause="")
            elif setup["seconds"] is not None:
                self._update(state="stopped", cause="the run length of %g s is over" % setup["seconds"])
            else:
                self._update(state="fault", cause="the scan ended by itself: a record came late or broken, or "
                                                  "the line backed up (the trace log ScanOut.txt says which)")

    def _follow(self, scan, ncolumns):
        """Takes the scan's blocks to the pages until a stop request (False)
        or the scan's own end (True)."""
        rate, dropped, shown = Rate(), 0, 0.0
        capacity = RING_SLOTS // scan.points
        rate.add(time.monotonic(), 0)
        scan_id = self.state["scan"]
        ended_by_itself = False
        while not self._stop.is_set():
            first = scan.taken
            block = scan.read()
            if block is None:
                ended_by_itself = True
                break
            now = time.monotonic()
            # More scans than the ring holds were waiting: the oldest of
            # them were overwritten before this take-out.
            dropped += max(0, len(block) + scan.waiting - capacity)
            rate.add(now, scan.taken)
            if block:
                rows = [row[:ncolumns] for row in block]
                self._hub.publish_block(json.dumps({"scan": scan_id, "first": first, "rows": rows}), len(rows))
            if now - shown >= FIGURES_S:
                shown = now
                self._update(taken=scan.taken, backlog=scan.waiting, dropped=dropped, rate=round(rate.value(), 2))
            self._stop.wait(POLL_S)
        self._update(taken=scan.taken, backlog=scan.waiting, dropped=dropped)
        return ended_by_itself

    def _fault_cause(self, error):
        port = "COM%d" % (self._device.port + 1)
        if error.export in SIGN_ON_EXPORTS:
            return "no answer from the module on %s at sign-on (%s)" % (port, error)
        if error.export == "EX_EndScan":
            return "the module stopped answering on %s: the end of the scan got no acknowledgement (%s)" % (
                port, error)
        return "%s (%s)" % (error, port)
