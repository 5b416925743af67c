#!/usr/bin/env python3
"""Memory and time of `python3 -m qx40link convert` and `plot` on a large
scan log: each command in a process of its own, its peak resident memory
from the kernel's account of the child (wait4) and its wall time.

    bench/log_bench.py [--megabytes 100] [--columns 3] [--python DIR] [--work DIR]

--python names the directory that holds the qx40link package (default:
this tree's python/), so that another version can be measured the same
way. Prints one Markdown table.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

SUMMARY = ("\nMinimal System Interval:\t0.01434\nApplied Interval:        \t0.0143360\n"
           "Subcycles averaged:      \t%d\nStarted:                 \tFri Dec 25 12:00:00 2026\n"
           "Experiment Description:  \tnone\nEnded:                   \tFri Dec 25 13:00:00 2026\n")


def write_log(path, megabytes, columns):
    """A scan log as the driver writes it, of about `megabytes` MB; returns
    its rows."""
    rows, size, chunk = 0, 0, 10000
    with open(path, "w") as f:
        f.write("Time / s   \t" + "".join("0 - %d    \t" % c for c in range(columns)) + "\n")
        while size < megabytes * 1e6:
            text = "".join("%05.1f   \t" % (i * 0.014336 % 100000) +
                           "".join("%.7f\t" % (((i * (c + 3)) % 1000) / 250 - 2) for c in range(columns)) + "\n"
                           for i in range(rows, rows + chunk))
            f.write(text)
            size += len(text)
            rows += chunk
        f.write(SUMMARY % rows)
    return rows


def run(python_dir, args, cwd):
    """(wall seconds, peak resident MiB, exit status) of python3 -m qx40link ARGS."""
    env = dict(os.environ, PYTHONPATH=python_dir, PYTHONDONTWRITEBYTECODE="1")
    start = time.monotonic()
    child = subprocess.Popen([sys.executable, "-m", "qx40link"] + args, cwd=cwd, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    error = child.stderr.read().decode(errors="replace").strip()
    child.stderr.close()
    return seconds, usage.ru_maxrss / 1024, child.returncode, error


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--megabytes", type=float, default=100)
    p.add_argument("--columns", type=int, default=3)
    p.add_argument("--python", default=os.path.join(HERE, "..", "python"))
    p.add_argument("--work", help="directory for the log and the outputs (default: a new one, removed after)")
    args = p.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="qx40logbench.")
    try:
        log = os.path.join(work, "ScanLog_0.txt")
        rows = write_log(log, args.megabytes, args.columns)
        size = os.path.getsize(log) / 1e6
        print("log: %.1f MB, %d rows of %d readings; package %s" % (size, rows, args.columns,
                                                                      os.path.abspath(args.python)))
        print()
        print("| Command | Wall time | Peak resident memory | Result |")
        print("|---|---|---|---|")
        for command in (["convert", log, "--csv"], ["convert", log, "--npz"], ["convert", log, "--csv", "--npz"],
                        ["plot", log]):
            seconds, mib, status, error = run(os.path.abspath(args.python), command, work)
            shown = " ".join(os.path.basename(a) if a == log else a for a in command)
            result = "ok" if status == 0 else "exit %d: %s" % (status, error.splitlines()[-1] if error else "")
            print("| `%s` | %.1f s | %.0f MiB | %s |" % (shown, seconds, mib, result))
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
