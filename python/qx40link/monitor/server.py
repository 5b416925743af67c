"""The monitor's web server: the page, its event stream and its controls.

Only the package's own page files are served, from a fixed table read at
start-up; no request names a file. Every request must come for a host the
server knows (an IP address or localhost on its port), so that a page of
another site that points its DNS name at this machine is refused. Controls
are POST requests with a JSON body that must carry the page's Origin and
the per-server token that only the page itself holds.
"""

import ipaddress
import json
import os
import secrets
import socket
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .acquisition import Busy
from .controls import DEFAULTS, parse_digital_out, parse_setup

PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
PAGE_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/monitor.js": ("monitor.js", "text/javascript; charset=utf-8"),
    "/monitor.css": ("monitor.css", "text/css; charset=utf-8"),
}
TOKEN_HEADER = "X-QX40-Token"
MAX_BODY = 4096
# A page whose stream is quiet hears from the server this often, so that a
# closed page is noticed.
KEEP_ALIVE_S = 10.0

HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                               "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}


def _read_pages(token):
    pages = {}
    for path, (name, kind) in PAGE_FILES.items():
        with open(os.path.join(PAGE_DIR, name), "rb") as f:
            body = f.read()
        pages[path] = (kind, body.replace(b"{{token}}", token.encode()))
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


class Refused(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Handler(BaseHTTPRequestHandler):
    server_version = "qx40link-monitor"

    def log_message(self, *args):
        pass  # the terminal shows the address and the scans, not every request

    def _send(self, status, kind, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in list(HEADERS.items()) + list(extra):
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _json(self, status, value):
        self._send(status, "application/json", json.dumps(value).encode())

    def _check_host(self):
        s = self.server
        if not known_host(self.headers.get("Host", ""), s.server_port, s.named_host):
            raise Refused(421, "this server does not answer for host %r" % self.headers.get("Host", ""))

    def do_GET(self):
        try:
            self._check_host()
        except Refused as e:
            return self._json(e.status, {"error": str(e)})
        path = self.path.split("?", 1)[0]
        if path == "/events":
            return self._events()
        if path == "/state":
            return self._json(200, self.server.acquisition.state)
        page = self.server.pages.get(path)
        if page is None:
            return self._json(404, {"error": "not found"})
        self._send(200, page[0], page[1])

    def _check_control(self):
        """The checks every control passes before it is looked at."""
        self._check_host()
        origin = self.headers.get("Origin")
        if origin != "http://" + self.headers["Host"]:
            raise Refused(403, "controls are taken from this server's own page only (Origin %r)" % origin)
        if not secrets.compare_digest(self.headers.get(TOKEN_HEADER, ""), self.server.token):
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
        except ValueError:
            raise Refused(400, "a control's body is a JSON object") from None
        if not isinstance(body, dict):
            raise Refused(400, "a control's body is a JSON object")
        return body

    def do_POST(self):
        try:
            body = self._check_control()
            control = CONTROLS.get(self.path)
            if control is None:
                raise Refused(404, "no such control")
            self._json(200, control(self.server.acquisition, body) or {"ok": True})
        except Refused as e:
            self._json(e.status, {"error": str(e)})
        except ValueError as e:  # a field the scan options refuse
            self._json(400, {"error": str(e)})
        except Busy as e:
            self._json(409, {"error": str(e)})
        except Exception as e:  # a failed export (digital I/O): the page shows it
            self._json(502, {"error": str(e)})

    def _events(self):
        hub = self.server.hub
        subscriber = hub.subscribe()
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            for name, value in HEADERS.items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(b"retry: 1000\n\n")
            while not subscriber.closed:
                state, blocks, missed = subscriber.take(KEEP_ALIVE_S)
                out = ["event: state\ndata: %s\n\n" % state] if state else []
                # Each block takes the page's count of missed scans in front.
                out += ['event: data\ndata: {"missed": %d, %s\n\n' % (missed, b[1:]) for b in blocks]
                self.wfile.write(("".join(out) or ": quiet\n\n").encode())
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            hub.unsubscribe(subscriber)


def _start(acquisition, body):
    # Fields the body leaves out keep the form's values; the form, as
    # started, is what every page shows.
    form = dict(acquisition.state["form"])
    form.update((k, body[k]) for k in DEFAULTS if k in body)
    acquisition.start(parse_setup(form), form)


def _stop(acquisition, body):
    acquisition.stop()


def _digital_out(acquisition, body):
    value = parse_digital_out(body)
    acquisition.call(lambda device: device.digital_out(value))
    return {"ok": True, "value": value}


def _digital_in(acquisition, body):
    return {"ok": True, "value": acquisition.call(lambda device: device.digital_in())}


CONTROLS = {"/start": _start, "/stop": _stop, "/digital-out": _digital_out, "/digital-in": _digital_in}


class MonitorServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, acquisition, hub, named_host):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, Handler)
        self.acquisition = acquisition
        self.hub = hub
        self.named_host = named_host
        self.token = secrets.token_urlsafe(24)
        self.pages = _read_pages(self.token)
