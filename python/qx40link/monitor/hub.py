"""Fan-out of a scan's blocks to every open page.

The acquisition thread publishes; each page has its own bounded queue, read
by that page's connection thread. Publishing never waits for a page: a page
that falls behind loses its oldest blocks, and the next block it gets says
how many scans it has missed so far. The latest state goes to every page as
one slot, so a slow page sees the newest state, never a stale one.
"""

import collections
import threading


class Subscriber:
    """One page's queue: blocks (each a text and its number of scans) and
    the newest state."""

    def __init__(self, depth):
        self._blocks = collections.deque()
        self._depth = depth
        self._state = None
        self.missed = 0        # scans dropped from this queue so far
        self.closed = False
        self._ready = threading.Condition()

    def _offer_block(self, text, scans):
        with self._ready:
            if len(self._blocks) == self._depth:
                _, dropped = self._blocks.popleft()
                self.missed += dropped
            self._blocks.append((text, scans))
            self._ready.notify()

    def _offer_state(self, text):
        with self._ready:
            self._state = text
            self._ready.notify()

    def _close(self):
        with self._ready:
            self.closed = True
            self._ready.notify()

    def take(self, timeout):
        """(state text or None, [block texts], scans missed so far), after
        waiting up to `timeout` seconds for anything; everything waiting is
        taken at once. Empty when closed."""
        with self._ready:
            self._ready.wait_for(lambda: self.closed or self._state or self._blocks, timeout)
            state, self._state = self._state, None
            blocks = [text for text, _ in self._blocks]
            self._blocks.clear()
            return state, blocks, self.missed


class Hub:
    def __init__(self, depth=64):
        self._depth = depth
        self._lock = threading.Lock()
        self._subscribers = set()
        self._state = None

    def subscribe(self):
        """A new page's queue; it gets the current state first."""
        s = Subscriber(self._depth)
        with self._lock:
            self._subscribers.add(s)
            if self._state is not None:
                s._offer_state(self._state)
        return s

    def unsubscribe(self, subscriber):
        with self._lock:
            self._subscribers.discard(subscriber)

    def _each(self):
        with self._lock:
            return list(self._subscribers)

    def publish_block(self, text, scans):
        for s in self._each():
            s._offer_block(text, scans)

    def publish_state(self, text):
        with self._lock:
            self._state = text
        for s in self._each():
            s._offer_state(text)

    def hub_for(self, module):
        """The hub of the local scan: this one, for no module name."""
        return self if module is None else None

    @property
    def pages(self):
        with self._lock:
            return len(self._subscribers)

    def close(self):
        """Ends every page's stream (the server is shutting down)."""
        for s in self._each():
            s._close()
