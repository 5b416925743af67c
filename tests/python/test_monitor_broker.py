"""The monitor of a broker's modules in a real headless Chromium: two
simulated modules publish through a real mosquitto at different rates,
and the page shows each, picked in its module picker, with its own scans
and no controls."""

import os

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

import qx40link
from broker_run import Mosquitto, have_mosquitto

pytest.importorskip("paho.mqtt.client", reason="paho-mqtt is not installed (Debian: python3-paho-mqtt)")
if not have_mosquitto():
    pytest.skip("mosquitto is not installed (Debian: mosquitto)", allow_module_level=True)

from monitor_run import MonitorProcess  # noqa: E402
from test_lab_broker import SINE, Process  # noqa: E402
from test_monitor_page import Page, browser, downloads  # noqa: E402,F401

# name: (serial port, channels, pace)
MODULES = {"fast": (0, ["0-0"], ["--interval", "0.05"]),
           "slow": (1, ["0-0", "0-1", "1-2"], ["--scan-rate", "5"])}


@pytest.fixture
def lab(work, start_sim, tmp_path):
    """mosquitto with a prefix of its own, and two modules publishing there
    for 8 s, each in a directory of its own."""
    broker = Mosquitto(tmp_path / "mosquitto").start()
    scans = {}
    try:
        for name, (port, channels, pace) in MODULES.items():
            start_sim(*SINE, port=port)
            os.mkdir(name)
            scans[name] = Process(["scan", "--port", str(port), "--channels", ",".join(channels),
                                   "--conversion-rate", "1027", "--seconds", "8", "--broker", broker.url,
                                   "--topic-prefix", "lab7", "--name", name] + pace, cwd=name)
        yield broker, scans
    finally:
        for scan in scans.values():
            scan.end(30, interrupt=scan.process.poll() is None)
        broker.stop()


def picker(page):
    page._focus()
    return Select(page.driver.find_element(By.ID, "module"))


def test_the_page_shows_each_module_on_the_broker_with_its_own_scans_and_no_controls(work, lab, browser):
    _, cwd = work
    broker, scans = lab
    monitor = MonitorProcess(cwd, ["--broker", broker.url, "--topic-prefix", "lab7"])
    try:
        page = Page(browser, monitor.url)
        page.wait(lambda: sorted(o.get_attribute("value") for o in picker(page).options) == ["fast", "slow"], 30,
                  lambda: [o.text for o in picker(page).options])
        shown = {}
        for name, (_, channels, _) in MODULES.items():
            picker(page).select_by_value(name)
            page.wait(lambda: page.script("return monitor.view.module") == name and page.received() >= 5
                      and page.state() == "scanning", 30)
            shown[name] = page.model()
            assert page.text("port") == name
            for control in ("start", "stop", "download", "read-one", "send-digout"):
                assert not page.enabled(control), control
        # The server refuses a control from the page itself, token and all.
        status = page.script("""
            const token = document.querySelector('meta[name="qx40-token"]').content;
            return fetch("/stop", {method: "POST", headers: {"Content-Type": "application/json",
                                   "X-QX40-Token": token}, body: "{}"}).then((r) => r.status);""")
        assert status == 403
        for scan in scans.values():
            assert scan.end(30) == 0, scan.output
    finally:
        assert monitor.stop()[0] == 0
    for name, (_, channels, pace) in MODULES.items():
        model, log = shown[name], qx40link.read_scan_log(os.path.join(name, "ScanLog_0.txt"))
        assert model["columns"] == channels
        assert model["interval"] == pytest.approx(float(log.summary["Applied Interval"]), abs=5e-6)
        index = model["index"]
        assert index == list(range(index[0], index[0] + len(index))), "%s: the page lost scans" % name
        for k, i in enumerate(index):
            assert [v[k] for v in model["values"]] == pytest.approx(log.rows[i], abs=5.1e-8), "%s scan %d" % (name, i)


def test_names_beyond_the_views_bound_are_counted_not_followed(tmp_path, monkeypatch):
    # Anyone who may publish can invent module names: the view follows at
    # most MOST_MODULES of them and counts the messages of the others.
    import time
    import paho.mqtt.client as mqtt
    from qx40link.lab.broker import state_payload
    from qx40link.monitor import broker as view_module

    monkeypatch.setattr(view_module, "MOST_MODULES", 2)
    broker = Mosquitto(tmp_path / "mosquitto").start()
    view = None
    try:
        view = view_module.BrokerView(broker.url, "bound").start()
        client = mqtt.Client()
        client.connect("127.0.0.1", broker.port)
        client.loop_start()
        for name in ("a", "b", "c", "d"):
            client.publish("bound/%s/state" % name, state_payload(name, "scanning", "", "s1"), qos=1).wait_for_publish()
        deadline = time.monotonic() + 20
        while view.unfollowed < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        client.loop_stop()
        client.disconnect()
        assert view.unfollowed == 2
        assert sorted(view.state["modules"]) == ["a", "b"]
    finally:
        if view:
            view.close()
        broker.stop()
