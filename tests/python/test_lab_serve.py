"""Several modules under serve, from a lab file or by port number: a killed
module process is started again, and its state on the broker goes offline
and back; a module that is gone is tried at growing intervals."""

import json
import os
import re
import signal
import threading
import time

import pytest

from broker_run import have_mosquitto
from qx40link.lab.status import STOPPED
from test_lab_broker import SINE, Messages, Process, mosquitto  # noqa: F401 (the broker's fixture)

mqtt = pytest.importorskip("paho.mqtt.client", reason="paho-mqtt is not installed (Debian: python3-paho-mqtt)")
if not have_mosquitto():
    pytest.skip("mosquitto is not installed (Debian: mosquitto)", allow_module_level=True)


class States:
    """Every state message of module `name`, in order of arrival."""

    def __init__(self, broker, name):
        self.states = []
        self._lock = threading.Lock()
        self._client = mqtt.Client(protocol=mqtt.MQTTv311)
        self._client.on_connect = lambda c, u, f, rc: c.subscribe("qx40/%s/state" % name, 1)
        self._client.on_message = self._message
        self._client.connect("127.0.0.1", broker.port)
        self._client.loop_start()

    def _message(self, client, userdata, message):
        with self._lock:
            self.states.append(json.loads(message.payload)["state"])

    def wait_for(self, wanted, seconds=60):
        """Until the states seen hold `wanted` in order (others between)."""
        deadline = time.monotonic() + seconds
        while True:
            with self._lock:
                seen = list(self.states)
            it = iter(seen)
            if all(state in it for state in wanted):
                return seen
            if time.monotonic() > deadline:
                raise AssertionError("states %s, not %s in order" % (seen, wanted))
            time.sleep(0.05)

    def stop(self):
        self._client.loop_stop()
        self._client.disconnect()


def test_a_killed_module_is_started_again_and_one_that_is_gone_waits_longer_each_time(work, start_sim, mosquitto):
    system_dir, _ = work
    start_sim(*SINE)
    os.symlink(str(system_dir / "unplugged"), str(system_dir / "com2"))
    states = States(mosquitto, "m1")
    with open("lab.ini", "w") as f:
        f.write("[serve]\nbroker = %s\ndirectory = modules\n\n"
                "[m1]\nport = 0\nchannels = 0-0\nconversion_rate = 1027\ninterval = 0.05\n\n"
                "[gone]\nport = 1\n" % mosquitto.url)
    serve = Process(["serve", "lab.ini", "--backoff", "0.3,2"])
    try:
        serve.wait_for(r"^\[m1\] scanning COM1 ")
        states.wait_for(["signing on", "scanning"])
        pid = int(re.search(r"^m1: process (\d+) on COM1", serve.output, re.M).group(1))
        os.kill(pid, signal.SIGKILL)
        serve.wait_for(r"^m1: killed by signal 9 after [\d.]+ s; start 2 in 0\.3 s$")
        # Started again, it finds the module still streaming: the sign-on copes.
        serve.wait_for(r"^\[m1\] scanning COM1 ", count=2)
        gap = serve.wait_for(r"^m1: scanning again, [\d.]+ s after its process ended$")
        assert 0.3 < float(re.search(r"again, ([\d.]+) s", gap[0]).group(1)) < 60
        states.wait_for(["signing on", "scanning", "offline", "signing on", "scanning"])
        # The module that is gone: each start fails at the sign-on, and
        # the next waits twice as long, up to the longest.
        waits = serve.wait_for(r"^gone: exited with status 1 after [\d.]+ s; start \d+ in [\d.]+ s$", count=4)
        assert [float(line.split()[-2]) for line in waits[:4]] == [0.3, 0.6, 1.2, 2.0]
        assert re.search(r"^\[gone\] qx40link scan: EX_InitDev failed: COM2 ", serve.output, re.M)
    finally:
        status = serve.end(60, interrupt=True)
        states.stop()
    assert status == 0, serve.output
    assert states.states[-1] == "stopped"
    assert re.search(r"^\[m1\] stopped: \d+ scans taken$", serve.output, re.M)
    assert sorted(os.listdir("modules/m1")) == ["ScanLog_0.txt", "ScanLog_1.txt"]


def test_serve_by_port_numbers_names_each_module_after_its_port_and_starts_a_killed_one_again(
        work, start_sim, mosquitto):
    start_sim(*SINE)
    start_sim(*SINE, port=1)
    states = States(mosquitto, "COM2")
    messages = {name: Messages(mosquitto, name) for name in ("COM1", "COM2")}
    serve = Process(["serve", "--ports", "0,1", "--broker", mosquitto.url, "--dir", "modules", "--backoff", "0.3,2"])
    try:
        for name in ("COM1", "COM2"):
            serve.wait_for(r"^\[%s\] scanning %s " % (name, name))
            wait_until(lambda: messages[name].data, "data of %s" % name)
        pid = int(re.search(r"^COM2: process (\d+) on COM2", serve.output, re.M).group(1))
        os.kill(pid, signal.SIGKILL)
        serve.wait_for(r"^COM2: killed by signal 9 after [\d.]+ s; start 2 in 0\.3 s$")
        serve.wait_for(r"^\[COM2\] scanning COM2 ", count=2)
        serve.wait_for(r"^COM2: scanning again, [\d.]+ s after its process ended$")
        states.wait_for(["scanning", "offline", "signing on", "scanning"])
        # The module started again publishes its new scan.
        first_scan = messages["COM2"].data[0]["scan"]
        wait_until(lambda: any(m["scan"] != first_scan for m in messages["COM2"].data), "a new scan of COM2")
    finally:
        status = serve.end(60, interrupt=True)
        states.stop()
    assert status == 0, serve.output
    # Only the killed module was started again.
    assert [len(re.findall(r"^%s: process \d+ on %s " % (n, n), serve.output, re.M)) for n in ("COM1", "COM2")] \
        == [1, 2], serve.output
    for name, logs in (("COM1", ["ScanLog_0.txt"]), ("COM2", ["ScanLog_0.txt", "ScanLog_1.txt"])):
        stopped = messages[name].wait_for_state("stopped")
        messages[name].stop()
        assert stopped["end_code"] == STOPPED and stopped["cause"] == "stopped", stopped
        assert {m["name"] for m in messages[name].data} == {name}
        assert sorted(os.listdir(os.path.join("modules", name))) == logs


def wait_until(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "no %s in %g s" % (what, seconds)
        time.sleep(0.05)
