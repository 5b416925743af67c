"""The monitor's view of a broker: every module that publishes there, each
with a hub of its own for the pages that show it.

Modules are found by their state (retained, so a module that published
before the monitor started is found at once) or by their data. The pages
get the same state and blocks as for a local scan, from the messages
(the data's description gives the columns, units and interval); nothing
goes back: a module is never controlled through the broker.
"""

import json
import queue
import threading
import time

from ..lab.broker import Subscription
from .acquisition import FIGURES_S, Rate
from .hub import Hub

# How long the worker waits for a message before it looks at its end.
_WAIT_S = 0.2
# The modules one view follows. Anyone who may publish on the broker can
# invent names; past this many, messages of new names are counted and
# left out instead of each growing the view by a hub.
MOST_MODULES = 256


class Module:
    """One module as the pages see it: its state text and its hub."""

    def __init__(self, name, broker):
        self.hub = Hub()
        self.description = None   # of its newest scan seen in data
        self.rate = Rate(0.0)
        self.shown = 0.0
        self.state = {"state": "offline", "cause": "", "scan": "", "columns": [], "channels": [], "units": [],
                      "interval": None, "scan_log": "", "taken": 0, "backlog": 0, "dropped": 0, "rate": 0.0,
                      "port": None, "module": name, "broker": broker, "form": {}, "form_rev": 0, "keep": 0,
                      "broker_dropped": 0}

    def on_state(self, message):
        self.state.update(state=message.get("state", ""), cause=message.get("cause", ""),
                          broker_dropped=message.get("dropped", 0))
        self._counters(message.get("counters") or {})
        scan = message.get("scan", "")
        if self.description is None or self.description.get("scan") != scan:
            # Its columns come with its first block.
            self.state.update(scan="", columns=[], channels=[], units=[], interval=None)
        self.hub.publish_state(json.dumps(self.state))

    def on_data(self, message):
        d = message.get("description") or {}
        rows = message.get("values") or []
        first = message.get("first", 0)
        now = time.monotonic()
        if self.description is None or d.get("scan") != self.description.get("scan"):
            self.description, self.rate = d, Rate(d.get("interval") or 0.0)
            labels = list(d.get("labels", []))
            self.state.update(scan=d.get("scan", ""), columns=labels, channels=list(d.get("channels", labels)),
                              units=list(d.get("units", [])), interval=d.get("interval"))
            if self.state["state"] in ("offline", "signing on"):
                self.state["state"] = "scanning"
            self.shown = 0.0
        self.state.update(broker_dropped=message.get("dropped", 0))
        self._counters(message.get("counters") or {})
        # The records the module sent are numbered; those the ring could not
        # store are the publisher's dropped count.
        received = first + len(rows)
        self.rate.add(now, received, received - self.state["dropped"])
        if now - self.shown >= FIGURES_S:
            self.shown = now
            self.state["rate"] = round(self.rate.value(), 2)
            self.hub.publish_state(json.dumps(self.state))
        self.hub.publish_block(json.dumps({"scan": self.state["scan"], "first": first, "rows": rows}), len(rows))

    def _counters(self, counters):
        for field, counter in (("taken", "taken"), ("backlog", "waiting"), ("dropped", "dropped")):
            if counter in counters:
                self.state[field] = counters[counter]


class BrokerView:
    """What the monitor's server asks of its source, for the modules on a
    broker: `state` (the modules and their states), `hub_for(name)` and
    the hubs' `pages`; no controls."""

    controls = False

    def __init__(self, broker, topic_prefix, password_file=None, ca_file=None, say=None):
        self._subscription = Subscription(broker, topic_prefix, password_file=password_file, ca_file=ca_file,
                                          say=say)
        self.broker = str(self._subscription.broker)
        self.prefix = self._subscription.prefix
        self._modules = {}
        self.malformed = 0
        self.unfollowed = 0   # messages of names beyond MOST_MODULES
        self._lock = threading.Lock()
        self._end = threading.Event()
        self._thread = threading.Thread(target=self._follow, name="qx40-broker-view", daemon=True)

    def start(self):
        """Connects (BrokerError when the broker cannot be reached)."""
        self._subscription.start()
        self._thread.start()
        return self

    @property
    def state(self):
        with self._lock:
            modules = dict(self._modules)
        return {"broker": self.broker, "topic_prefix": self.prefix,
                "modules": {name: m.state["state"] for name, m in sorted(modules.items())}}

    def hub_for(self, name):
        with self._lock:
            module = self._modules.get(name)
        return module.hub if module is not None else None

    @property
    def pages(self):
        with self._lock:
            modules = list(self._modules.values())
        return sum(m.hub.pages for m in modules)

    def _module(self, name):
        with self._lock:
            module = self._modules.get(name)
            if module is None:
                if len(self._modules) >= MOST_MODULES:
                    return None
                module = self._modules[name] = Module(name, self.broker)
            return module

    def _follow(self):
        while not self._end.is_set():
            try:
                kind, name, message = self._subscription.messages.get(timeout=_WAIT_S)
            except queue.Empty:
                continue
            module = self._module(name)
            if module is None:
                self.unfollowed += 1
                continue
            try:
                if kind == "state":
                    module.on_state(message)
                else:
                    module.on_data(message)
            except (AttributeError, KeyError, TypeError, ValueError):
                # Of our version, yet not of our making: left out, as the
                # subscription leaves out what is not ours.
                self.malformed += 1

    def close(self):
        """Ends the subscription and every page's stream."""
        self._end.set()
        self._subscription.stop()
        if self._thread.is_alive():
            self._thread.join(5)
        with self._lock:
            modules = list(self._modules.values())
        for m in modules:
            m.hub.close()
