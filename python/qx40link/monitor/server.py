"""The monitor's web server: the page, its event stream and its controls.

Only the package's own page files are served, from a fixed table read at
start-up; no request names a file. Every request must come for a host the
server knows (an IP address or localhost on its port), so that a page of
another site that points its DNS name at this machine is refused. Controls
are POST requests with a JSON body that must carry the page's Origin and
the per-server token that only the page itself holds; the page hands the
token only to pages of this machine (or of any machine with
allow_remote), and never to a fetch from another site.

One thread waits on every connection until its request has arrived whole
(or its time is up), so that idle or slow connections cost a socket and
no thread; a few workers answer whole requests, and each open page's
event stream has a thread of its own, up to MAX_PAGES.
"""

import errno
import html
import io
import ipaddress
import json
import os
import queue
import re
import resource
import secrets
import selectors
import socket
import sys
import threading
import time
import urllib.parse
from concurrent.futures import TimeoutError as CallTimeout
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler

from ..device import QX40Error
from .acquisition import Busy
from .controls import parse_digital_out, parse_reading, parse_setup

PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
PAGE_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/monitor.js": ("monitor.js", "text/javascript; charset=utf-8"),
    "/monitor.css": ("monitor.css", "text/css; charset=utf-8"),
    "/favicon.svg": ("favicon.svg", "image/svg+xml"),
    "/favicon.ico": ("favicon.svg", "image/svg+xml"),
}
TOKEN_HEADER = "X-QX40-Token"
MAX_BODY = 4096
MAX_HEADER = 16384
# A request must have arrived whole this long after its connection was
# taken; an answer or event that cannot be sent for this long ends it.
READ_TIMEOUT_S = 10.0
WRITE_TIMEOUT_S = 10.0
# Connections that may wait at once before the kernel stops completing
# them (the kernel caps it at net.core.somaxconn).
BACKLOG = 128
WORKERS = 4
MAX_PAGES = 32
# File descriptors left to the driver, its logs and the worker threads
# when connections fill the process's limit.
SPARE_FDS = 32
# How long accepting pauses when the process has no file descriptor left.
FULL_PAUSE_S = (0.05, 1.0)
# A page whose stream is quiet hears from the server this often, so that a
# closed page is noticed.
KEEP_ALIVE_S = 10.0
# The same kind of trouble is told at most this often on standard error.
NOTE_S = 5.0

HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                               "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
    "Cross-Origin-Resource-Policy": "same-origin",
    "Cross-Origin-Opener-Policy": "same-origin",
}


def _read_pages():
    pages = {}
    for path, (name, kind) in PAGE_FILES.items():
        with open(os.path.join(PAGE_DIR, name), "rb") as f:
            pages[path] = (kind, f.read())
    return pages


def known_host(host_header, port, named_host):
    """True when the Host header names this server: an IP address,
    localhost or the host the server was started for, on its port."""
    host, _, given_port = host_header.rpartition(":")
    if given_port != str(port):
        return False
    host = host.strip("[]")
    if host in ("localhost", named_host):
        return True
    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True


def _address(text):
    """An ipaddress object of a socket's address text, IPv4 for an
    IPv4-mapped IPv6 address, without an IPv6 zone."""
    address = ipaddress.ip_address(text.split("%", 1)[0])
    mapped = getattr(address, "ipv4_mapped", None)
    return mapped or address


def _is_address(text):
    try:
        _address(text)
    except ValueError:
        return False
    return True


def is_loopback(text):
    return _address(text).is_loopback


def same_machine(peer, own):
    """True when a connection from address `peer` to address `own` comes
    from this machine: over loopback, or from the address it reached
    (a remote machine cannot hold it). A program here that connects to
    loopback from another address of this machine counts as remote."""
    return is_loopback(peer) or _address(peer) == _address(own)


def resolve(host, port):
    """(family, socket address, unspecified) to listen on for `host` ("",
    a name or an address) and `port`; OSError when it cannot be resolved.
    `unspecified`: the address is every interface (0.0.0.0, ::, "")."""
    family, _, _, _, sockaddr = socket.getaddrinfo(host or None, port, socket.AF_UNSPEC, socket.SOCK_STREAM, 0,
                                                   socket.AI_PASSIVE)[0]
    return family, sockaddr, _address(sockaddr[0]).is_unspecified


def _open_limit():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Refused(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Download:
    """A control's answer that is a file: `write(text_file)` writes it."""

    def __init__(self, name, kind, write):
        self.name, self.kind, self.write = name, kind, write


class Notes:
    """Short lines on standard error about clients in trouble: one line per
    kind at most every NOTE_S seconds, with a count of those not told."""

    def __init__(self, out=None):
        self._out = out or sys.stderr
        self._lock = threading.Lock()
        self._kinds = {}

    def note(self, kind, text):
        now = time.monotonic()
        with self._lock:
            told, untold = self._kinds.get(kind, (None, 0))
            if told is not None and now - told < NOTE_S:
                self._kinds[kind] = (told, untold + 1)
                return
            self._kinds[kind] = (now, 0)
        more = " (and %d more like it)" % untold if untold else ""
        print("monitor: %s%s" % (text, more), file=self._out, flush=True)


class Handler(BaseHTTPRequestHandler):
    """One request, read whole by the server before it gets here."""

    server_version = "qx40link-monitor"

    def __init__(self, sock, peer, server, data):
        self.data = data
        self.detached = False  # the connection went on to an event stream
        super().__init__(sock, peer, server)

    def setup(self):
        self.connection = self.request
        self.connection.settimeout(WRITE_TIMEOUT_S)
        self.rfile = io.BytesIO(self.data)
        self.wfile = self.connection.makefile("wb")

    def log_message(self, *args):
        pass  # the terminal shows the address and the scans, not every request

    def send_error(self, code, message=None, explain=None):
        # A request the parser refuses gets the controls' JSON, not HTML.
        self.close_connection = True
        self._json(code, {"error": message or HTTPStatus(code).phrase})

    def _send(self, status, kind, body, extra=()):
        self._head(status, kind, extra + (("Content-Length", str(len(body))),))
        self.wfile.write(body)

    def _head(self, status, kind, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        for name, value in list(HEADERS.items()) + list(extra):
            self.send_header(name, value)
        self.end_headers()

    def _json(self, status, value):
        self._send(status, "application/json", json.dumps(value).encode())

    @property
    def _local(self):
        return same_machine(self.client_address[0], self.connection.getsockname()[0])

    @property
    def _entitled(self):
        """True when this client may have the control token."""
        return self.server.allow_remote or self._local

    def _check_host(self):
        s = self.server
        if not known_host(self.headers.get("Host", ""), s.server_port, s.named_host):
            raise Refused(421, "this server does not answer for host %r" % self.headers.get("Host", ""))

    def _check_fetch(self, path):
        """A browser says where a request comes from: another site gets none
        of this server's answers, save the page itself opened as a page
        (which that site cannot read)."""
        site = self.headers.get("Sec-Fetch-Site")
        if site in (None, "same-origin", "none"):
            return
        if path == "/" and self.headers.get("Sec-Fetch-Mode") == "navigate" and \
                self.headers.get("Sec-Fetch-Dest") == "document":
            return
        raise Refused(403, "this server answers its own page only (Sec-Fetch-Site %r)" % site)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        try:
            self._check_host()
            self._check_fetch(path)
        except Refused as e:
            return self._json(e.status, {"error": str(e)})
        if path == "/events":
            return self._events(urllib.parse.parse_qs(self.path.partition("?")[2]).get("module", [None])[0])
        if path == "/state":
            return self._json(200, self.server.acquisition.state)
        page = self.server.pages.get(path)
        if page is None:
            return self._json(404, {"error": "not found"})
        kind, body = page
        if path == "/":
            body = body.replace(b"{{token}}", self.server.token.encode() if self._entitled else b"")
            body = body.replace(b"{{broker}}", html.escape(self.server.acquisition.broker).encode())
        self._send(200, kind, body)

    def _check_control(self):
        """The checks every control passes before it is looked at."""
        self._check_host()
        if not self._entitled:
            raise Refused(403, "controls are taken from this machine only (the monitor runs without "
                               "--allow-remote)")
        origin = self.headers.get("Origin")
        if origin != "http://" + self.headers["Host"]:
            raise Refused(403, "controls are taken from this server's own page only (Origin %r)" % origin)
        token = self.headers.get(TOKEN_HEADER, "").encode("latin-1", "replace")
        if not secrets.compare_digest(token, self.server.token.encode()):
            raise Refused(403, "controls are taken from this server's own page only (no valid token)")
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            raise Refused(415, "controls are JSON")
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_BODY:
            raise Refused(413, "a control's body is at most %d bytes" % MAX_BODY)
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except (ValueError, RecursionError):  # not JSON, or nested deeper than the parser goes
            raise Refused(400, "a control's body is a JSON object") from None
        if not isinstance(body, dict):
            raise Refused(400, "a control's body is a JSON object")
        return body

    def do_POST(self):
        try:
            body = self._check_control()
            if not self.server.acquisition.controls:
                raise Refused(403, "this monitor shows the modules on %s and controls none of them"
                              % self.server.acquisition.broker)
            control = CONTROLS.get(self.path)
            if control is None:
                raise Refused(404, "no such control")
            answer = control(self.server.acquisition, body)
        except Refused as e:
            return self._json(e.status, {"error": str(e)})
        except ValueError as e:  # a field the scan options refuse
            return self._json(400, {"error": str(e)})
        except Busy as e:
            return self._json(409, {"error": str(e)})
        except QX40Error as e:  # a failed export: the page shows it
            return self._json(502, {"error": str(e)})
        except CallTimeout:
            return self._json(504, {"error": "the module did not answer in time"})
        if isinstance(answer, Download):
            return self._send_file(answer)
        self._json(200, answer or {"ok": True})

    def _send_file(self, answer):
        self._head(200, answer.kind, (("Content-Disposition", 'attachment; filename="%s"' % answer.name),))
        # No length: the file is written as it is made, and the end of the
        # connection ends it.
        text = _TextOut(self.wfile)
        answer.write(text)
        text.flush()

    def _events(self, module):
        """The event stream of the local scan, or of `module` on a broker."""
        hub = self.server.hub.hub_for(module)
        if hub is None:
            return self._json(404, {"error": "no module %r here" % module if module else "give ?module=NAME"})
        if self.server.hub.pages >= MAX_PAGES:
            return self._json(503, {"error": "%d pages are open, the most this server feeds" % MAX_PAGES})
        self._head(200, "text/event-stream")
        self.wfile.write(b"retry: 1000\n\n")
        self.wfile.flush()
        self.detached = True
        threading.Thread(target=self.server.stream, args=(self.connection, self.client_address[0], hub),
                         name="qx40-page", daemon=True).start()


class _TextOut:
    """Text to a binary stream, UTF-8, in pieces of about 64 KiB."""

    def __init__(self, binary):
        self._binary, self._parts, self._size = binary, [], 0

    def write(self, text):
        self._parts.append(text)
        self._size += len(text)
        if self._size >= 65536:
            self.flush()

    def flush(self):
        if self._parts:
            self._binary.write("".join(self._parts).encode())
            self._parts, self._size = [], 0
        self._binary.flush()


def _start(acquisition, body):
    # Fields the body leaves out keep the form's values; the form, as
    # started, is what every page shows.
    form = acquisition.form_with(body)
    acquisition.start(parse_setup(form), form)


def _stop(acquisition, body):
    acquisition.stop()


def _digital_out(acquisition, body):
    value = parse_digital_out(body)
    acquisition.call(lambda device: device.digital_out(value))
    return {"ok": True, "value": value}


def _digital_in(acquisition, body):
    return {"ok": True, "value": acquisition.call(lambda device: device.digital_in())}


def _reading(acquisition, body):
    # The converter's settings are the form's, as the page shows them.
    channel, settings = parse_reading(acquisition.form_with(body), body)
    label, value, unit = acquisition.reading(channel, settings)
    return {"ok": True, "channel": label, "value": value, "unit": unit}


def _scan_csv(acquisition, body):
    kept = acquisition.kept
    scan = body.get("scan")
    if kept.scan == 0:
        raise Refused(409, "no scan has run yet")
    if scan is not None and scan != kept.scan:
        raise Refused(409, "scan %r is not kept: the server keeps the newest scan only (scan %d)"
                      % (scan, kept.scan))
    return Download("qx40-scan-%d.csv" % kept.scan, "text/csv; charset=utf-8", kept.snapshot().to_csv)


CONTROLS = {"/start": _start, "/stop": _stop, "/digital-out": _digital_out, "/digital-in": _digital_in,
            "/reading": _reading, "/download": _scan_csv}


class _Incoming:
    """A connection whose request is still arriving."""

    __slots__ = ("sock", "peer", "data", "deadline")

    def __init__(self, sock, peer, deadline):
        self.sock, self.peer, self.data, self.deadline = sock, peer, b"", deadline


_HEAD_TOO_LONG = (b"HTTP/1.0 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 41\r\n\r\n{\"error\": \"a request's head is too long\"}")
_CONTENT_LENGTH = re.compile(rb"^content-length[ \t]*:[ \t]*(\d{1,9})[ \t]*\r?$", re.I | re.M)


def _arrived(data):
    """True when `data` holds a whole request: its head, and its body when
    the head announces one the controls take (a longer one is refused
    without being read); False while more is to come; None for a head
    longer than MAX_HEADER."""
    end = data.find(b"\r\n\r\n")
    end = end + 4 if end >= 0 else data.find(b"\n\n") + 2
    if end < 2 or end > MAX_HEADER:
        return None if len(data) > MAX_HEADER else False
    match = _CONTENT_LENGTH.search(data, 0, end)
    length = int(match.group(1)) if match else 0
    return length > MAX_BODY or len(data) - end >= length


class MonitorServer:
    """Serves the page and its controls on (family, address) of resolve()."""

    def __init__(self, family, address, acquisition, hub, named_host, allow_remote=False):
        self.acquisition = acquisition
        self.hub = hub
        self.named_host = named_host
        self.allow_remote = allow_remote
        self.token = secrets.token_urlsafe(24)
        self.pages = _read_pages()
        self.notes = Notes()
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        try:
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6 and _address(address[0]).is_unspecified:
                self._listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            self._listener.bind(address)
            self._listener.listen(BACKLOG)
        except OSError:
            self._listener.close()
            raise
        self._listener.setblocking(False)
        self.server_address = self._listener.getsockname()
        self.server_port = self.server_address[1]
        self._selector = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)  # the loop itself wakes itself too
        self._selector.register(self._wake_r, selectors.EVENT_READ)
        self._incoming = {}
        self._open = 0             # connections taken and not yet closed
        self._open_lock = threading.Lock()
        self._most_open = max(8, _open_limit() - SPARE_FDS)
        self._paused_until = None  # accepting waits for a connection to close, or until then
        self._pause = FULL_PAUSE_S[0]
        self._closing = threading.Event()
        self._stopped = threading.Event()
        self._work = queue.Queue()
        self._workers = [threading.Thread(target=self._answer, name="qx40-http-%d" % n, daemon=True)
                         for n in range(WORKERS)]
        for w in self._workers:
            w.start()

    @property
    def url(self):
        """The address to open: this machine's own for every interface."""
        host = self.server_address[0]
        if _address(host).is_unspecified:
            host = "127.0.0.1" if self._listener.family == socket.AF_INET else "::1"
        elif self.named_host and not _is_address(self.named_host):
            host = self.named_host  # the name the browser is to send as Host
        return "http://%s:%d/" % ("[%s]" % host if ":" in host else host, self.server_port)

    # ---- the connection loop -----------------------------------------------

    def serve_forever(self):
        self._listen(True)
        try:
            while not self._closing.is_set():
                for key, _ in self._selector.select(self._wait()):
                    if key.fileobj is self._listener:
                        self._accept()
                    elif key.fileobj is self._wake_r:
                        self._drain_wake()
                    else:
                        self._receive(key.data)
                self._expire()
                if self._paused_until is not None and time.monotonic() >= self._paused_until:
                    self._resume()
        finally:
            self._stopped.set()

    def _wait(self):
        now = time.monotonic()
        times = [c.deadline for c in self._incoming.values()]
        if self._paused_until is not None:
            times.append(self._paused_until)
        return max(0.0, min(times) - now) if times else None

    def _listen(self, on):
        if on:
            self._selector.register(self._listener, selectors.EVENT_READ)
        else:
            self._selector.unregister(self._listener)

    def _accept(self):
        while True:
            if self._open >= self._most_open:
                self._full("%d connections are open, the most this server takes at once" % self._open, None)
                return
            try:
                sock, peer = self._listener.accept()
            except BlockingIOError:
                return
            except OSError as e:
                if e.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                    self._full("no file descriptor left for a new connection (%s)" % e.strerror, self._pause)
                    self._pause = min(FULL_PAUSE_S[1], self._pause * 2)
                    return
                if e.errno in (errno.ECONNABORTED, errno.EPROTO, errno.EPERM):
                    continue  # gone before it was taken
                self._full("a new connection could not be taken (%s)" % e.strerror, FULL_PAUSE_S[1])
                return
            with self._open_lock:
                self._open += 1
            sock.setblocking(False)
            c = _Incoming(sock, peer, time.monotonic() + READ_TIMEOUT_S)
            self._incoming[sock] = c
            self._selector.register(sock, selectors.EVENT_READ, c)

    def _full(self, why, pause):
        """Stops accepting until a connection closes (and at most `pause`
        seconds when the lack is the process's file descriptors)."""
        self.notes.note("full", "%s; new connections wait" % why)
        self._listen(False)
        self._paused_until = time.monotonic() + (pause if pause is not None else 3600.0)

    def _resume(self):
        if self._paused_until is not None and not self._closing.is_set():
            self._paused_until = None
            self._listen(True)

    def _receive(self, c):
        try:
            got = c.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            got = b""
        if not got:
            return self._drop(c)
        c.data += got
        whole = _arrived(c.data)
        if whole is None:
            try:
                c.sock.send(_HEAD_TOO_LONG)
            except OSError:
                pass
            return self._drop(c)
        if whole:
            self._selector.unregister(c.sock)
            del self._incoming[c.sock]
            self._work.put((c.sock, c.peer, c.data))

    def _expire(self):
        now = time.monotonic()
        for c in [c for c in self._incoming.values() if c.deadline <= now]:
            self._drop(c)

    def _drop(self, c):
        self._selector.unregister(c.sock)
        del self._incoming[c.sock]
        self._close(c.sock)

    def _close(self, sock):
        try:
            sock.close()
        finally:
            with self._open_lock:
                self._open -= 1
            self._wake()

    def _wake(self):
        try:
            self._wake_w.send(b"w")
        except OSError:
            pass  # already awake (its buffer is full), or closed

    def _drain_wake(self):
        try:
            while self._wake_r.recv(4096):
                pass
        except (BlockingIOError, InterruptedError):
            pass
        # A connection closed: a pause for a full table may end.
        if self._paused_until is not None and self._open < self._most_open:
            self._pause = FULL_PAUSE_S[0]
            self._resume()

    # ---- the workers and the pages' streams --------------------------------------

    def _answer(self):
        while True:
            item = self._work.get()
            if item is None:
                return
            sock, peer, data = item
            detached = False
            try:
                sock.setblocking(True)
                handler = Handler(sock, peer, self, data)
                detached = handler.detached
            except (ConnectionError, TimeoutError) as e:
                self.notes.note("gone", "%s closed its connection before the answer (%s)"
                                % (peer[0], e.strerror or e or type(e).__name__))
            except Exception as e:  # told in one line, and the server goes on
                self.notes.note("failed", "a request from %s failed: %s: %s" % (peer[0], type(e).__name__, e))
            if not detached:
                self._close(sock)

    def stream(self, sock, peer, hub):
        """A page's event stream from `hub`, until the page goes or the
        server ends."""
        subscriber = hub.subscribe()
        try:
            while not subscriber.closed:
                state, blocks, missed = subscriber.take(KEEP_ALIVE_S)
                out = ["event: state\ndata: %s\n\n" % state] if state else []
                # Each block takes the page's count of missed scans in front.
                out += ['event: data\ndata: {"missed": %d, %s\n\n' % (missed, b[1:]) for b in blocks]
                sock.sendall(("".join(out) or ": quiet\n\n").encode())
        except TimeoutError:
            self.notes.note("slow", "a page at %s took nothing for %g s; its stream is closed"
                            % (peer, WRITE_TIMEOUT_S))
        except OSError:
            pass  # the page was closed
        finally:
            hub.unsubscribe(subscriber)
            self._close(sock)

    # ---- the end ---------------------------------------------------------------

    def shutdown(self):
        """Ends serve_forever and waits for it."""
        self._closing.set()
        self._wake()
        self._stopped.wait(10)

    def server_close(self):
        for c in list(self._incoming.values()):
            self._drop(c)
        for _ in self._workers:
            self._work.put(None)
        for w in self._workers:
            w.join(5)
        self._listener.close()
        self._selector.close()
        self._wake_r.close()
        self._wake_w.close()
