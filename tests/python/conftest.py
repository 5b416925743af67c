"""The Python module against the qx40sim program.

ctest runs these with Debian's python3 and sets QX40LINK_LIBRARY (the
build's driver library), QX40SIM (the build's qx40sim) and, when the
Windows tree is built, QX40_DLL and QX40_OBJDUMP.

The driver keeps one device record per process: each test gets its own
simulator on COM1 of its own system directory (QX40LINK_DIR, read by the
driver at every port open) and its own current directory for the files the
driver writes, and leaves the record with the built-in setup.
"""

import glob
import os
import subprocess
import sys
import time

import pytest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PYTHON_DIR = os.path.join(SOURCE_DIR, "python")
sys.path.insert(0, PYTHON_DIR)

import qx40link  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a long case, run under the ctest label slow")
    config.addinivalue_line("markers", "browser: needs chromium and selenium, run under the ctest label browser")


def sim_program():
    path = os.environ.get("QX40SIM")
    if not path:
        pytest.fail("QX40SIM is not set: run these tests through ctest (label python)")
    return path


class Simulator:
    """qx40sim as a separate process, serving COM1 (or port `port`) of
    `system_dir`."""

    def __init__(self, system_dir, args, port=0):
        self.link = os.path.join(system_dir, "com%d" % (port + 1))
        self.transcript = os.path.join(system_dir, "transcript.txt")
        self.process = subprocess.Popen(
            [sim_program(), "--link", self.link, "--transcript", self.transcript] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while not os.path.lexists(self.link):
            if self.process.poll() is not None:
                raise RuntimeError("qx40sim ended: %s" % self.process.stderr.read())
            if time.monotonic() > deadline:
                raise RuntimeError("qx40sim made no link in 10 s")
            time.sleep(0.05)

    def transcript_lines(self, wanted, count, seconds=10):
        """The transcript's lines that contain `wanted`, once there are at
        least `count` of them or after `seconds`: the host's writes reach
        the module a little after the call that made them returns."""
        deadline = time.monotonic() + seconds
        while True:
            with open(self.transcript) as f:
                lines = [line for line in f.read().splitlines() if wanted in line]
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)

    def lines(self):
        with open(self.transcript) as f:
            return f.read().splitlines()

    def setup_blocks(self):
        """The data bytes of each sign-on's nine setup frames, in order:
        [[(byte 0, byte 1) of frame 1, ... of frame 9], ...]."""
        blocks = []
        for line in self.lines():
            fields = line.split()
            if len(fields) >= 8 and fields[1] == "F>" and fields[5:7] == ["setup", "frame"]:
                if fields[7] == "1":
                    blocks.append([])
                blocks[-1].append((int(fields[2]), int(fields[3])))
        return blocks

    def record_times(self, length):
        """Seconds at which each record of the first scan began to leave the
        module: its bytes after the echo of the start command, `length` to
        a record."""
        times, scanning, count = [], False, -1
        for line in self.lines():
            fields = line.split()
            if "phase scanning" in line:
                scanning = True
            elif scanning and "end scan" in line:
                break
            elif scanning and len(fields) > 2 and fields[1] == "D>":
                if count >= 0 and count % length == 0:
                    times.append(float(fields[0]) / 1000)
                count += 1
        return times

    def records_sent(self, length, seconds=10):
        """Scan records the module put on the line in its first scan: its
        bytes between the echo of the start and the echo of the end,
        `length` to a record. Waits for the end's echo at most `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            sent, ended = self._scan_bytes()
            if ended or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        assert ended, "the transcript shows no end of the scan"
        assert len(sent) % length == 0, "%d bytes are no whole number of %d-byte records" % (len(sent), length)
        return len(sent) // length

    def _scan_bytes(self):
        """(record bytes of the first scan, whether its end was echoed)."""
        sent, state = [], None
        for line in self.lines():
            fields = line.split()
            if state is None:
                state = "scanning" if "phase scanning" in line else None
            elif len(fields) > 2 and fields[1] == "D>":
                sent.append(int(fields[2], 16))
            elif len(fields) > 2 and fields[1] == "F>":
                if state == "ending":
                    break
                state = "ending" if "end scan" in line else state
        ended = state == "ending" and sent[-1:] == [0x8A]
        return sent[1:-1] if ended else sent[1:], ended

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def work(tmp_path, monkeypatch):
    """The test's system directory (QX40LINK_DIR) and current directory."""
    system_dir = tmp_path / "system"
    system_dir.mkdir()
    cwd = tmp_path / "work"
    cwd.mkdir()
    monkeypatch.setenv("QX40LINK_DIR", str(system_dir))
    monkeypatch.chdir(cwd)
    return system_dir, cwd


@pytest.fixture
def device(work):
    """A Device whose COM1 leads nowhere until a test starts a simulator;
    afterwards the driver is back to the built-in setup with no scan."""
    system_dir, _ = work
    dev = qx40link.Device()
    yield dev
    dev.trace(False)
    # What the built-in setup does not cover, as the process started.
    dev.port = 0
    dev.log_options = qx40link.LOG_FILE
    dev.set_run_length(0)
    dev.set_experiment_name("none")
    dev.set_comment("")
    # A COM1 that cannot be opened: the reset's sign-on fails at once
    # instead of trying a port of this machine.
    link = system_dir / "com1"
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(str(system_dir / "gone"), link)
    dev.library.EX_Reset()
    # Its sign-on failed and closed the port: no Device of this test holds it.
    dev.library.holders.clear()


@pytest.fixture
def start_sim(work, device):
    """start_sim(*qx40sim options, port=0) -> Simulator on COM1 (or the
    port given) of the test's system directory; a scan left running ends
    before it stops."""
    system_dir, _ = work
    started = []

    def start(*args, port=0):
        sim = Simulator(str(system_dir), args, port)
        started.append(sim)
        return sim

    yield start
    if device.scanning:
        device.library.EX_EndScan()
    for sim in started:
        sim.stop()


@pytest.fixture
def require_exports():
    """require_exports(*names) skips the test, naming them, when the loaded
    library lacks any of these exports."""
    def require(*names):
        library = qx40link.shared_library()
        missing = [n for n in names if n in library.missing]
        if missing:
            pytest.skip("%s does not export %s yet" % (library.path, ", ".join(missing)))
    return require


# A scan of three inputs: two sub-channels of main channel 0, one of 1.
SIGNALS = ["--signal", "0.0=sine:2.0,0.5", "--signal", "0.1=ramp:-1.0,0.2", "--signal", "1.2=const:-3.25"]
CODES = (0x01, 0x22, 16, 16, 16, 16)
COLUMNS = ["0 - 0", "0 - 1", "1 - 2"]
LABELS = ["0-0", "0-1", "1-2"]


def collect(scan, scans):
    """Blocks from `scan` until at least `scans` scans arrived."""
    blocks = []
    for block in scan:
        blocks.append(block)
        if sum(len(b) for b in blocks) >= scans:
            break
    return blocks


def only_log():
    logs = glob.glob("ScanLog_*.txt")
    assert len(logs) == 1, logs
    return qx40link.read_scan_log(logs[0])
