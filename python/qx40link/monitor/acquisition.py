"""The monitor's one caller of the driver.

The driver expects one caller thread at a time, so a single worker thread
makes every call: the setup, the scan with its take-outs, digital input and
output. Pages never wait for it except for their own digital requests; what
it takes from the ring goes to the hub, and its state (signing on,
scanning, stopped, fault) goes there too.
"""

import concurrent.futures
import json
import queue
import threading
import time

from ..device import QX40Error
from ..scan import ScanFault

# Scans taken out at most per take-out, and how often the ring is read:
# well inside the ring at the line's fastest scan (305 scans/s).
BLOCK_SCANS = 1024
POLL_S = 0.02
# How often the figures of a running scan go to the pages.
FIGURES_S = 0.5

# The states in which the module is free for a new start or digital I/O.
IDLE = ("stopped", "fault")

class Busy(Exception):
    """The request needs the module while a scan is starting or running."""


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

    def _scan(self, setup):
        d = self._device
        self._update(state="signing on", cause="", columns=setup["columns"], interval=None, scan_log="",
                     taken=0, backlog=0, dropped=0, rate=0.0)
        try:
            if "interval" not in setup["options"]:
                d.use_shortest_interval()  # an interval chosen for an earlier scan stays chosen
            scan = d.scan(log_file=setup["log_file"], as_numpy=False, block_scans=BLOCK_SCANS,
                          on_overflow="warn", **setup["options"])
            with scan:
                self._update(state="scanning", scan=self.state["scan"] + 1, columns=scan.labels,
                             interval=scan.interval, scan_log=scan.log_path or "")
                ended_by_itself = self._follow(scan)
        except ValueError as e:  # an interval outside the setup's limits
            self._update(state="stopped", cause=str(e))
        except ScanFault as e:
            self._update(state="fault", cause=e.cause)
        except QX40Error as e:  # a failed sign-on says which device and why
            self._update(state="fault", cause=str(e))
        else:
            over = "the run length of %s s is over" % setup["options"]["seconds"]
            self._update(state="stopped", cause=over if ended_by_itself else "")

    def _follow(self, scan):
        """Takes the scan's blocks to the pages until a stop request (False)
        or the end of its run length (True); a fault raises ScanFault."""
        rate, shown = Rate(), 0.0
        rate.add(time.monotonic(), 0)
        scan_id = self.state["scan"]
        ended_by_itself = False
        while not self._stop.is_set():
            block = scan.read()
            if block is None:
                ended_by_itself = True
                break
            now = time.monotonic()
            rate.add(now, scan.taken)
            if block:
                self._hub.publish_block(json.dumps({"scan": scan_id, "first": block.first, "rows": block}),
                                        len(block))
            if now - shown >= FIGURES_S:
                shown = now
                self._update(taken=scan.taken, backlog=scan.waiting, dropped=scan.dropped,
                             rate=round(rate.value(), 2))
            self._stop.wait(POLL_S)
        self._update(taken=scan.taken, backlog=scan.waiting, dropped=scan.dropped)
        return ended_by_itself
