#!/usr/bin/env python3
"""One module published and recorded through a real mosquitto: a
measurement, not a test.

    bench/lab_bench.py [--seconds 60] [--points 1|48] [--memory-every 60] [--work DIR]

Against its own qx40sim and mosquitto (tests/python/broker_run.py), it runs
`python3 -m qx40link scan --forever --broker ...` (the publisher, with its
scan log), `python3 -m qx40link record` (the recorder, writing HDF5) and a
subscriber of its own in this process. With --points 1 the scan is tScan 0
at 9600 baud and 1027 Hz, the line's limit (about 305 scans/s); with 48,
three main channels of 16 inputs each at their shortest interval.

It prints the scans offered, published and recorded, the CPU of the
publisher (the whole scan process: the driver's thread, the take-out, the
publishing), the broker and the recorder over the run, their resident
memory every --memory-every seconds, the JSON payload's bytes per scan and
its encoding and decoding cost, the HDF5 bytes per scan, and (tScan 0) the
latency from each record's last byte on the line (the simulator's
transcript, CLOCK_MONOTONIC) to its arrival at the subscriber.
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "python"))
sys.path.insert(0, os.path.join(SOURCE, "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from broker_run import Mosquitto  # noqa: E402
from monitor_bench import LIBRARY, PYTHON_DIR, SIM, cpu_seconds, percentile, record_ends  # noqa: E402

SETUPS = {1: ["--channel", "0-0", "--conversion-rate", "1027"],
          48: ["--channels", "0-0..15,1-0..15,2-0..15", "--conversion-rate", "1027"]}


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024


class Subscriber:
    """The bench's own subscriber: each data message's arrival
    (CLOCK_MONOTONIC), first index, scans and payload size."""

    def __init__(self, port):
        import paho.mqtt.client as mqtt
        self.arrivals = []
        self.decode_s = 0.0
        self._client = mqtt.Client(protocol=mqtt.MQTTv311)
        self._client.on_connect = lambda c, u, f, rc: c.subscribe("qx40/bench/data", 1)
        self._client.on_message = self._message
        self._client.connect("127.0.0.1", port)
        self._client.loop_start()

    def _message(self, client, userdata, message):
        now = time.monotonic()
        t = time.perf_counter()
        block = json.loads(message.payload)
        self.decode_s += time.perf_counter() - t
        self.arrivals.append((now, block["first"], len(block["values"]), len(message.payload)))

    def stop(self):
        self._client.loop_stop()
        self._client.disconnect()


def start(args, cwd, env):
    return subprocess.Popen([sys.executable, "-u", "-m", "qx40link"] + args, cwd=cwd, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)


def wait_for_line(process, pattern, lines):
    for line in process.stdout:
        lines.append(line.rstrip("\n"))
        if re.search(pattern, line):
            return line
    raise RuntimeError("no line like %r:\n%s" % (pattern, "\n".join(lines)))


def encoding_cost(points, scans, repeat=2000):
    """Seconds to encode one block of `scans` scans of `points` values."""
    from qx40link.lab.broker import block_payload
    from qx40link.lab.status import COUNTERS
    description = {"name": "bench", "scan": "x", "interval": 0.0032768, "labels": ["0-0"] * points,
                   "units": ["V"] * points, "scale": [1.0] * points, "offset": [0.0] * points, "start": time.time(),
                   "setup": {"gain": "1"}, "options": {}}
    rows = [[1.2345678901234 + i * 1e-3] * points for i in range(scans)]
    counters = {name: 1000 for name in COUNTERS}
    t = time.perf_counter()
    for _ in range(repeat):
        block_payload(description, 1000, rows, counters, 0)
    return (time.perf_counter() - t) / repeat


def run(work, seconds, points, memory_every):
    system_dir = os.path.join(work, "system")
    os.makedirs(system_dir)
    transcript = os.path.join(system_dir, "transcript.txt")
    sim = subprocess.Popen([SIM, "--link", os.path.join(system_dir, "com1"), "--transcript", transcript,
                            "--signal", "0.0=sine:2.0,0.5"], stdout=subprocess.DEVNULL)
    broker = Mosquitto(os.path.join(work, "mosquitto")).start()
    env = dict(os.environ, QX40LINK_DIR=system_dir, QX40LINK_LIBRARY=LIBRARY, PYTHONPATH=PYTHON_DIR)
    recorder = start(["record", "--broker", broker.url, "--dir", "recorded"], work, env)
    lines = []
    wait_for_line(recorder, "^recording ", lines)
    subscriber = Subscriber(broker.port)
    publisher = start(["scan", "--forever", "--broker", broker.url, "--name", "bench"] + SETUPS[points], work, env)
    memory = []
    try:
        wait_for_line(publisher, "^scanning ", lines)
        threading.Thread(target=lambda: [lines.append(l.rstrip("\n")) for l in publisher.stdout], daemon=True).start()
        pids = {"publisher": publisher.pid, "broker": broker.process.pid, "recorder": recorder.pid}
        cpu0 = {k: cpu_seconds(p) for k, p in pids.items()}
        t0 = time.monotonic()
        while time.monotonic() - t0 < seconds:
            memory.append((time.monotonic() - t0, {k: rss_mib(p) for k, p in pids.items()}))
            time.sleep(min(memory_every, max(0.0, seconds - (time.monotonic() - t0))))
        elapsed = time.monotonic() - t0
        cpu = {k: (cpu_seconds(p) - cpu0[k]) / elapsed for k, p in pids.items()}
        memory.append((elapsed, {k: rss_mib(p) for k, p in pids.items()}))
        publisher.send_signal(signal.SIGTERM)  # as Ctrl-C; SIGINT is ignored in a shell's background
        publisher.wait(60)
        recorded_line = wait_for_line(recorder, r"^bench: \d+ scans in ", lines)
        recorder.send_signal(signal.SIGTERM)
        recorder.wait(60)
    finally:
        for p in (publisher, recorder):
            if p.poll() is None:
                p.kill()
        subscriber.stop()
        broker.stop()
        sim.terminate()
        sim.wait(30)
    taken = int(re.search(r"^(?:stopped: )?(\d+) scans taken$", "\n".join(lines), re.M).group(1))
    recorded = int(re.search(r"^bench: (\d+) scans in (\S+)", recorded_line).group(1))
    path = os.path.join(work, re.search(r" scans in (\S+) \(", recorded_line).group(1))
    got = sum(n for _, _, n, _ in subscriber.arrivals)
    payload = sum(b for *_, b in subscriber.arrivals)
    per_block = statistics.median(n for _, _, n, _ in subscriber.arrivals)
    encode = encoding_cost(points, int(per_block))
    dropped = re.search(r"^broker: .*; (\d+) scans dropped while it was away", "\n".join(lines), re.M)
    print("scans: taken %d, at the subscriber %d, recorded %d; lost %d (dropped by the publisher: %s)"
          % (taken, got, recorded, taken - recorded, dropped.group(1) if dropped else "no line"))
    print("blocks: %d, median %g scans a block" % (len(subscriber.arrivals), per_block))
    print("CPU over %.0f s, of one core: publisher %.2f%%, broker %.2f%%, recorder %.2f%%"
          % (elapsed, 100 * cpu["publisher"], 100 * cpu["broker"], 100 * cpu["recorder"]))
    blocks_per_s = len(subscriber.arrivals) / elapsed
    print("JSON: %.1f bytes a scan; encoding %.1f us a block (%.3f%% of a core at %.1f blocks/s), decoding %.1f us "
          "a block" % (payload / got, encode * 1e6, 100 * encode * blocks_per_s, blocks_per_s,
                       subscriber.decode_s / len(subscriber.arrivals) * 1e6))
    from qx40link.lab.hdf5 import read_hdf5
    counted = read_hdf5(path).status
    print("driver's counters in the file: received %d, stored %d, not stored %d, taken %d"
          % (counted["received"], counted["stored"], counted["dropped"], counted["taken"]))
    print("HDF5: %.2f bytes a scan (%d bytes, %d scans)" % (os.path.getsize(path) / recorded, os.path.getsize(path),
                                                           recorded))
    print("resident MiB (publisher, broker, recorder) by minute:")
    for t, m in memory:
        print("  %6.0f s  %.1f  %.1f  %.1f" % (t, m["publisher"], m["broker"], m["recorder"]))
    if points == 1:
        ends = record_ends(transcript)
        latency = [(t - ends[first + i]) * 1000 for t, first, n, _ in subscriber.arrivals for i in range(n)
                   if first + i < len(ends)]
        print("record -> subscriber, ms: median %.1f, p99 %.1f, max %.1f (%d scans)"
              % (statistics.median(latency), percentile(latency, 99), max(latency), len(latency)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--points", type=int, choices=sorted(SETUPS), default=1)
    parser.add_argument("--memory-every", type=float, default=60)
    parser.add_argument("--work", help="keep the transcript, the scan log and the files here")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="qx40-lab-bench-")
    run(os.path.abspath(work), args.seconds, args.points, args.memory_every)


if __name__ == "__main__":
    main()
