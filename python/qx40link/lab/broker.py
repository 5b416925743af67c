"""Scans streamed through an MQTT broker (paho-mqtt 1.6, MQTT 3.1.1).

Topics, under a prefix ("qx40" unless replaced):

    <prefix>/<name>/data    one message per block, QoS 1
    <prefix>/<name>/state   the module's state, QoS 1, retained; "offline"
                            through the connection's will

Payloads are JSON objects with "version": PAYLOAD_VERSION; docs/guide.md
describes every field. A block carries its scans' index (`first`), so a
subscriber sees a gap, and the scans the publisher dropped so far.

While the broker is away the publisher keeps up to `buffer_scans` scans
(the blocks handed to the client and not yet acknowledged, and those not
yet handed over); beyond that it drops the oldest blocks, counts them and
says so.

Credentials: mqtts://user@host[:port] (TLS, the certificate checked
against the system's authorities or --broker-ca), the password from a file
or the environment variable QX40_BROKER_PASSWORD, never from the URL.
"""

import collections
import ipaddress
import json
import os
import queue
import ssl
import threading
import time
import urllib.parse

from . import require

PAYLOAD_VERSION = 1
DEFAULT_PREFIX = "qx40"
PASSWORD_VARIABLE = "QX40_BROKER_PASSWORD"
PORTS = {"mqtt": 1883, "mqtts": 8883}
# Scans kept while the broker is away: about 5.5 minutes at the line's
# limit (305 scans/s, about 110 bytes of message a scan), hours at
# slower paces.
BUFFER_SCANS = 100000
# Blocks handed to the client and not yet acknowledged.
IN_FLIGHT = 16
KEEPALIVE_S = 15
RECONNECT_S = (0.25, 2.0)
CONNECT_TIMEOUT_S = 10.0
DRAIN_TIMEOUT_S = 10.0
STATES = ("signing on", "scanning", "fault", "stopped", "offline")


class BrokerError(Exception):
    """The broker cannot be reached or refused the connection."""


def _mqtt():
    return require("paho.mqtt.client", "streaming through a broker")


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def check_name(kind, text):
    """A topic level of our own: no MQTT wildcards or separators."""
    if not text or any(c in text for c in "/+#\0") or text != text.strip():
        raise ValueError("%s %r cannot be an MQTT topic level: give letters, digits, '-', '_' or '.'"
                         % (kind, text))
    return text


class Broker:
    """Where the broker is and how to sign in: from a URL
    mqtt[s]://[user@]host[:port], the password from `password_file` (its
    first line) or the environment variable QX40_BROKER_PASSWORD."""

    def __init__(self, url, password_file=None, ca_file=None, environ=None):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in PORTS or not parts.hostname:
            raise ValueError("the broker is mqtt://HOST[:PORT] or mqtts://[USER@]HOST[:PORT], not %r" % url)
        if parts.password is not None:
            raise ValueError("the broker's password does not go on the command line or in the URL: put it in a "
                             "file (--password-file) or in %s" % PASSWORD_VARIABLE)
        self.tls = parts.scheme == "mqtts"
        self.host = parts.hostname
        try:
            self.port = parts.port or PORTS[parts.scheme]
        except ValueError:
            raise ValueError("the broker's port in %r is not a number 1..65535" % url) from None
        self.user = urllib.parse.unquote(parts.username) if parts.username else None
        self.password = _password(password_file, os.environ if environ is None else environ)
        self.ca_file = ca_file
        if self.password is not None and self.user is None:
            raise ValueError("a broker password without a user: give mqtts://USER@HOST")
        if self.password is not None and not self.tls and not _is_loopback(self.host):
            raise ValueError("the password would cross the network in clear: use mqtts:// (TLS) for %s"
                             % self.host)
        if ca_file is not None and not self.tls:
            raise ValueError("a CA file is for mqtts:// (TLS)")

    def __str__(self):
        return "%s://%s%s:%d" % ("mqtts" if self.tls else "mqtt", self.user + "@" if self.user else "", self.host,
                                 self.port)

    def client(self, client_id="", clean_session=True, will=None):
        """A paho client set up for this broker (not yet connected)."""
        mqtt = _mqtt()
        client = mqtt.Client(client_id=client_id, clean_session=clean_session, protocol=mqtt.MQTTv311)
        if self.user is not None:
            client.username_pw_set(self.user, self.password)
        if self.tls:
            # The standard client context: the certificate and the host
            # name are checked, with no way around it here.
            client.tls_set_context(ssl.create_default_context(cafile=self.ca_file))
        client.reconnect_delay_set(*RECONNECT_S)
        if will is not None:
            client.will_set(*will)
        return client

    def connect(self, client, on_connect, timeout=CONNECT_TIMEOUT_S):
        """Connects `client`, starts its network thread and waits for the
        broker's answer; BrokerError when it cannot be reached or refuses.
        `on_connect(client)` runs at this and every later connection."""
        mqtt = _mqtt()
        answered = threading.Event()
        first = []

        def connected(c, userdata, flags, rc):
            if not answered.is_set():
                first.append(rc)
                answered.set()
            if rc == 0:
                on_connect(c)

        client.on_connect = connected
        try:
            client.connect(self.host, self.port, KEEPALIVE_S)
        except OSError as e:
            raise BrokerError("cannot connect to the broker %s: %s" % (self, e.strerror or e)) from None
        client.loop_start()
        if not answered.wait(timeout) or first[0] != 0:
            client.loop_stop()
            why = mqtt.connack_string(first[0]) if first else "no answer within %g s" % timeout
            if first and first[0] in (4, 5):
                why += " (check the user name and the password: --password-file or %s)" % PASSWORD_VARIABLE
            raise BrokerError("the broker %s refused the connection: %s" % (self, why))


def _password(path, environ):
    if path:
        try:
            with open(path, encoding="utf-8") as f:
                return f.readline().rstrip("\r\n")
        except OSError as e:
            raise ValueError("cannot read the password file %s: %s" % (path, e.strerror)) from None
    return environ.get(PASSWORD_VARIABLE)


def topics(prefix, name):
    return "%s/%s/data" % (prefix, name), "%s/%s/state" % (prefix, name)


# ---- payloads ----------------------------------------------------------------

def block_payload(description, first, rows, counters, dropped):
    """A block's message (bytes)."""
    rows = rows.tolist() if hasattr(rows, "tolist") else [list(r) for r in rows]
    interval = description["interval"]
    return json.dumps({"version": PAYLOAD_VERSION, "name": description["name"], "scan": description["scan"],
                       "first": first, "times": [(first + i) * interval for i in range(len(rows))],
                       "values": rows, "counters": counters, "dropped": dropped, "description": description},
                      separators=(",", ":")).encode()


def state_payload(name, state, cause="", scan="", counters=None, dropped=0, end_code=0):
    return json.dumps({"version": PAYLOAD_VERSION, "name": name, "state": state, "cause": cause, "scan": scan,
                       "time": time.time(), "counters": counters or {}, "dropped": dropped,
                       "end_code": end_code}, separators=(",", ":")).encode()


def parse_payload(data):
    """A message's object, or ValueError for one that is not ours or of a
    later version."""
    try:
        message = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise ValueError("not a qx40link message") from None
    if not isinstance(message, dict) or message.get("version") != PAYLOAD_VERSION:
        raise ValueError("a message of version %r (this reader reads %d)"
                         % (message.get("version") if isinstance(message, dict) else None, PAYLOAD_VERSION))
    return message


# ---- publishing ----------------------------------------------------------------

class Publisher:
    """One module's publisher: begin() before the sign-on, started() when
    the scan runs, publish() for each block, end() at the end."""

    def __init__(self, broker, name, topic_prefix=DEFAULT_PREFIX, buffer_scans=BUFFER_SCANS,
                 password_file=None, ca_file=None, say=None, drain_timeout=DRAIN_TIMEOUT_S):
        self.broker = broker if isinstance(broker, Broker) else Broker(broker, password_file, ca_file)
        self.name = check_name("the module's name", name)
        self.prefix = check_name("the topic prefix", topic_prefix)
        self.data_topic, self.state_topic = topics(self.prefix, self.name)
        if buffer_scans < 1:
            raise ValueError("the broker buffer holds at least 1 scan, not %r" % buffer_scans)
        self.buffer_scans = buffer_scans
        self.dropped = 0          # scans dropped from a full buffer
        self.undelivered = 0      # scans the broker had not taken at the end
        self._say = say or (lambda line: None)
        self._drain_timeout = drain_timeout
        self._scan = ""
        self._waiting = collections.deque()   # (scans, payload) not yet handed to the client
        self._in_flight = {}                   # mid -> scans, handed and not acknowledged
        self._acks = queue.Queue()
        self._lock = threading.Lock()
        self._wake = threading.Event()
        self._connected = threading.Event()
        self._closing = False
        self._outage_drops = 0
        self._client = None
        self._sender = None

    # ---- the scan's life ------------------------------------------------------

    def begin(self):
        will = (self.state_topic, state_payload(self.name, "offline", "the connection to the broker was lost"), 1,
                True)
        client = self.broker.client(will=will)
        client.on_publish = lambda c, userdata, mid: (self._acks.put(mid), self._wake.set())
        client.on_disconnect = self._disconnected
        self.broker.connect(client, self._on_connect)
        self._client = client
        self._sender = threading.Thread(target=self._send, name="qx40-publisher", daemon=True)
        self._sender.start()
        self._state("signing on")

    def started(self, description):
        self._description = description
        self._scan = description["scan"]
        self._state("scanning")

    def publish(self, first, rows, counters):
        """Queues a block; drops the oldest blocks beyond the buffer."""
        payload = block_payload(self._description, first, rows, counters, self.dropped)
        with self._lock:
            self._waiting.append((len(rows), payload))
            self._drop_beyond_buffer()
        self._wake.set()

    def end(self, counters, end_code, cause):
        """Sends what is buffered (waiting up to drain_timeout for the
        broker), the last state, and disconnects cleanly (no will)."""
        if self._client is None:
            return
        deadline = time.monotonic() + self._drain_timeout
        while self.buffered() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.undelivered = self.buffered()
        if self.undelivered:
            self._say("broker: %d scans not delivered: %s did not take them within %g s of the end"
                      % (self.undelivered, self.broker, self._drain_timeout))
        state = "fault" if end_code == 3 else "stopped"
        info = self._state(state, cause, counters, end_code)
        if info.rc == 0:
            info.wait_for_publish(max(0.5, deadline - time.monotonic()))
        self._closing = True
        self._wake.set()
        self._sender.join(5)
        self._client.disconnect()
        self._client.loop_stop()
        self._client = None

    # ---- what the client does -------------------------------------------------

    def buffered(self):
        """Scans not yet acknowledged by the broker."""
        with self._lock:
            return sum(n for n, _ in self._waiting) + sum(self._in_flight.values())

    def _state(self, state, cause="", counters=None, end_code=0):
        return self._client.publish(self.state_topic, state_payload(self.name, state, cause, self._scan, counters,
                                                                    self.dropped, end_code), qos=1, retain=True)

    def _on_connect(self, client):
        if self._connected.is_set():
            return
        self._connected.set()
        if self._outage_drops:
            self._say("broker: %s is back; %d scans were dropped while it was away" % (self.broker,
                                                                                     self._outage_drops))
        elif self._sender is not None:
            self._say("broker: %s is back" % self.broker)
        self._outage_drops = 0
        self._wake.set()

    def _disconnected(self, client, userdata, rc):
        self._connected.clear()
        if rc != 0 and not self._closing:
            self._say("broker: lost %s (%s); buffering up to %d scans" % (self.broker, _mqtt().error_string(rc),
                                                                           self.buffer_scans))

    def _drop_beyond_buffer(self):
        total = sum(n for n, _ in self._waiting) + sum(self._in_flight.values())
        while total > self.buffer_scans and self._waiting:
            scans, _ = self._waiting.popleft()
            total -= scans
            if not self._outage_drops:
                self._say("broker: the buffer of %d scans is full; dropping the oldest" % self.buffer_scans)
            self.dropped += scans
            self._outage_drops += scans

    def _send(self):
        """Hands blocks to the client while connected, at most IN_FLIGHT
        unacknowledged; the acknowledgements free the buffer. The client
        keeps what it was handed across a reconnection and sends it again."""
        while True:
            self._wake.wait(0.5)
            self._wake.clear()
            with self._lock:
                while True:
                    try:
                        self._in_flight.pop(self._acks.get_nowait(), None)
                    except queue.Empty:
                        break
                while self._connected.is_set() and self._waiting and len(self._in_flight) < IN_FLIGHT:
                    scans, payload = self._waiting.popleft()
                    self._in_flight[self._client.publish(self.data_topic, payload, qos=1).mid] = scans
                if self._closing:
                    return


# ---- subscribing -----------------------------------------------------------------

class Subscription:
    """Every module's messages on a broker, as (kind, name, message) in a
    queue: kind "data" or "state", message the parsed payload. Messages
    that are not ours are counted in `foreign` and left out.

    With `client_id`, the broker keeps the subscription while this
    subscriber is away (a persistent session; the broker needs persistence
    for it to outlive a restart of the broker itself), so that nothing
    published meanwhile is lost; without, it is a plain live view (the
    monitor's case)."""

    def __init__(self, broker, topic_prefix=DEFAULT_PREFIX, names=None, client_id="", password_file=None,
                 ca_file=None, say=None):
        self.broker = broker if isinstance(broker, Broker) else Broker(broker, password_file, ca_file)
        self.prefix = check_name("the topic prefix", topic_prefix)
        self._names = [check_name("a module's name", n) for n in names] if names else ["+"]
        self._client_id = client_id
        self._say = say or (lambda line: None)
        self.messages = queue.Queue()
        self.foreign = 0
        self._client = None
        self._connections = 0

    def start(self):
        client = self.broker.client(client_id=self._client_id, clean_session=not self._client_id)
        client.on_message = self._message
        client.on_disconnect = lambda c, userdata, rc: rc and self._say("broker: lost %s (%s)" % (
            self.broker, _mqtt().error_string(rc)))
        self._client = client
        self.broker.connect(client, self._subscribe)
        return self

    def _subscribe(self, client):
        self._connections += 1
        if self._connections > 1:
            self._say("broker: %s is back" % self.broker)
        client.subscribe([("%s/%s/%s" % (self.prefix, name, kind), 1) for name in self._names
                          for kind in ("data", "state")])

    def _message(self, client, userdata, message):
        # In the client's network thread: parse and hand over, nothing more.
        levels = message.topic.split("/")
        try:
            payload = parse_payload(message.payload)
        except ValueError:
            self.foreign += 1
            return
        if len(levels) >= 3 and levels[-1] in ("data", "state"):
            self.messages.put((levels[-1], levels[-2], payload))

    def stop(self):
        if self._client is not None:
            self._client.disconnect()
            self._client.loop_stop()
            self._client = None
