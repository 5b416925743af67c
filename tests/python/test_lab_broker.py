"""Scans through a real mosquitto: two modules in two processes recorded
by the broker's recorder, the broker stopped and started again mid-scan,
and its credentials."""

import glob
import itertools
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import qx40link
from broker_run import Mosquitto, have_mosquitto, make_certificates
from conftest import PYTHON_DIR

pytest.importorskip("h5py", reason="h5py is not installed (Debian: python3-h5py)")
pytest.importorskip("paho.mqtt.client", reason="paho-mqtt is not installed (Debian: python3-paho-mqtt)")
if not have_mosquitto():
    pytest.skip("mosquitto is not installed (Debian: mosquitto)", allow_module_level=True)

from qx40link.lab.broker import Broker, BrokerError, Publisher  # noqa: E402
from qx40link.lab import Recording  # noqa: E402
from qx40link.lab.hdf5 import read_hdf5  # noqa: E402
from qx40link.lab.status import STOPPED  # noqa: E402
from test_lab_hdf5 import assert_holds_the_log, driver_counters  # noqa: E402

SINE = ["--signal", "0.0=sine:2.0,0.5", "--signal", "0.1=ramp:-1.0,0.2", "--signal", "1.2=const:-3.25"]


@pytest.fixture
def mosquitto(tmp_path):
    broker = Mosquitto(tmp_path / "mosquitto").start()
    yield broker
    broker.stop()


class Process:
    """python3 -m qx40link ARGS, its output collected line by line."""

    def __init__(self, args, cwd=None):
        self.process = subprocess.Popen([sys.executable, "-u", "-m", "qx40link"] + args, cwd=cwd,
                                        env=dict(os.environ, PYTHONPATH=PYTHON_DIR), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, pattern, seconds=60, count=1):
        """The lines that match `pattern` once there are `count` of them."""
        deadline = time.monotonic() + seconds
        while True:
            alive = self._reader.is_alive()  # before the look: its last lines are in it
            found = [line for line in list(self.lines) if re.search(pattern, line)]
            if len(found) >= count:
                return found
            if time.monotonic() > deadline or not alive:
                raise AssertionError("no %d lines like %r in:\n%s" % (count, pattern, self.output))
            time.sleep(0.05)

    def end(self, seconds=60, interrupt=False):
        """The exit status; `interrupt` stops it first with SIGTERM, as a
        supervisor or a service manager would."""
        if interrupt:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(seconds)
        finally:
            if self.process.poll() is None:
                self.process.kill()
            self._reader.join(10)
            self.process.stdout.close()
        return status

    @property
    def output(self):
        return "\n".join(self.lines)


def recorded_files(recorder, name, count=1):
    """The files the recorder has ended for module `name`."""
    lines = recorder.wait_for(r"^%s: \d+ scans in " % name, count=count)
    return [re.search(r" scans in (\S+) \(", line).group(1) for line in lines]


def test_two_modules_in_two_processes_land_in_the_recorders_files(work, start_sim, mosquitto):
    system_dir, cwd = work
    start_sim(*SINE)
    start_sim(*SINE, port=1)
    recorder = Process(["record", "--broker", mosquitto.url, "--dir", "recorded"])
    recorder.wait_for("^recording ")
    with open("lab.ini", "w") as f:
        f.write("[serve]\nbroker = %s\nhdf5 = yes\ndirectory = modules\n\n"
                "[fast]\nport = 0\nchannels = 0-0\nconversion_rate = 1027\ninterval = 0.05\nseconds = 3\n\n"
                "[slow]\nport = 1\nchannels = 0-0,0-1,1-2\nconversion-rate = 1027\nscan-rate = 5\nseconds = 3\n"
                % mosquitto.url)
    serve = Process(["serve", "lab.ini"])
    assert serve.end(90) == 0, serve.output
    for name, interval in (("fast", 0.05), ("slow", 0.2)):
        assert re.search(r"^%s: exited with status 0 after .*; not started again$" % name, serve.output, re.M)
        log = qx40link.read_scan_log(os.path.join("modules", name, "ScanLog_0.txt"))
        assert abs(len(log.rows) - 3.0 / interval) <= 3 and len(log.rows) == int(log.summary["Subcycles averaged"])
        [path] = recorded_files(recorder, name)
        from_broker = read_hdf5(path)
        assert len(from_broker.rows) == len(log.rows), serve.output
        assert_holds_the_log(from_broker, log)
        assert from_broker.description["interval"] == pytest.approx(interval, rel=1e-3)
        assert from_broker.status["end_code"] == 1 and from_broker.status["missed_by_recorder"] == 0
        # The module's own file beside its scan log holds the same.
        [own] = [f for f in os.listdir(os.path.join("modules", name)) if f.endswith(".h5")]
        assert read_hdf5(os.path.join("modules", name, own)).rows == from_broker.rows
    assert recorder.end(30, interrupt=True) == 0, recorder.output


class Messages:
    """Every message on module `name`'s topics, decoded, in order of arrival."""

    def __init__(self, broker, name):
        import paho.mqtt.client as mqtt
        self.data, self.states = [], []
        self._client = mqtt.Client(protocol=mqtt.MQTTv311)
        self._client.on_connect = lambda c, u, f, rc: c.subscribe("qx40/%s/#" % name, 1)
        self._client.on_message = self._message
        self._subscribed = threading.Event()
        self._client.on_subscribe = lambda *a: self._subscribed.set()
        self._client.connect("127.0.0.1", broker.port)
        self._client.loop_start()
        assert self._subscribed.wait(30)

    def _message(self, client, userdata, message):
        (self.data if message.topic.endswith("/data") else self.states).append(json.loads(message.payload))

    def wait_for_state(self, state, seconds=30):
        deadline = time.monotonic() + seconds
        while not any(m["state"] == state for m in self.states):
            assert time.monotonic() < deadline, self.states
            time.sleep(0.05)
        return [m for m in self.states if m["state"] == state][-1]

    def stop(self):
        self._client.loop_stop()
        self._client.disconnect()


def test_a_recording_left_early_publishes_and_writes_every_scan_the_driver_stored(device, start_sim, mosquitto):
    """Without a scan log: the last scans come from the ring alone."""
    start_sim(*SINE)
    messages = Messages(mosquitto, "m1")
    try:
        with Recording(device.scan(seconds=30, log_file=False, keep=True, channels="0-0,0-1,1-2",
                                   conversion_rate=1027, interval=0.15), hdf5="run.h5", broker=mosquitto.url,
                       name="m1") as scan:
            scan.read(min_scans=1, timeout=10)
            deadline = time.monotonic() + 10
            while scan.status().stored - scan.taken < 10 and time.monotonic() < deadline:
                time.sleep(0.02)
            read_inside = scan.taken
        stopped = messages.wait_for_state("stopped")
    finally:
        messages.stop()
    status = scan.status()
    assert not glob.glob("ScanLog_*") and status.stored >= read_inside + 10 and status.not_stored == 0
    counters = driver_counters(status, status.stored)
    assert stopped["counters"] == counters and stopped["end_code"] == STOPPED
    published = [row for m in messages.data for row in m["values"]]
    assert [m["first"] for m in messages.data] == list(itertools.accumulate([0] + [len(m["values"]) for m in
                                                                                   messages.data[:-1]]))
    assert messages.data[-1]["counters"]["stored"] <= status.stored
    kept = [list(row) for row in scan.data()]
    recorded = read_hdf5("run.h5")
    assert len(published) == len(kept) == len(recorded.rows) == status.stored
    assert published == kept and [list(r) for r in recorded.rows] == kept
    assert recorded.status == dict(counters, end_code=STOPPED, end_cause="stopped")


def test_the_broker_away_for_5_s_loses_nothing_up_to_the_buffer_and_reports_the_drop_beyond(
        work, start_sim, mosquitto):
    start_sim(*SINE)
    start_sim(*SINE, port=1)
    recorder = Process(["record", "--broker", mosquitto.url, "--dir", "recorded"])
    recorder.wait_for("^recording ")
    os.mkdir("big")
    os.mkdir("small")
    setup = ["scan", "--seconds", "12", "--channels", "0-0", "--conversion-rate", "1027", "--interval", "0.05",
             "--broker", mosquitto.url]
    big = Process(setup + ["--port", "0", "--name", "big"], cwd="big")
    small = Process(setup + ["--port", "1", "--name", "small", "--broker-buffer", "20"], cwd="small")
    for p in (big, small):
        p.wait_for("^scanning ")
    time.sleep(1.0)  # some scans through the broker first
    mosquitto.stop()
    for p in (big, small):
        p.wait_for("^broker: lost ")
    time.sleep(5.0)  # the outage itself
    mosquitto.start()
    assert big.end(60) == 0 and small.end(60) == 0, big.output + small.output
    assert "dropping" not in big.output
    small.wait_for(r"^broker: the buffer of 20 scans is full; dropping the oldest$")
    dropped = int(re.search(r"; (\d+) scans were dropped while it was away", small.output).group(1))
    # At least the 5 s at 20 scans/s, less the 20 kept; the outage lasts
    # until the client has connected again.
    assert 60 <= dropped <= 10 * 20, small.output
    assert re.search(r"^broker: .* (\d+) scans dropped while it was away$", small.output, re.M).group(1) == str(dropped)

    [big_file] = recorded_files(recorder, "big")
    [small_file] = recorded_files(recorder, "small")
    big_log = qx40link.read_scan_log(os.path.join("big", "ScanLog_0.txt"))
    assert len(read_hdf5(big_file).rows) == len(big_log.rows), recorder.output
    assert_holds_the_log(read_hdf5(big_file), big_log)

    small_log = qx40link.read_scan_log(os.path.join("small", "ScanLog_0.txt"))
    kept = read_hdf5(small_file)
    assert kept.status["dropped_by_publisher"] == kept.status["missed_by_recorder"] == dropped
    assert len(kept.rows) == len(small_log.rows) - dropped
    # One gap of exactly the scans dropped; every other scan at its index.
    interval = kept.description["interval"]
    index = [round(t / interval) for t in kept.times]
    steps = [b - a for a, b in zip(index, index[1:])]
    assert sorted(set(steps)) == [1, dropped + 1] and steps.count(dropped + 1) == 1
    for i, row in zip(index, kept.rows):
        assert row == pytest.approx(small_log.rows[i], abs=5.1e-8)
    assert recorder.end(30, interrupt=True) == 0
    assert re.search(r"^small: %d scans missing before scan \d+" % dropped, recorder.output, re.M)


@pytest.fixture
def guarded(tmp_path):
    broker = Mosquitto(tmp_path / "guarded", users={"lab": "s3cret word"}).start()
    yield broker
    broker.stop()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return str(path)


def signs_in(broker, refusal, mosquitto):
    """A publisher connects to `broker` as the user lab, or is refused
    with `refusal`."""
    publisher = Publisher(broker, "m1")
    if refusal:
        with pytest.raises(BrokerError, match=refusal):
            publisher.begin()
        return
    publisher.begin()
    publisher.end({}, 2, "stopped")
    log = open(mosquitto.log).read()
    assert re.search(r"New client connected from 127\.0\.0\.1:\d+ as \S+ .*u'lab'", log), log


# (how the password is given, what the connection gives)
CREDENTIALS = [("file", None), ("environment", None), ("wrong file", "not authorised"),
               ("none", "not authorised")]


@pytest.mark.parametrize("given,refusal", CREDENTIALS)
def test_credentials_come_from_a_file_or_the_environment(tmp_path, guarded, given, refusal):
    url = "mqtt://lab@127.0.0.1:%d" % guarded.port
    environ = {"QX40_BROKER_PASSWORD": "s3cret word"} if given == "environment" else {}
    password_file = {"file": "s3cret word\n", "wrong file": "guess\n"}.get(given)
    if password_file:
        password_file = write(tmp_path / "password", password_file)
    signs_in(Broker(url, password_file, environ=environ), refusal, guarded)


# (URL, password file, the mistake named)
REFUSED = [("mqtt://lab:secret@127.0.0.1", None, "does not go on the command line"),
           ("mqtt://lab@lab-pc.example", "pw", "in clear: use mqtts://"),
           ("mqtt://127.0.0.1", "pw", "without a user"),
           ("http://lab-pc", None, "the broker is mqtt://"),
           ("mqtt://127.0.0.1:99999", None, "port")]


@pytest.mark.parametrize("url,password_file,mistake", REFUSED)
def test_a_password_in_the_url_or_in_clear_over_the_network_is_refused(tmp_path, url, password_file, mistake):
    if password_file:
        password_file = write(tmp_path / password_file, "secret\n")
    with pytest.raises(ValueError, match=re.escape(mistake)):
        Broker(url, password_file, environ={})
    done = subprocess.run([sys.executable, "-m", "qx40link", "scan", "--broker", url, "--name", "m1"]
                          + (["--password-file", password_file] if password_file else []),
                          env=dict(os.environ, PYTHONPATH=PYTHON_DIR), capture_output=True, text=True, timeout=60,
                          cwd=str(tmp_path))
    assert done.returncode == 2 and mistake in done.stderr, done.stderr


@pytest.fixture
def over_tls(tmp_path):
    ca, cert, key = make_certificates(tmp_path / "certificates")
    broker = Mosquitto(tmp_path / "tls", users={"lab": "s3cret word"}, tls=(cert, key)).start()
    broker.ca = ca
    yield broker
    broker.stop()


# (host, the lab's authority given, what the connection gives)
TLS = [("127.0.0.1", True, None), ("127.0.0.1", False, "certificate verify failed"),
       ("localhost", True, "certificate verify failed")]


@pytest.mark.parametrize("host,own_authority,refusal", TLS)
def test_tls_checks_the_brokers_certificate_and_name(over_tls, host, own_authority, refusal):
    url = "mqtts://lab@%s:%d" % (host, over_tls.port)
    signs_in(Broker(url, ca_file=over_tls.ca if own_authority else None,
                    environ={"QX40_BROKER_PASSWORD": "s3cret word"}), refusal, over_tls)
