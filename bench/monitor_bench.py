#!/usr/bin/env python3
"""The live monitor at the line's limit: a measurement, not a test.

    bench/monitor_bench.py [--seconds 60] [--baseline-seconds 60] [--memory-every 60] [--work DIR]

Against its own qx40sim (tScan 0 at 9600 baud and 1027 Hz, the fastest
sustained scan, about 305 scans/s, with a scan log), it runs:

1. the baseline: the same scan taken out by a plain Python reader
   (Device.scan, a take-out every 20 ms), for --baseline-seconds, for the
   process CPU a scan costs without the monitor;
2. `python3 -m qx40link monitor --start` with one headless Chromium page for
   the same time, sampling the page's JavaScript heap (after a forced
   garbage collection) every --memory-every seconds.

It prints the scans the module offered, the server took and the page got,
the frames the page drew, the server's CPU beyond the baseline, the page's
heap over the run, and the latency from each record's last byte on the
line (the simulator's transcript, CLOCK_MONOTONIC) to the block's arrival
in the page and to the frame that first drew it (the page's
performance.timeOrigin + now(), wall clock, set beside CLOCK_MONOTONIC by
this process).

Needs the default build (build/driver, build/sim) and the packages of
scripts/install-deps.sh.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "python"))

from monitor_run import PYTHON_DIR, Browser, MonitorProcess  # noqa: E402

SIM = os.path.join(SOURCE, "build", "sim", "qx40sim")
LIBRARY = os.path.join(SOURCE, "build", "driver", "libQX40LINK.so.1")
SETUP = ["--scan-type", "0", "--channels", "0-0", "--conversion-rate", "1027"]
RECORD_BYTES = 3  # tScan 0, 3-byte words: no start or end byte
TICKS = os.sysconf("SC_CLK_TCK")
# The page's timing entries, taken every second through the DevTools
# protocol itself: what WebDriver's execute_script returns stays referenced
# in the page (its heap grew by 0.3 MiB a minute from that alone).
TAKE_TIMING = {"expression": "JSON.stringify(monitor.timing.splice(0))", "returnByValue": True}

BASELINE = textwrap.dedent("""
    import sys, time
    import qx40link
    dev = qx40link.Device()
    with dev.scan(as_numpy=False, scan_type=0, channel=(0, 0), conversion_rate=1027) as scan:
        end = time.monotonic() + float(sys.argv[1])
        cpu = time.process_time()
        while time.monotonic() < end:
            scan.read()
            time.sleep(0.02)
        print(time.process_time() - cpu, scan.taken)
""")


def start_sim(system_dir, transcript):
    link = os.path.join(system_dir, "com1")
    sim = subprocess.Popen([SIM, "--link", link, "--transcript", transcript, "--signal", "0.0=sine:2.0,0.5"],
                           stdout=subprocess.DEVNULL)
    while not os.path.lexists(link):
        time.sleep(0.05)
    return sim


def stop(process):
    process.terminate()
    process.wait(30)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def record_ends(transcript):
    """CLOCK_MONOTONIC seconds at which each record of the scan left the
    line: every third module byte after the echo of the start command."""
    with open(transcript) as f:
        lines = f.read().splitlines()
    origin = float(lines[0].split("CLOCK_MONOTONIC")[1].split()[0])
    started = next(i for i, line in enumerate(lines) if "start scan type 0" in line)
    ends, count, echoed = [], 0, False
    for line in lines[started:]:
        if "end scan" in line:
            break  # what follows is the end command's echo and the drain
        if " D> " not in line:
            continue
        if not echoed:
            echoed = True  # the echo of 139
            continue
        count += 1
        if count % RECORD_BYTES == 0:
            ends.append(origin + float(line.split()[0]) / 1000)
    return ends


def wall_minus_monotonic():
    samples = []
    for _ in range(9):
        a = time.monotonic()
        w = time.time()
        b = time.monotonic()
        samples.append(w - (a + b) / 2)
    return statistics.median(samples)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def baseline(work, seconds):
    system_dir = os.path.join(work, "baseline")
    os.makedirs(system_dir)
    sim = start_sim(system_dir, os.path.join(system_dir, "transcript.txt"))
    env = dict(os.environ, QX40LINK_DIR=system_dir, QX40LINK_LIBRARY=LIBRARY, PYTHONPATH=PYTHON_DIR)
    try:
        out = subprocess.run([sys.executable, "-c", BASELINE, str(seconds)], cwd=system_dir, env=env,
                             capture_output=True, text=True, check=True, timeout=seconds + 60).stdout
    finally:
        stop(sim)
    cpu, taken = out.split()
    return float(cpu), int(taken)


def monitored(work, seconds, memory_every):
    system_dir = os.path.join(work, "monitor")
    os.makedirs(system_dir)
    transcript = os.path.join(system_dir, "transcript.txt")
    sim = start_sim(system_dir, transcript)
    os.environ.update(QX40LINK_DIR=system_dir, QX40LINK_LIBRARY=LIBRARY)
    m = MonitorProcess(system_dir, SETUP + ["--start"])
    browser = Browser(extra=["--enable-precise-memory-info"])
    d = browser.driver
    timing, heap = [], []
    try:
        d.get(m.url)
        m.wait_for(lambda s: s["state"] == "scanning", 60)
        d.execute_cdp_cmd("Performance.enable", {})
        cpu0, t0 = cpu_seconds(m.process.pid), time.monotonic()
        frames0 = d.execute_script("return monitor.view.frames")
        next_sample = t0
        while time.monotonic() - t0 < seconds:
            time.sleep(1.0)
            timing += json.loads(d.execute_cdp_cmd("Runtime.evaluate", TAKE_TIMING)["result"]["value"])
            if time.monotonic() >= next_sample:
                d.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
                metrics = {x["name"]: x["value"] for x in d.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}
                heap.append((time.monotonic() - t0, metrics["JSHeapUsedSize"]))
                next_sample += memory_every
        cpu = cpu_seconds(m.process.pid) - cpu0
        elapsed = time.monotonic() - t0
        frames = d.execute_script("return monitor.view.frames") - frames0
        timing += json.loads(d.execute_cdp_cmd("Runtime.evaluate", TAKE_TIMING)["result"]["value"])
        model = d.execute_script("return {gaps: monitor.model.gaps, received: monitor.model.received, "
                                 "missed: monitor.view.missed, next: monitor.model.next}")
        state = m.state()
    finally:
        browser.quit()
        code, out, err = m.stop()
        stop(sim)
    return dict(cpu=cpu, elapsed=elapsed, frames=frames, timing=timing, heap=heap, model=model, state=state,
                ends=record_ends(transcript), offset=wall_minus_monotonic())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="length of each run (default 60)")
    parser.add_argument("--baseline-seconds", type=float, default=60.0,
                        help="length of the plain reader's run (default 60)")
    parser.add_argument("--memory-every", type=float, default=60.0, help="heap sample period (default 60 s)")
    parser.add_argument("--work", help="keep the transcripts and scan logs here")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="qx40monitor.")

    base_cpu, base_taken = baseline(work, args.baseline_seconds)
    base_share = base_cpu / args.baseline_seconds
    r = monitored(work, args.seconds, args.memory_every)

    ends, offset = r["ends"], r["offset"]
    arrive, draw = [], []
    for entry in r["timing"]:
        for i in range(entry["first"], entry["first"] + entry["count"]):
            if i < len(ends) and entry["drawn"]:
                end_wall = (ends[i] + offset) * 1000
                arrive.append(entry["arrived"] - end_wall)
                draw.append(entry["drawn"] - end_wall)
    model, state = r["model"], r["state"]
    rows = [
        ("records offered by the module", "%d (%.2f/s)" % (len(ends), len(ends) / (ends[-1] - ends[0]))),
        # The page's last scan has the index next - 1: every scan up to it
        # reached the page unless gaps (indices skipped) say otherwise.
        ("scans the page got of the first N the server took", "%d of %d (gaps %d, missed %d)" % (
            model["received"], model["next"], model["gaps"], model["missed"])),
        ("scans dropped by the ring", "%d" % state["dropped"]),
        # The page's scans/s: the module's pace, as the server measures it.
        ("scans/s the page shows at the end", "%.1f" % state["rate"]),
        # A block enters the page's timing once a frame has drawn it.
        ("scans drawn in a frame, of those the page got", "%d of %d" % (
            sum(e["count"] for e in r["timing"]), model["received"])),
        ("frames drawn", "%d (%.1f/s, %.1f scans a frame)" % (
            r["frames"], r["frames"] / r["elapsed"], model["received"] / max(1, r["frames"]))),
        ("server CPU, % of a core", "%.2f" % (100 * r["cpu"] / r["elapsed"])),
        ("baseline reader CPU, % of a core", "%.2f (%d scans)" % (100 * base_share, base_taken)),
        ("server CPU beyond the scan's own", "%.2f" % (100 * (r["cpu"] / r["elapsed"] - base_share))),
        ("latency to the page: median, p99, max (ms)", "%.1f, %.1f, %.1f" % (
            statistics.median(arrive), percentile(arrive, 99), max(arrive))),
        ("latency to the drawn point: median, p99, max (ms)", "%.1f, %.1f, %.1f" % (
            statistics.median(draw), percentile(draw, 99), max(draw))),
        ("page JS heap after GC (MiB), per sample", " ".join("%.0fs:%.2f" % (t, b / 2 ** 20) for t, b in r["heap"])),
    ]
    for name, value in rows:
        print("%-50s %s" % (name, value))
    print("work directory:", work)
    with open(os.path.join(work, "timing.json"), "w") as f:
        json.dump({"timing": r["timing"], "ends": ends, "offset": offset, "heap": r["heap"]}, f)


if __name__ == "__main__":
    main()
