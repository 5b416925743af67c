"""The live monitor's page in a real headless Chromium, against qx40sim.

The monitor runs as `python3 -m qx40link monitor` in a process of its own;
the page is driven as a user drives it (fields, buttons), and what it holds
is read back from its own data model (`monitor.model`).
"""

import http.server
import math
import os
import threading
import time

import pytest
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

import qx40link
from conftest import Simulator
from monitor_run import Browser, MonitorProcess

# A sine and a ramp on main channel 0, a slower sine on main channel 1.
SIGNALS = ["--signal", "0.0=sine:2.0,0.5", "--signal", "0.1=ramp:-4.0,0.2", "--signal", "1.2=sine:1.0,0.2,1.5"]
CHANNELS = "0-0,0-1,1-2"
COLUMNS = ["0-0", "0-1", "1-2"]


@pytest.fixture
def sims(work):
    system_dir, _ = work
    started = []

    def start(*extra):
        started.append(Simulator(str(system_dir), SIGNALS + list(extra)))
        return started[-1]

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def monitor(work):
    _, cwd = work
    started = []

    def start(*args):
        started.append(MonitorProcess(cwd, args))
        return started[-1]

    yield start
    for m in started:
        m.stop()


@pytest.fixture
def downloads(work):
    _, cwd = work
    path = cwd / "downloads"
    path.mkdir()
    return path


@pytest.fixture
def browser(downloads):
    b = Browser(downloads=downloads)
    yield b.driver
    b.quit()


class Page:
    """The monitor's page in one browser window."""

    def __init__(self, driver, url):
        self.driver = driver
        self.window = driver.current_window_handle
        driver.get(url)
        self.wait(lambda: self.state() not in ("connecting", "no connection"), 30)

    def _focus(self):
        if self.driver.current_window_handle != self.window:
            self.driver.switch_to.window(self.window)

    def wait(self, condition, seconds=30, what=None):
        """Waits until condition() holds; `what()` tells the failure what
        the page showed instead."""
        try:
            WebDriverWait(self.driver, seconds, poll_frequency=0.1).until(lambda _: (self._focus(), condition())[1])
        except TimeoutException:
            raise AssertionError("after %g s the page shows %r" % (seconds, what() if what else self.state())) from None

    def text(self, element_id):
        self._focus()
        return self.driver.find_element(By.ID, element_id).text

    def state(self):
        return self.text("state")

    def wait_state(self, state, seconds=30):
        self.wait(lambda: self.state() == state, seconds,
                  lambda: (self.state(), self.text("cause"), self.text("message")))

    def set(self, name, value):
        self._focus()
        field = self.driver.find_element(By.CSS_SELECTOR, ", ".join("#%s [name=%s]" % (form, name) for form in (
            "setup", "one-reading", "digital")))
        field.clear()
        field.send_keys(value)

    def choose(self, name, value):
        """Picks `value` in the setup's list `name`."""
        self._focus()
        Select(self.driver.find_element(By.CSS_SELECTOR, "#setup [name=%s]" % name)).select_by_value(value)

    def click(self, element_id):
        self._focus()
        self.driver.find_element(By.ID, element_id).click()

    def model(self):
        self._focus()
        return self.driver.execute_script("return monitor.model.snapshot()")

    def script(self, text):
        self._focus()
        return self.driver.execute_script(text)

    def enabled(self, element_id):
        self._focus()
        return self.driver.find_element(By.ID, element_id).is_enabled()

    def table(self):
        """The rows of the table of values: column, unit, last, min, max, mean."""
        self._focus()
        return [[td.text for td in row.find_elements(By.TAG_NAME, "td")]
                for row in self.driver.find_elements(By.CSS_SELECTOR, "#last tbody tr")]

    def received(self):
        self._focus()
        return self.driver.execute_script("return monitor.model.received")

    def start_scan(self, scans):
        """Start, then wait until `scans` scans have reached the page."""
        self.click("start")
        self.wait_state("scanning", 40)
        self.wait(lambda: self.received() >= scans, 40)


def assert_holds_the_signal(model):
    """Every scan the page holds is the simulator's signal at the scan's
    own time: the ramp (0.2 V/s) gives the time at which the module took
    the scan; the two sines must have their values at that time. Those
    times must step evenly, by the page's interval, which is the module's."""
    assert model["columns"] == COLUMNS
    index, (sine, ramp, slow) = model["index"], model["values"]
    assert index == list(range(index[0], index[0] + len(index))), "the page lost scans"
    taken_at = [(v + 4.0) / 0.2 for v in ramp]
    n = len(index)
    mean_i, mean_t = sum(index) / n, sum(taken_at) / n
    step = sum((i - mean_i) * (t - mean_t) for i, t in zip(index, taken_at)) / sum((i - mean_i) ** 2 for i in index)
    assert step == pytest.approx(model["interval"], abs=2e-6)
    for i, t in zip(index, taken_at):
        assert t == pytest.approx(mean_t + (i - mean_i) * step, abs=1e-4), "scan %d is out of step" % i
    # The simulator starts each signal's clock as it sets it, one after the
    # other: on a busy machine their clocks may be a millisecond or two
    # apart, which the sines' steepest slopes turn into these tolerances.
    for k, t in enumerate(taken_at):
        assert sine[k] == pytest.approx(2.0 * math.sin(2 * math.pi * 0.5 * t), abs=0.013), "scan %d" % index[k]
        assert slow[k] == pytest.approx(1.5 + math.sin(2 * math.pi * 0.2 * t), abs=0.003), "scan %d" % index[k]


def test_a_scan_started_from_the_page_shows_its_columns_and_the_signal_and_stops_from_the_page(
        sims, monitor, browser):
    sim = sims()
    m = monitor()
    page = Page(browser, m.url)
    page.set("channels", CHANNELS)
    page.set("conversion_rate", "1027")
    page.start_scan(120)

    charts = [[e.text for e in chart.find_elements(By.CSS_SELECTOR, "h2 span")]
              for chart in browser.find_elements(By.CLASS_NAME, "chart")]
    assert charts == [["main channel 0", "— 0-0", "— 0-1"], ["main channel 1", "— 1-2"]]
    assert [r[:2] for r in page.table()] == [[c, "V"] for c in COLUMNS]
    assert browser.find_element(By.CSS_SELECTOR, "link[rel=icon]").get_attribute("href") == m.url + "favicon.svg"
    model = page.model()
    assert_holds_the_signal(model)
    assert model["gaps"] == 0 and model["missed"] == 0
    screenshot = os.environ.get("QX40_MONITOR_SCREENSHOT")
    if screenshot:
        browser.save_screenshot(screenshot)

    state = m.state()
    assert os.path.basename(state["scan_log"]) == "ScanLog_0.txt"
    assert state["interval"] == pytest.approx(model["interval"])
    assert sim.transcript_lines("start scan type 1", 1) and not sim.transcript_lines("end scan", 0, 0)
    page.click("stop")
    page.wait_state("stopped", 30)
    assert len(sim.transcript_lines("end scan", 1)) == 1
    # What the page held is what the driver logged, row for row.
    model = page.model()
    log = qx40link.read_scan_log("ScanLog_0.txt")
    assert log.columns == ["0 - 0", "0 - 1", "1 - 2"]
    assert int(log.summary["Subcycles averaged"]) >= model["index"][-1] + 1
    for k, i in enumerate(model["index"]):
        assert [v[k] for v in model["values"]] == pytest.approx(log.rows[i], abs=6e-8), "scan %d" % i


def window_figures(page):
    """{column: (min, max, mean)} of the scans in the window the paused
    page shows, from its own model, as the table shows them."""
    model = page.model()
    end, length = page.script("return [monitor.view.pausedAt, monitor.view.window]")
    t0 = max(0.0, end - length)
    # Scans that came after the pause are not drawn.
    inside = [k for k, i in enumerate(model["index"]) if t0 <= i * model["interval"] <= min(t0 + length, end)]
    figures = {}
    for c, name in enumerate(model["columns"]):
        values = [model["values"][c][k] for k in inside]
        total = 0.0
        for v in values:
            total += v  # in the page's order, for the same mean to the last bit
        figures[name] = tuple("%.6f" % x for x in (min(values), max(values), total / len(values)))
    return figures


def downloaded(directory, name, seconds=30):
    path = directory / name
    deadline = time.monotonic() + seconds
    while not path.exists() or list(directory.glob("*.crdownload")):
        assert time.monotonic() < deadline, "no %s after %g s: %s" % (name, seconds, list(directory.iterdir()))
        time.sleep(0.1)
    return path


def test_the_page_s_tools(sims, monitor, browser, downloads):
    # A signal of microvolts, whose labels are long; a constant to read.
    sim = sims("--signal", "2.0=sine:0.00001,0.2,0.000015", "--signal", "3.3=const:1.25")
    m = monitor()
    page = Page(browser, m.url)
    page.set("channels", "2-0,3-3")
    page.set("conversion_rate", "1027")
    page.set("scan_rate", "10")
    page.start_scan(30)
    state = m.state()
    assert state["interval"] == pytest.approx(0.1, abs=1 / 4882.8125)
    # The figure is the module's pace.
    page.wait(lambda: page.text("rate") != "–" and abs(float(page.text("rate")) * state["interval"] - 1) < 0.1, 20,
              lambda: page.text("rate"))

    # Every label of the axes inside its chart.
    for layout in page.script("return monitor.view.charts.map((c) => c.layout)"):
        for x0, x1 in layout["y"] + layout["x"]:
            assert 0 <= x0 < x1 <= layout["width"], layout

    # Paused, the table gives each column's figures over the window drawn.
    page.click("pause")
    page.wait(lambda: page.script("return monitor.view.paused && !monitor.view.dirty"), 10,
              lambda: page.script("return [monitor.view.paused, monitor.view.dirty]"))
    page.wait(lambda: {r[0]: tuple(r[3:]) for r in page.table()} == window_figures(page), 10,
              lambda: (page.table(), window_figures(page)))

    page.click("download")
    path = downloaded(downloads, "qx40-scan-1.csv")
    page.click("pause")
    page.click("stop")
    page.wait_state("stopped", 30)
    log = qx40link.read_scan_log("ScanLog_0.txt")
    block = qx40link.read_csv(str(path))
    assert list(block.labels) == ["2-0", "3-3"]
    rows = [tuple(map(float, row)) for row in block]
    assert 30 <= len(rows) <= len(log.rows)
    for i, row in enumerate(rows):
        assert float(block.times[i]) == pytest.approx(i * state["interval"])
        assert list(row) == pytest.approx(log.rows[i], abs=6e-8), "scan %d" % i

    # A one-shot reading while no scan runs.
    page.set("channel", "3-3")
    page.click("read-one")
    page.wait(lambda: page.text("reading").startswith("3-3: "), 40, lambda: page.text("reading"))
    reading = page.text("reading").split()
    assert float(reading[1]) == pytest.approx(1.25, abs=2e-6) and reading[2] == "V", reading
    assert sim.transcript_lines("read conversion", 1)

    # A refused start leaves no values of the scan before beside it, and
    # the next message replaces it.
    assert float(page.table()[1][2]) == pytest.approx(1.25, abs=2e-6)
    page.set("channels", "0-99")
    page.click("start")
    page.wait(lambda: page.text("message") == "sub-channel must be 0..15, not '99'", 10, lambda: page.text("message"))
    assert all(r[2:] == ["–"] * 4 for r in page.table()), page.table()
    page.click("read-one")
    page.wait(lambda: page.text("message") == "", 10, lambda: page.text("message"))


GOOD_INPUT = {"channels": "0-0", "conversion_rate": "60", "interval": "", "scan_rate": ""}
# (field, value, the page's message)
BAD_INPUT = [
    ("conversion_rate", "abc", "conversion_rate must be a number, not 'abc'"),
    ("channels", "99", "channel code 0x63 of main channel 0: its first sub-channel (6) is above its last (3)"),
    ("channels", "0-99", "sub-channel must be 0..15, not '99'"),
    ("channels", "0-0,0-2", "main channel 0 reads one run of consecutive sub-channels; 0-0,0-2 has gaps"),
    ("interval", "-1", "interval must be above 0 s, not '-1'"),
    ("conversion_rate", "5000", "conversion_rate must be 9.55..1027 Hz, not '5000'"),
    ("channels", "", "channels is empty: give a value, such as 0-0 or 0-0,0-1"),
    ("scan_rate", "-2", "scan_rate must be above 0 scans per second, not '-2'"),
]


def test_bad_control_input_is_refused_with_its_message_and_changes_nothing(sims, monitor, browser):
    sim = sims()
    m = monitor()
    page = Page(browser, m.url)
    for field, value, message in BAD_INPUT:
        for good, text in GOOD_INPUT.items():
            page.set(good, text)
        page.set(field, value)
        page.click("start")
        page.wait(lambda: page.text("message") == message, 10, lambda: page.text("message"))
        assert "error" in browser.find_element(By.ID, "message").get_attribute("class")
    page.set("value", "316")
    page.click("send-digout")
    page.wait(lambda: page.text("digital-message") == "value must be 0..255, not '316'", 10,
              lambda: page.text("digital-message"))
    state = m.state()
    assert (state["state"], state["scan"], state["form_rev"]) == ("stopped", 0, 0)
    # Nothing reached the module: the host never opened the line.
    assert not sim.transcript_lines("host opened the line", 0, 0)
    # Without its server, the page offers no control.
    assert page.enabled("start")
    m.stop()
    page.wait_state("no connection", 30)
    for control in ("start", "stop", "send-digout", "read-one", "download"):
        assert not page.enabled(control), control


def test_a_killed_module_shows_a_fault_and_once_it_is_back_a_new_scan_starts(sims, monitor, browser):
    sim = sims()
    m = monitor("--channels", CHANNELS)
    page = Page(browser, m.url)
    page.start_scan(3)
    # As an unplugged adapter: the module is gone at once, and so is its
    # device (the link it leaves behind leads nowhere).
    sim.process.kill()
    sim.process.wait()
    os.remove(sim.link)
    # Quiet, the scan is a warning at once, not a green "scanning".
    page.wait_state("no scans", 30)
    assert "warning" in browser.find_element(By.ID, "state").get_attribute("class").split()
    assert page.text("cause").startswith("no scans for ")
    page.wait_state("fault", 60)
    assert "the module stopped answering" in page.text("cause")
    assert m.state()["state"] == "fault"

    sims()
    page.click("start")
    page.wait_state("scanning", 40)
    page.wait(lambda: page.model()["scan"] == 2 and page.received() >= 3, 40)
    assert_holds_the_signal(page.model())


def test_two_pages_see_the_same_scans(sims, monitor, browser):
    sims()
    m = monitor("--channels", CHANNELS, "--conversion-rate", "1027")
    first = Page(browser, m.url)
    first.start_scan(30)
    # The second page joins the running scan.
    browser.switch_to.new_window("window")
    second = Page(browser, m.url)
    second.wait(lambda: second.received() >= 100)
    a, b = first.model(), second.model()
    assert a["scan"] == b["scan"] == 1
    assert a["index"][0] == 0 < b["index"][0] and a["gaps"] == b["gaps"] == 0
    common = sorted(set(a["index"]) & set(b["index"]))
    assert len(common) >= 50
    for i in common:
        row_a = [v[a["index"].index(i)] for v in a["values"]]
        row_b = [v[b["index"].index(i)] for v in b["values"]]
        assert row_a == row_b, "scan %d" % i
    assert_holds_the_signal(a)
    assert_holds_the_signal(b)


ATTACK = b"""<!doctype html><title>another site</title><script>
const controls = [["start", {channels: "0-0"}], ["reading", {channel: "0-0"}], ["download", {}],
                  ["digital-out", {value: 5}], ["digital-in", {}]];
Promise.allSettled(controls.map(([path, body]) => fetch("%s" + path, {
    method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"}, body: JSON.stringify(body)})))
  .then(() => { document.title = "sent"; });
</script>"""


def test_a_page_of_another_origin_cannot_start_a_scan(sims, monitor, browser):
    sim = sims()
    m = monitor()
    page = ATTACK % m.url.encode()

    class Attacker(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Attacker)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    try:
        browser.get("http://127.0.0.1:%d/" % site.server_port)
        WebDriverWait(browser, 10).until(lambda d: d.title == "sent")
    finally:
        site.shutdown()
        site.server_close()
    state = m.state()
    assert (state["state"], state["scan"]) == ("stopped", 0)
    assert not sim.transcript_lines("host opened the line", 0, 0)
