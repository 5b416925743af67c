"""The live monitor as its users run it, for the monitor's tests and bench:
`python3 -m qx40link monitor` in a process of its own, and a headless
Chromium driven by Selenium.

Chromium and its driver are found on PATH, or named by QX40_CHROMIUM and
QX40_CHROMEDRIVER.
"""

import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

PYTHON_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))


class MonitorProcess:
    """python3 -m qx40link monitor --http-port 0 ARGS in `cwd`; `url` is the
    address it printed, `host` and `port` its parts. `open_files` limits
    the file descriptors it may hold."""

    def __init__(self, cwd, args=(), open_files=None):
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR, PYTHONDONTWRITEBYTECODE="1")

        def limit():
            if open_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

        self.process = subprocess.Popen([sys.executable, "-m", "qx40link", "monitor", "--http-port", "0"] + list(args),
                                        cwd=str(cwd), env=env, stdin=subprocess.DEVNULL, preexec_fn=limit,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        m = re.match(r"^monitor: open (http://(127\.0\.0\.1|\[::1\]):(\d+)/) \(Ctrl-C ends it\)$", line.strip())
        if not m:
            self.process.kill()
            raise RuntimeError("the monitor printed %r; stderr: %s" % (line, self.process.stderr.read()))
        self.url, self.host, self.port = m.group(1), m.group(2).strip("[]"), int(m.group(3))
        self._err = ""
        self._ended = None
        os.set_blocking(self.process.stderr.fileno(), False)

    def stderr_so_far(self):
        """What the monitor has written to standard error so far."""
        try:
            self._err += self.process.stderr.read() or ""
        except (BlockingIOError, TypeError):
            pass
        return self._err

    def state(self):
        with urllib.request.urlopen(self.url + "state", timeout=10) as answer:
            return json.load(answer)

    def wait_for(self, condition, seconds=30):
        """The state once condition(state) holds; fails after `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            state = self.state()
            if condition(state):
                return state
            if time.monotonic() > deadline:
                raise AssertionError("the monitor's state is still %r" % state)
            time.sleep(0.1)

    def stop(self):
        """Ends it as Ctrl-C would; (exit status, standard output, standard
        error); again, the same."""
        if self._ended is None:
            if self.process.poll() is None:
                self.process.terminate()
            # Read through the pipes' own buffers: the first line was read
            # through them.
            self.process.wait(60)
            os.set_blocking(self.process.stderr.fileno(), True)
            out, err = self.process.stdout.read(), self.process.stderr.read()
            self.process.stdout.close()
            self.process.stderr.close()
            self._ended = self.process.returncode, out, self._err + err
        return self._ended


def chromium():
    return os.environ.get("QX40_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")


def chromedriver():
    return os.environ.get("QX40_CHROMEDRIVER") or shutil.which("chromedriver")


class Browser:
    """A headless Chromium with a fresh profile of its own."""

    def __init__(self, width=1280, height=900, extra=(), downloads=None):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="qx40chromium.")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium()
        for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height)] + list(extra):
            options.add_argument(arg)
        # Chromium's sandbox refuses to run as root.
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        self.driver = webdriver.Chrome(service=Service(executable_path=chromedriver()), options=options)
        if downloads:
            self.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow",
                                                                        "downloadPath": str(downloads)})

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
