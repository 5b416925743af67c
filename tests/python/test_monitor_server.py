"""The live monitor's server without a browser: who may use its controls,
which files it serves, its fan-out to slow pages, its form checks."""

import http.client
import json
import re
import signal
import subprocess
import sys

import pytest

import qx40link
from conftest import PYTHON_DIR, Simulator
from monitor_run import MonitorProcess
from qx40link.monitor.controls import parse_setup
from qx40link.monitor.hub import Hub


@pytest.fixture
def served(work):
    """(simulator, monitor) in the test's directories."""
    system_dir, cwd = work
    sim = Simulator(str(system_dir), [])
    m = MonitorProcess(cwd)
    yield sim, m
    m.stop()
    sim.stop()


def request(m, method, path, headers=None, body=None):
    """(status, headers, body) of one request to the monitor."""
    c = http.client.HTTPConnection("127.0.0.1", m.port, timeout=10)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        c.close()


def page_token(m):
    status, _, body = request(m, "GET", "/")
    assert status == 200
    text = body.decode()
    return text.split('name="qx40-token" content="', 1)[1].split('"', 1)[0]


# (what differs from a control of the monitor's own page, expected status)
FOREIGN = [
    ({"Origin": "http://evil.example"}, 403),
    ({"Origin": "null"}, 403),
    ({"Origin": None}, 403),
    ({"X-QX40-Token": None}, 403),
    ({"X-QX40-Token": "guessed"}, 403),
    ({"Content-Type": "text/plain"}, 415),
    # A site whose name was pointed at this machine (DNS rebinding): its
    # Host and Origin agree, but the host is not one the server is for.
    ({"Host": "evil.example:{port}", "Origin": "http://evil.example:{port}"}, 421),
]


def test_a_control_from_anywhere_but_the_page_itself_cannot_start_a_scan(served):
    sim, m = served
    own = {"Host": "127.0.0.1:%d" % m.port, "Origin": "http://127.0.0.1:%d" % m.port,
           "X-QX40-Token": page_token(m), "Content-Type": "application/json"}
    for change, status in FOREIGN:
        headers = dict(own)
        headers.update({k: v.format(port=m.port) if v else v for k, v in change.items()})
        headers = {k: v for k, v in headers.items() if v is not None}
        got, _, body = request(m, "POST", "/start", headers, json.dumps({"channels": "0-0"}))
        assert got == status, (change, body)
        assert "error" in json.loads(body)
    state = m.state()
    assert (state["state"], state["scan"], state["form_rev"]) == ("stopped", 0, 0)
    assert not sim.transcript_lines("host opened the line", 0, 0)
    # The page's own control, for contrast, does start one.
    got, _, body = request(m, "POST", "/start", own, json.dumps({"channels": "0-0"}))
    assert got == 200, body
    m.wait_for(lambda s: s["state"] == "scanning")


# (qx40sim options, or None for no module; form; the state and the start
# of its cause once the scan is over)
ENDINGS = [
    ([], {"seconds": "1.5", "interval": "0.25"}, "stopped", "the run length of 1.5 s is over"),
    (["--fault", "record-bad-end+3"], {}, "fault", "bad record: a record's start or end byte was wrong"),
    (None, {}, "fault", "EX_InitDev failed: COM1 ("),
]


@pytest.mark.parametrize("sim_args,form,state,cause", ENDINGS)
def test_how_a_scan_ended_is_shown_and_the_server_stays_up(work, sim_args, form, state, cause):
    system_dir, cwd = work
    if sim_args is None:
        (system_dir / "com1").symlink_to(system_dir / "no-module")
    sim = Simulator(str(system_dir), sim_args) if sim_args is not None else None
    m = MonitorProcess(cwd)
    try:
        own = {"Origin": "http://127.0.0.1:%d" % m.port, "X-QX40-Token": page_token(m),
               "Content-Type": "application/json"}
        got, _, body = request(m, "POST", "/start", own, json.dumps(dict(form, channels="0-0,0-1")))
        assert got == 200, body
        m.wait_for(lambda s: s["state"] != "signing on", 40)
        ended = m.wait_for(lambda s: s["state"] in ("stopped", "fault"), 40)
        assert ended["state"] == state and ended["cause"].startswith(cause), ended
        if "interval" in form:
            # The chosen interval, to a period of the module's clock.
            assert ended["interval"] == pytest.approx(float(form["interval"]), abs=1 / 4882.8125)
            log = qx40link.read_scan_log(str(cwd / ended["scan_log"]))
            assert log.interval == pytest.approx(ended["interval"], abs=1e-5)
        assert request(m, "GET", "/state")[0] == 200
    finally:
        code, _, err = m.stop()
        if sim:
            sim.stop()
    assert code == 0, err


def test_ctrl_c_ends_the_scan_with_its_summary_and_gives_the_port_back(work):
    system_dir, cwd = work
    sim = Simulator(str(system_dir), [])
    m = MonitorProcess(cwd, ["--start", "--channels", "0-0,0-1"])
    try:
        m.wait_for(lambda s: s["state"] == "scanning" and s["taken"] > 0, 40)
        m.process.send_signal(signal.SIGINT)
        code, out, err = m.stop()
        assert code == 0, err
        stopped = re.search(r"^stopped: (\d+) scans taken, scan log: (\S+)$", out, re.M)
        assert stopped and stopped.group(2) == str(cwd / "ScanLog_0.txt"), out
        taken = int(stopped.group(1))
        log = qx40link.read_scan_log(str(cwd / "ScanLog_0.txt"))
        assert int(log.summary["Subcycles averaged"]) >= taken > 0
        ended = sim.transcript_lines("end scan", 1)
        closed = sim.transcript_lines("host closed the line", 1)
        lines = open(sim.transcript).read().splitlines()
        assert lines.index(closed[-1]) > lines.index(ended[-1])
    finally:
        sim.stop()


# (path, status)
PATHS = [
    ("/", 200), ("/monitor.js", 200), ("/monitor.css", 200), ("/index.html", 404),
    ("/../../../etc/passwd", 404), ("/%2e%2e/%2e%2e/etc/passwd", 404), ("/monitor.js/../server.py", 404),
    ("/server.py", 404), ("/page/monitor.js", 404), ("//etc/passwd", 404),
]


def test_the_server_serves_its_own_page_files_only(served):
    _, m = served
    for path, status in PATHS:
        got, headers, body = request(m, "GET", path)
        assert got == status, path
        if status == 200:
            assert "default-src 'none'" in headers["Content-Security-Policy"]
            assert headers["X-Frame-Options"] == "DENY"
            assert b"{{token}}" not in body
        else:
            assert b"root:" not in body and b"import" not in body
    got, _, _ = request(m, "GET", "/", {"Host": "evil.example:%d" % m.port})
    assert got == 421


def test_a_page_that_falls_behind_gets_the_newest_blocks_and_a_count_of_the_missed():
    hub = Hub(depth=4)
    slow, quick = hub.subscribe(), hub.subscribe()
    quick_blocks = []
    for n in range(10):
        hub.publish_block('{"first": %d}' % (n * 3), 3)
        hub.publish_state('{"n": %d}' % n)
        _, blocks, missed = quick.take(0)
        quick_blocks += blocks
        assert missed == 0
    state, blocks, missed = slow.take(0)
    assert state == '{"n": 9}'
    assert blocks == ['{"first": %d}' % (n * 3) for n in range(6, 10)]
    assert missed == 6 * 3
    assert len(quick_blocks) == 10
    # A page that joins later starts with the newest state.
    assert hub.subscribe().take(0)[0] == '{"n": 9}'
    hub.unsubscribe(slow)
    hub.close()
    assert quick.closed and not slow.closed


# (form fields, the options and columns they give, or the error's text):
# the scan options check the values; the form gives them their names.
SETUPS = [
    ({"channels": "0-0,0-1,2-3", "interval": "", "seconds": ""},
     {"channels": "0-0,0-1,2-3", "seconds": None}, ["0-0", "0-1", "2-3"]),
    ({"channels": "5-14..15", "scan_type": "2", "conversion_rate": " 1027 ", "seconds": "2"},
     {"channels": "5-14..15", "scan_type": "2", "conversion_rate": "1027", "seconds": "2"},
     ["fullscale 1", "fullscale 2", "5-14", "5-15"]),
    ({"channels": "2-3", "scan_type": "0", "polarity": "unipolar"},
     {"channel": "2-3", "scan_type": "0", "polarity": "unipolar", "seconds": None}, ["2-3"]),
    ({}, {"seconds": None}, ["0-0"]),
    ({"gain": "3"}, None, "gain must be one of 1, 2, 4, 8, 16, 32, 64, 128, not '3'"),
    ({"channels": "0-0", "scan_type": "0", "interval": "0.5", "seconds": "0"}, None,
     "seconds must be at least 0.001 and at most 4294967, not '0'"),
]


@pytest.mark.parametrize("form,given,expected", SETUPS)
def test_the_form_becomes_checked_scan_options(form, given, expected):
    if given is None:
        with pytest.raises(ValueError) as raised:
            parse_setup(form)
        assert str(raised.value) == expected
    else:
        setup = parse_setup(form)
        assert (setup["options"], setup["columns"]) == (given, expected)


def test_a_bad_setup_on_the_command_line_is_refused_before_serving(work):
    run = subprocess.run([sys.executable, "-m", "qx40link", "monitor", "--port", "0", "--channels", "0-99"],
                         env={"PYTHONPATH": PYTHON_DIR, "PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 2
    assert run.stderr == "qx40link monitor: sub-channel must be 0..15, not '99'\n"
