#!/usr/bin/env python3
"""A second scan's start time: a measurement, not a test.

    bench/start_bench.py [--repeats 5] [--work DIR]

Against its own qx40sim (the build's, at the default 9600 baud), one
process runs each case's first scan and then starts further scans, each
taken as `Device.scan` is used: from the call of `Device.scan(...)` for the
next scan to the first block with a scan in it (`read(min_scans=1)`, the
default take-out poll of 50 ms). Cases:

- scan types 1 and 2 with the setup of the scan before (the shortest
  interval, and a chosen 0.5 s), against "one interval plus 0.2 s";
- scan type 1 with changed channels (two and three inputs in turn),
  against "one sign-on": the time of `Device.sign_on()` (EX_InitDev) with
  that setup, measured in the same process beside it.

Each case prints the median and the largest of its repeats, the target and
how many sign-ons the simulator saw per scan. Needs the default build
(build/driver, build/sim).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "python"))
sys.path.insert(0, os.path.join(SOURCE, "python"))
SIM = os.path.join(SOURCE, "build", "sim", "qx40sim")
os.environ.setdefault("QX40LINK_LIBRARY", os.path.join(SOURCE, "build", "driver", "libQX40LINK.so.1"))
os.environ.setdefault("QX40SIM", SIM)

import qx40link  # noqa: E402
from conftest import Simulator  # noqa: E402

TWO = "0-0,0-1"
THREE = "0-0,0-1,1-2"
# (name, the options of each scan in turn, target: "interval" or "sign-on")
CASES = [
    ("scan type 1, same setup, shortest interval", [dict(scan_type=1, channels=TWO)], "interval"),
    ("scan type 1, same setup, interval 0.5 s", [dict(scan_type=1, channels=TWO, interval=0.5)], "interval"),
    ("scan type 2, same setup, shortest interval", [dict(scan_type=2, channels=TWO)], "interval"),
    ("scan type 2, same setup, interval 0.5 s", [dict(scan_type=2, channels=TWO, interval=0.5)], "interval"),
    ("scan type 1, changed channels", [dict(scan_type=1, channels=THREE), dict(scan_type=1, channels=TWO)],
     "sign-on"),
]


def first_block(device, options):
    """(seconds from the call of Device.scan to the first block with a scan,
    the scan's interval)."""
    t0 = time.monotonic()
    with device.scan(log_file=False, as_numpy=False, **options) as scan:
        block = scan.read(min_scans=1)
        took = time.monotonic() - t0
        assert len(block) >= 1
    return took, scan.interval


def sign_on_seconds(device, options):
    """One EX_InitDev with this setup, as the first scan's sign-on costs."""
    qx40link.options.apply_options(device, options)
    t0 = time.monotonic()
    device.sign_on()
    return time.monotonic() - t0


def run_case(sim, device, name, setups, target, repeats):
    device.use_shortest_interval()
    first_block(device, setups[-1])  # the setup's own first scan
    sign_on = statistics.median(sign_on_seconds(device, setups[-1]) for _ in range(3)) if target == "sign-on" \
        else None
    times, intervals, sign_ons = [], [], []
    for k in range(repeats):
        options = setups[k % len(setups)]
        if "interval" not in options:
            device.use_shortest_interval()
        before = len(sim.setup_blocks())
        took, interval = first_block(device, options)
        times.append(took)
        intervals.append(interval)
        sign_ons.append(len(sim.setup_blocks()) - before)
    limit = max(intervals) + 0.2 if target == "interval" else sign_on
    return {"name": name, "median": statistics.median(times), "max": max(times), "limit": limit,
            "target": ("one interval (%.4f s) + 0.2 s" % max(intervals)) if target == "interval"
            else "one sign-on (%.2f s)" % sign_on,
            "sign_ons": "%g" % statistics.mean(sign_ons)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--work", help="keep the simulator's transcript in DIR")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="qx40start.")
    os.makedirs(work, exist_ok=True)
    # One library per process: one module for every case.
    os.environ["QX40LINK_DIR"] = work
    os.chdir(work)
    sim = Simulator(work, [])
    device = qx40link.Device()
    print("| case | median | largest | target | within | sign-ons per scan |")
    print("| --- | ---: | ---: | --- | --- | ---: |")
    try:
        for name, setups, target in CASES:
            r = run_case(sim, device, name, setups, target, args.repeats)
            print("| %s | %.3f s | %.3f s | %s | %s | %s |" % (r["name"], r["median"], r["max"], r["target"],
                                                            "yes" if r["max"] <= r["limit"] else "no",
                                                            r["sign_ons"]))
            sys.stdout.flush()
    finally:
        if device.scanning:
            device.library.EX_EndScan()
        sim.stop()
    print("(on %d cores; %s)" % (os.cpu_count() or 0, subprocess.run(["uname", "-sr"], capture_output=True,
                                                                     text=True).stdout.strip()))


if __name__ == "__main__":
    main()
