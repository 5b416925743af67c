"""Several modules on one machine: one `scan` process per module (the
library serves one module per process), each in a directory of its own,
started again after a back-off when it ends by a failure.

A lab file (INI) names the modules:

    [serve]                       ; optional, for every module
    broker = mqtt://lab-pc
    hdf5 = yes
    directory = /data/lab

    [bench-1]                     ; a module: its name, port and scan options
    port = 0
    channels = 0-0,0-1
    scan_rate = 20

    [oven]
    port = 1
    channel = 2-0
    interval = 0.5
"""

import configparser
import os
import signal
import subprocess
import sys
import threading
import time

from .. import options
from .broker import check_name

# What a module's section may hold besides the scan options.
_MODULE_KEYS = ("input_referred", "no_file")
_SETTINGS = ("broker", "topic_prefix", "password_file", "broker_ca", "directory", "hdf5")
# Ends that another start would not mend: done (0), a mistake in the
# command (2), a missing package (3).
_FINAL = (0, 2, 3)
# The line `scan` prints once the scan runs.
_SCANNING = "scanning "
STOP_TIMEOUT_S = 20.0


class Module:
    """A module to run: its name, port and scan options (as texts or
    values, checked by qx40link.options)."""

    def __init__(self, name, port, scan_options=None, flags=()):
        self.name = check_name("a module's name", name)
        self.port = options.check_port(port)
        self.options = dict(scan_options or {})
        options.check_options(self.options)
        if "port" in self.options:
            raise ValueError("%s: give the port once" % name)
        self.flags = tuple(flags)

    def arguments(self):
        """The module's `scan` arguments."""
        args = ["--port", str(self.port), "--name", self.name]
        seconds = self.options.get("seconds")
        args += ["--seconds", str(seconds)] if seconds is not None else ["--forever"]
        for key, value in self.options.items():
            if key != "seconds":
                args += ["--" + key.replace("_", "-"), str(value)]
        return args + ["--" + flag.replace("_", "-") for flag in self.flags]


def modules_from_ports(text):
    """Modules COM1, COM2, ... on the ports of "0,1,2"."""
    ports = [options.check_port(p.strip()) for p in str(text).split(",") if p.strip()]
    if not ports or len(set(ports)) != len(ports):
        raise ValueError("--ports wants distinct port numbers, e.g. 0,1,2, not %r" % text)
    return [Module("COM%d" % (p + 1), p) for p in ports]


def modules_from_file(path):
    """(settings of [serve], [Module, ...]) from a lab file."""
    parser = configparser.ConfigParser(interpolation=None, inline_comment_prefixes=(";", "#"))
    try:
        with open(path, encoding="utf-8") as f:
            parser.read_file(f)
    except (OSError, configparser.Error) as e:
        raise ValueError("cannot read the lab file %s: %s" % (path, getattr(e, "strerror", None) or e)) from None
    settings, modules = {}, []
    for section in parser.sections():
        items = {key.replace("-", "_"): value for key, value in parser.items(section)}
        if section == "serve":
            unknown = sorted(set(items) - set(_SETTINGS))
            if unknown:
                raise ValueError("%s [serve]: unknown key %s (known: %s)" % (path, ", ".join(unknown),
                                                                             ", ".join(_SETTINGS)))
            settings = items
            continue
        flags = [key for key in _MODULE_KEYS if parser.getboolean(section, key, fallback=False)]
        for key in _MODULE_KEYS:
            items.pop(key, None)
        port = items.pop("port", None)
        if port is None:
            raise ValueError("%s [%s]: no port" % (path, section))
        try:
            modules.append(Module(section, port, items, flags))
        except ValueError as e:
            raise ValueError("%s [%s]: %s" % (path, section, e)) from None
    if not modules:
        raise ValueError("%s names no module (a section besides [serve])" % path)
    return settings, modules


def _yes(value):
    return str(value).strip().lower() in ("1", "yes", "true", "on")


class Supervisor:
    """Runs `modules` until each ends for good or stop() is called.
    `say` gets the supervisor's lines and each child's, as "[name] line".
    `backoff` (first, longest) is the wait before a restart: doubled at
    each end, back to the first after a child ran for `longest`."""

    def __init__(self, modules, broker=None, topic_prefix=None, password_file=None, broker_ca=None, directory=".",
                 hdf5=False, backoff=(1.0, 60.0), say=None, python=sys.executable):
        names = [m.name for m in modules]
        if len(set(names)) != len(names):
            raise ValueError("every module needs a name of its own: %s" % ", ".join(names))
        self.modules = list(modules)
        self.directory = os.path.abspath(directory or ".")
        self.hdf5 = _yes(hdf5)
        self.backoff = backoff
        self._common = []
        for flag, value in (("--broker", broker), ("--topic-prefix", topic_prefix),
                            ("--password-file", password_file and os.path.abspath(password_file)),
                            ("--broker-ca", broker_ca and os.path.abspath(broker_ca))):
            if value:
                self._common += [flag, value]
        self._python = python
        self._say = say or (lambda line: None)
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self._running = {}         # name -> Popen
        self.restarts = {m.name: 0 for m in modules}

    def run(self):
        threads = [threading.Thread(target=self._keep, args=(m,), name="qx40-serve-" + m.name, daemon=True)
                   for m in self.modules]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def stop(self):
        """Ends every child with SIGTERM, which `scan` takes as Ctrl-C (the
        scan logs get their summaries; SIGINT may be ignored by a child
        started in a shell's background), and kills those that have not
        ended after a while."""
        self._stopping.set()
        with self._lock:
            children = list(self._running.values())
        for child in children:
            _signal(child, signal.SIGTERM)
        deadline = time.monotonic() + STOP_TIMEOUT_S
        for child in children:
            try:
                child.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                _signal(child, signal.SIGKILL)

    def pid(self, name):
        """The process of module `name` now, or None."""
        with self._lock:
            child = self._running.get(name)
        return child.pid if child else None

    # ---- one module ------------------------------------------------------------

    def _command(self, module, directory):
        args = [self._python, "-m", "qx40link", "scan"] + module.arguments() + self._common
        if self.hdf5:
            args += ["--hdf5", os.path.join(directory, "%s_%s.h5" % (module.name, time.strftime("%Y%m%dT%H%M%S")))]
        return args

    def _keep(self, module):
        directory = os.path.join(self.directory, module.name)
        os.makedirs(directory, exist_ok=True)
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [_package_parent()] + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else [])))
        delay = self.backoff[0]
        down_since = None
        while not self._stopping.is_set():
            began = time.monotonic()
            child = subprocess.Popen(self._command(module, directory), cwd=directory, env=environment,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     universal_newlines=True, bufsize=1, start_new_session=True)
            with self._lock:
                self._running[module.name] = child
            self._say("%s: process %d on COM%d in %s" % (module.name, child.pid, module.port + 1, directory))
            for line in child.stdout:
                line = line.rstrip("\n")
                self._say("[%s] %s" % (module.name, line))
                if line.startswith(_SCANNING) and down_since is not None:
                    self._say("%s: scanning again, %.1f s after its process ended" % (
                        module.name, time.monotonic() - down_since))
                    down_since = None
            status = child.wait()
            child.stdout.close()
            ended = time.monotonic()
            with self._lock:
                self._running.pop(module.name, None)
            how = "killed by signal %d" % -status if status < 0 else "exited with status %d" % status
            if self._stopping.is_set():
                self._say("%s: %s" % (module.name, how))
                return
            if status in _FINAL:
                self._say("%s: %s after %.1f s; not started again" % (module.name, how, ended - began))
                return
            if ended - began >= self.backoff[1]:
                delay = self.backoff[0]
            if down_since is None:
                down_since = ended
            self.restarts[module.name] += 1
            self._say("%s: %s after %.1f s; start %d in %.1f s" % (module.name, how, ended - began,
                                                                    self.restarts[module.name] + 1, delay))
            self._stopping.wait(delay)
            delay = min(delay * 2, self.backoff[1])


def _signal(child, number):
    try:
        child.send_signal(number)
    except ProcessLookupError:
        pass


def _package_parent():
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
