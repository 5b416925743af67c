"""The live monitor's server without a browser: who may use its controls,
which files it serves, its fan-out to slow pages, its form checks."""

import http.client
import io
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

import qx40link
from qx40link import blocks
from conftest import PYTHON_DIR, Simulator
from monitor_run import MonitorProcess
from qx40link.monitor.acquisition import Kept, Rate
from qx40link.monitor.controls import parse_setup
from qx40link.monitor.hub import Hub
from qx40link.monitor.server import same_machine


@pytest.fixture
def served(work):
    """(simulator, monitor) in the test's directories."""
    system_dir, cwd = work
    sim = Simulator(str(system_dir), [])
    m = MonitorProcess(cwd)
    yield sim, m
    m.stop()
    sim.stop()


@pytest.fixture
def monitor(work):
    """monitor(args, **options) -> MonitorProcess in the test's directory,
    stopped at the test's end whatever happened."""
    _, cwd = work
    started = []

    def start(args=(), **kwargs):
        started.append(MonitorProcess(cwd, args, **kwargs))
        return started[-1]

    yield start
    for m in started:
        if m.process.poll() is None:
            m.process.send_signal(signal.SIGCONT)
        m.stop()


def request(m, method, path, headers=None, body=None, timeout=10, source=None):
    """(status, headers, body) of one request to the monitor, from the
    address `source` if given."""
    c = http.client.HTTPConnection(m.host, m.port, timeout=timeout, source_address=source and (source, 0))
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


# Each control with a body it takes.
CONTROLS = [("/start", {"channels": "0-0"}), ("/stop", {}), ("/digital-out", {"value": 5}), ("/digital-in", {}),
            ("/reading", {"channel": "0-0"}), ("/download", {})]
# (what differs from a control of the monitor's own page: headers, and the
# body when not the control's own; expected status)
FOREIGN = [
    ({"Origin": "http://evil.example"}, None, 403),
    ({"Origin": "null"}, None, 403),
    ({"Origin": None}, None, 403),
    ({"X-QX40-Token": None}, None, 403),
    ({"X-QX40-Token": "guessed"}, None, 403),
    # Not even ISO-8859-1: the bytes of UTF-8 text.
    ({"X-QX40-Token": "\u0442\u043e\u043a\u0435\u043d".encode()}, None, 403),
    ({"Content-Type": "text/plain"}, None, 415),
    # A site whose name was pointed at this machine (DNS rebinding): its
    # Host and Origin agree, but the host is not one the server is for.
    ({"Host": "evil.example:{port}", "Origin": "http://evil.example:{port}"}, None, 421),
    ({}, b"not json", 400),
    ({}, b"[1, 2]", 400),
    # Deeper than Python's parser goes, within the size allowed.
    ({}, b"[" * 2040 + b"]" * 2040, 400),
    ({}, b'{"value": "%s"}' % (b"1" * 4096), 413),
]


def own_headers(m):
    return {"Host": "127.0.0.1:%d" % m.port, "Origin": "http://127.0.0.1:%d" % m.port,
            "X-QX40-Token": page_token(m), "Content-Type": "application/json"}


@pytest.mark.parametrize("path,body", CONTROLS)
def test_a_control_from_anywhere_but_the_page_itself_is_refused(served, path, body):
    sim, m = served
    own = own_headers(m)
    for change, foreign_body, status in FOREIGN:
        headers = dict(own)
        headers.update({k: v.format(port=m.port) if isinstance(v, str) else v for k, v in change.items()})
        headers = {k: v for k, v in headers.items() if v is not None}
        got, _, answer = request(m, "POST", path, headers, foreign_body or json.dumps(body))
        assert got == status, (change, foreign_body, answer)
        assert "error" in json.loads(answer)
    state = m.state()
    assert (state["state"], state["scan"], state["form_rev"]) == ("stopped", 0, 0)
    assert not sim.transcript_lines("host opened the line", 0, 0)
    code, _, err = m.stop()
    assert code == 0 and "Traceback" not in err, err


def test_the_page_s_own_control_starts_a_scan(served):
    sim, m = served
    got, _, body = request(m, "POST", "/start", own_headers(m), json.dumps({"channels": "0-0"}))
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
    ("/", 200), ("/monitor.js", 200), ("/monitor.css", 200), ("/favicon.ico", 200), ("/favicon.svg", 200),
    ("/index.html", 404),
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


# The options of the form's defaults.
BUILT_IN = {"channels": "0-0", "scan_type": "1", "conversion_rate": "60", "gain": "1", "polarity": "bipolar",
            "filter": "2", "average": "1", "seconds": None}
# (form fields, the options beyond BUILT_IN and the columns they give, or
# the error's text; None: not among them): the scan options check the values; the form gives
# them their names. A field left out has its default; one left empty is
# refused, but for the pace and the run length.
SETUPS = [
    ({"channels": "0-0,0-1,2-3", "interval": "", "seconds": ""}, {"channels": "0-0,0-1,2-3"}, ["0-0", "0-1", "2-3"]),
    ({"channels": "5-14..15", "scan_type": "2", "conversion_rate": " 1027 ", "seconds": "2"},
     {"channels": "5-14..15", "scan_type": "2", "conversion_rate": "1027", "seconds": "2"},
     ["fullscale 1", "fullscale 2", "5-14", "5-15"]),
    ({"channels": "2-3", "scan_type": "0", "polarity": "unipolar"},
     {"channels": None, "channel": "2-3", "scan_type": "0", "polarity": "unipolar"}, ["2-3"]),
    ({}, {}, ["0-0"]),
    ({"scan_rate": "50"}, {"scan_rate": "50"}, ["0-0"]),
    ({"gain": "3"}, None, "gain must be one of 1, 2, 4, 8, 16, 32, 64, 128, not '3'"),
    ({"channels": "0-0", "scan_type": "0", "interval": "0.5", "seconds": "0"}, None,
     "seconds must be at least 0.001 and at most 4294967, not '0'"),
    # Empty, these would leave the driver with the previous scan's.
    ({"channels": " "}, None, "channels is empty: give a value, such as 0-0 or 0-0,0-1"),
    ({"conversion_rate": ""}, None, "conversion_rate is empty: give a value, such as 60"),
    ({"interval": "0.5", "scan_rate": "2"}, None, "give interval or scan_rate, not both"),
]


@pytest.mark.parametrize("form,given,expected", SETUPS)
def test_the_form_becomes_checked_scan_options(form, given, expected):
    if given is None:
        with pytest.raises(ValueError) as raised:
            parse_setup(form)
        assert str(raised.value) == expected
    else:
        setup = parse_setup(form)
        options = {k: v for k, v in dict(BUILT_IN, **given).items() if k not in given or given[k] is not None}
        assert (setup["options"], setup["columns"]) == (options, expected)


# (arguments, what standard error ends with): refused before anything is
# served, with exit status 2 and no traceback.
EVERYWHERE = ("serves on every interface of this machine, and every machine that reaches it could use the "
              "controls: give --allow-remote to mean that, or one address (default 127.0.0.1)")
BROKER_ONLY = "--broker watches the modules on a broker: --start, --config and the scan setup are for a local scan"
BAD_COMMANDS = [
    (["--channels", "0-99"], "qx40link monitor: sub-channel must be 0..15, not '99'"),
    (["--channels", ""], "qx40link monitor: channels is empty: give a value, such as 0-0 or 0-0,0-1"),
    (["--http-port", "70000"], "error: argument --http-port: the web server's TCP port is 0..65535 (0 picks a "
                               "free one), not '70000'"),
    # The serial port, as for scan: an old --port 8040 is told where the
    # web server's port went.
    (["--port", "8040"], "error: argument --port/--serial-port: the module's serial port is 0..255, zero-based as "
                         "for scan (0 is COM1), not '8040'; the web server's TCP port is --http-port"),
    (["--host", ""], "qx40link monitor: --host '' " + EVERYWHERE),
    (["--host", "0.0.0.0"], "qx40link monitor: --host '0.0.0.0' " + EVERYWHERE),
    (["--host", "0"], "qx40link monitor: --host '0' " + EVERYWHERE),
    (["--host", "::"], "qx40link monitor: --host '::' " + EVERYWHERE),
    # A broker's modules are watched, never set up or started from here.
    (["--broker", "mqtt://127.0.0.1", "--start"], "qx40link monitor: " + BROKER_ONLY),
    (["--broker", "mqtt://127.0.0.1", "--channels", "0-1"], "qx40link monitor: " + BROKER_ONLY),
    (["--broker", "mqtt://lab:secret@127.0.0.1"], "qx40link monitor: the broker's password does not go on the "
     "command line or in the URL: put it in a file (--password-file) or in QX40_BROKER_PASSWORD"),
]


@pytest.mark.parametrize("args,message", BAD_COMMANDS)
def test_a_bad_command_line_is_refused_before_serving(work, args, message):
    run = subprocess.run([sys.executable, "-m", "qx40link", "monitor", "--http-port", "0"] + args,
                         env={"PYTHONPATH": PYTHON_DIR, "PATH": "/usr/bin:/bin"}, capture_output=True, text=True,
                         timeout=60)
    assert (run.returncode, run.stdout) == (2, ""), run.stderr
    assert run.stderr.endswith(message + "\n") and "Traceback" not in run.stderr, run.stderr


def test_every_interface_when_allowed_prints_an_address_that_opens(monitor):
    m = monitor(["--host", "0.0.0.0", "--allow-remote"])
    assert m.url == "http://127.0.0.1:%d/" % m.port
    assert m.state()["state"] == "stopped"
    assert page_token(m)
    code, out, err = m.stop()
    assert code == 0, err
    assert "monitor: every machine that reaches this port may use the controls (--allow-remote)" in out


# (peer address, the address it reached, from this machine)
PEERS = [
    ("127.0.0.1", "127.0.0.1", True), ("127.0.0.9", "192.0.2.2", True), ("::1", "::1", True),
    ("::ffff:127.0.0.1", "::", True), ("192.0.2.2", "192.0.2.2", True), ("fe80::2%eth0", "fe80::2%eth0", True),
    ("192.0.2.7", "192.0.2.2", False), ("::ffff:192.0.2.7", "::ffff:192.0.2.2", False), ("fd00::7", "fd00::2", False),
]


@pytest.mark.parametrize("peer,own,local", PEERS)
def test_the_token_is_for_pages_of_this_machine(peer, own, local):
    assert same_machine(peer, own) is local


def other_address():
    """An IPv4 address of this machine beyond loopback: a connection from it
    to 127.0.0.1 is seen as one from another machine. None without one."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.connect(("198.51.100.1", 9))  # sends nothing: picks the route's address
        except OSError:
            return None
        address = probe.getsockname()[0]
    return None if address.startswith("127.") else address


@pytest.mark.parametrize("allow_remote", [False, True])
def test_a_page_of_another_machine_watches_without_the_controls(monitor, allow_remote):
    source = other_address()
    if source is None:
        pytest.skip("this machine has no address beyond loopback")
    m = monitor(["--allow-remote"] if allow_remote else [])
    token = page_token(m)
    got, _, page = request(m, "GET", "/", source=source)
    assert got == 200
    assert (b'content="%s"' % token.encode() in page) == allow_remote
    assert (b'name="qx40-token" content=""' in page) != allow_remote
    assert request(m, "GET", "/state", source=source)[0] == 200
    # The token does not help a machine the monitor does not allow.
    got, _, body = request(m, "POST", "/stop", own_headers(m), b"{}", source=source)
    if allow_remote:
        assert got == 200, body
    else:
        assert (got, json.loads(body)["error"]) == (
            403, "controls are taken from this machine only (the monitor runs without --allow-remote)")


# (path, what the browser says of the request, status): another site gets
# nothing, save the page opened as a page, which it cannot read.
FETCHES = [
    ("/", ("cross-site", "no-cors", "script"), 403),
    ("/", ("same-site", "cors", "empty"), 403),
    ("/", ("cross-site", "navigate", "iframe"), 403),
    ("/state", ("cross-site", "cors", "empty"), 403),
    ("/events", ("same-site", "cors", "empty"), 403),
    ("/", ("cross-site", "navigate", "document"), 200),
    ("/", ("none", "navigate", "document"), 200),
    ("/", ("same-origin", "cors", "empty"), 200),
]


def test_another_site_never_gets_the_token(served):
    _, m = served
    token = page_token(m).encode()
    for path, (site, mode, dest), status in FETCHES:
        got, headers, body = request(m, "GET", path, {"Sec-Fetch-Site": site, "Sec-Fetch-Mode": mode,
                                                      "Sec-Fetch-Dest": dest})
        assert got == status, (path, site, mode, dest)
        assert (token in body) == (status == 200), (path, site, mode, dest)
        assert headers["Cross-Origin-Resource-Policy"] == "same-origin"


def until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("after %g s: %s" % (seconds, what()))
        time.sleep(0.05)


def proc(pid, what):
    return len(os.listdir("/proc/%d/%s" % (pid, what)))


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS")) / 1024


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_idle_connections_hold_no_thread_and_are_closed_after_the_read_time_out(monitor):
    m = monitor()
    pid = m.process.pid
    assert request(m, "GET", "/state")[0] == 200
    threads, fds, rss = proc(pid, "task"), proc(pid, "fd"), rss_mib(pid)
    idle = [socket.create_connection((m.host, m.port)) for _ in range(1000)]
    try:
        until(lambda: proc(pid, "fd") >= fds + 1000, 30, lambda: "%d descriptors open" % proc(pid, "fd"))
        assert proc(pid, "task") == threads
        assert rss_mib(pid) - rss < 20
        assert request(m, "GET", "/state")[0] == 200
        # Sending nothing, a connection is closed after the read time-out.
        idle[0].settimeout(60)
        assert idle[0].recv(100) == b""
    finally:
        for s in idle:
            s.close()
    until(lambda: proc(pid, "fd") <= fds + 1, 30, lambda: "%d descriptors open" % proc(pid, "fd"))
    code, _, err = m.stop()
    assert code == 0 and err == "", err


def test_at_the_file_limit_connections_wait_and_the_server_does_not_spin(monitor):
    m = monitor(open_files=64)
    pid = m.process.pid
    waiting = []
    try:
        for _ in range(150):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((m.host, m.port))
            waiting.append(s)
        until(lambda: "new connections wait" in m.stderr_so_far(), 30, m.stderr_so_far)
        cpu = cpu_s(pid)
        time.sleep(2)
        assert cpu_s(pid) - cpu < 0.5, "the server spins at its file limit"
    finally:
        for s in waiting:
            s.close()
    # Once they are gone, the server answers again.
    assert request(m, "GET", "/state", timeout=30)[0] == 200
    code, _, err = m.stop()
    assert code == 0 and "Traceback" not in err, err


def accept_queue(port):
    """Connections waiting to be accepted by the listener on `port`."""
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":%04X" % port) and fields[3] == "0A":  # listening
                return int(fields[4].split(":")[1], 16)
    raise AssertionError("no listener on port %d" % port)


def test_a_burst_of_connections_waits_in_the_listen_backlog(monitor):
    m = monitor()
    burst = []
    m.process.send_signal(signal.SIGSTOP)  # takes none of them; the fixture lets it go on
    for _ in range(100):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((m.host, m.port))
        burst.append(s)
    until(lambda: accept_queue(m.port) >= 100, 20, lambda: "%d wait" % accept_queue(m.port))
    m.process.send_signal(signal.SIGCONT)
    for s in burst:
        s.close()
    assert request(m, "GET", "/state", timeout=30)[0] == 200


def test_clients_gone_before_their_answer_are_told_in_one_short_line(served):
    _, m = served
    for n in range(300):
        s = socket.create_connection((m.host, m.port))
        path = b"GET / " if n % 2 else b"POST /start "
        s.sendall(path + b"HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nContent-Length: 0\r\n\r\n" % m.port)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # a reset, at once
    assert request(m, "GET", "/state")[0] == 200
    code, _, err = m.stop()
    assert code == 0 and "Traceback" not in err, err
    lines = err.splitlines()
    assert len(lines) <= 3 and all(len(line) < 120 for line in lines), err


def own_control(m, path, body):
    got, headers, answer = request(m, "POST", path, own_headers(m), json.dumps(body))
    return got, headers, answer


def test_a_one_shot_reading_converts_the_input_with_the_form_s_settings(work):
    system_dir, cwd = work
    sim = Simulator(str(system_dir), ["--signal", "1.2=const:1.25"])
    m = MonitorProcess(cwd)
    try:
        # The page sends its form's fields: the gain is the one typed there.
        for fields, volts in (({}, 1.25), ({"gain": "2"}, 2.5)):
            got, _, body = own_control(m, "/reading", dict(fields, channel="1-2"))
            assert got == 200, body
            answer = json.loads(body)
            assert (answer["channel"], answer["unit"]) == ("1-2", "V")
            # 24-bit words over 10 V: a count is 0.6 uV.
            assert answer["value"] == pytest.approx(volts, abs=2e-6)
        assert len(sim.transcript_lines("read conversion", 2)) == 2
        for fields, status, error in [({"channel": "1-99"}, 400, "sub-channel must be 0..15, not '99'"),
                                      ({"channel": "1-2", "gain": ""}, 400,
                                       "gain is empty: give a value, such as 1")]:
            got, _, body = own_control(m, "/reading", fields)
            assert (got, json.loads(body)["error"]) == (status, error)
        # A reading is no start: the form every page shows stays.
        assert m.state()["form_rev"] == 0
        assert own_control(m, "/start", {"channels": "1-2"})[0] == 200
        m.wait_for(lambda s: s["state"] == "scanning", 40)
        got, _, body = own_control(m, "/reading", {"channel": "1-2"})
        assert (got, json.loads(body)["error"]) == (409, "a one-shot reading waits until the scan is stopped")
    finally:
        code, _, err = m.stop()
        sim.stop()
    assert code == 0, err


def csv_scans(text, interval):
    """{scan index: row} of a CSV the download gave."""
    block = qx40link.read_csv(io.StringIO(text))
    assert list(block.labels) == ["0-0", "0-1", "1-2"] and list(block.units) == ["V"] * 3
    index = [round(float(t) / interval) for t in block.times]
    assert index == list(range(index[0], index[0] + len(index))), "scans missing in the CSV"
    return dict(zip(index, (tuple(map(float, row)) for row in block)))


# --keep: the readings the server keeps (None: the default, 2^21).
@pytest.mark.parametrize("keep", [None, 300])
def test_the_scan_downloads_as_csv_from_what_the_server_keeps(work, keep):
    system_dir, cwd = work
    sim = Simulator(str(system_dir), ["--signal", "0.1=ramp:-4.0,0.2"])
    m = MonitorProcess(cwd, ["--channels", "0-0,0-1,1-2", "--conversion-rate", "1027", "--start"]
                       + (["--keep", str(keep)] if keep else []))
    try:
        m.wait_for(lambda s: s["state"] == "scanning" and s["taken"] >= 150, 40)
        got, headers, running = own_control(m, "/download", {"scan": 1})
        assert got == 200 and headers["Content-Disposition"] == 'attachment; filename="qx40-scan-1.csv"'
        assert headers["Content-Type"] == "text/csv; charset=utf-8"
        assert own_control(m, "/stop", {})[0] == 200
        state = m.wait_for(lambda s: s["state"] == "stopped", 30)
        got, _, ended = own_control(m, "/download", {})
        assert got == 200
        got, _, body = own_control(m, "/download", {"scan": 2})
        assert (got, json.loads(body)["error"]) == (
            409, "scan 2 is not kept: the server keeps the newest scan only (scan 1)")
    finally:
        m.stop()
        sim.stop()
    log = qx40link.read_scan_log(str(cwd / "ScanLog_0.txt"))
    for text in (running.decode(), ended.decode()):
        scans = csv_scans(text, state["interval"])
        for i, row in scans.items():
            assert list(row) == pytest.approx(log.rows[i], abs=6e-8), "scan %d" % i
        if keep:
            # 100 scans of three readings at most; the oldest go a piece
            # (an eighth) at a time.
            assert 100 - 100 // 8 <= len(scans) <= 100
    # After the end, the CSV ends with the scan's last scan; without a
    # bound short of it, it holds every scan.
    assert max(scans) == state["taken"] - 1
    if not keep:
        assert len(scans) == state["taken"]


# (readings kept, columns, scans added): the newest scans, whole, at most
# that many readings.
KEPT = [(300, 3, 1000), (300, 3, 60), (7, 3, 50), (1, 2, 5), (4096, 1, 10000)]


@pytest.mark.parametrize("values,columns,scans", KEPT)
def test_the_kept_scans_are_the_newest_within_the_bound(values, columns, scans):
    kept = Kept(values)
    kept.reset(1, ["c%d" % c for c in range(columns)], ["V"] * columns, 0.5)
    labels = ["c%d" % c for c in range(columns)]
    rows = [tuple(float(n * 10 + c) for c in range(columns)) for n in range(scans)]
    for k in range(0, scans, 7):
        piece = rows[k:k + 7]
        kept.add(blocks.make_block(piece, columns, labels, ["V"] * columns,
                                   [n * 0.5 for n in range(k, k + len(piece))], None, 0.5, k))
    copy = kept.snapshot()
    got = [tuple(r) for _, r in copy.rows()]
    most = max(1, values // columns)
    assert 0 < len(got) <= most and len(got) >= min(scans, most - max(1, most // 8))
    assert got == rows[copy.first:] and copy.first + len(got) == scans


def test_the_kept_scans_keep_their_own_times_across_a_gap():
    # Scans 3 and 4 were not stored (a full ring): the download's times
    # jump over them as the blocks' do, instead of closing the gap.

    kept = Kept(values=8)
    kept.reset(1, ["0-0"], ["V"], 0.5)
    kept.add(blocks.make_block([(0.1,), (0.2,), (0.3,)], 1, ["0-0"], ["V"], [0.0, 0.5, 1.0], None, 0.5, 0))
    kept.add(blocks.make_block([(0.6,), (0.7,)], 1, ["0-0"], ["V"], [2.5, 3.0], None, 0.5, 5))
    out = io.StringIO()
    kept.snapshot().to_csv(out)
    times = [float(line.split(",")[0]) for line in out.getvalue().splitlines()[1:]]
    assert times == [0.0, 0.5, 1.0, 2.5, 3.0]


def test_the_scan_rate_is_the_module_s_pace_through_a_catch_up():
    # 305 records a second; the host looks every 20 ms, except for 1.5 s
    # in which the library's thread was held: the records waited on the
    # line and were stored at once when it ran again.
    interval = 1 / 305.17578125
    rate, shown = Rate(interval), []
    for k in range(400):
        now = 0.02 * k
        held = 2.0 <= now < 3.5
        module_records = int(now / interval)
        stored = int(2.0 / interval) if held else module_records
        rate.add(now, stored, stored)
        shown.append(rate.value())
    assert max(shown) <= 1 / interval * (1 + 1e-9)
    assert shown[-1] == pytest.approx(1 / interval)
    # Scans the full ring could not store are not in it; no record is 0.
    lossy = Rate(interval)
    lossy.add(0.0, 0, 0)
    lossy.add(1.0, 300, 240)
    assert lossy.value() == pytest.approx(240 / (300 * interval))
    quiet = Rate(interval)
    for k in range(5):
        quiet.add(float(k), 99, 99)
    assert quiet.value() == 0.0
