"""Reading the scan log files the driver writes ("ScanLog_<n>.txt").

A scan log is tab-separated text: a header line naming each reading's
column "<main channel> - <sub-channel>", one row per scan (the elapsed time
in seconds with one decimal, then each reading in volts with seven
decimals, then the row comment if one was set), for scan type 2 two
"fullscale:" lines (millivolts) before each row, and after the scan a
summary of six "name: <tab> value" lines.
"""

import re

from . import blocks

_ROW = re.compile(r"^-?\d+\.\d +\t")


class ScanLog:
    """The contents of one scan log.

    columns     ["0 - 0", "0 - 1", ...]
    times       elapsed seconds of each row, as written (0.1 s steps)
    rows        one tuple of volts per row
    comments    the text after the readings of each row ("" for none)
    full_scale  (word 1, word 2) in millivolts per row, scan type 2 only
    summary     {"Applied Interval": "0.16671", "Subcycles averaged": "11", ...};
                empty while the scan is still running
    """

    def __init__(self):
        self.columns = []
        self.times = []
        self.rows = []
        self.comments = []
        self.full_scale = []
        self.summary = {}

    @property
    def interval(self):
        """The applied scan interval from the summary, or None."""
        value = self.summary.get("Applied Interval")
        return float(value) if value else None

    def elapsed(self):
        """Each row's time: the row's index times the applied interval when
        the summary gives one (the time the row was written with, before it
        was rounded to 0.1 s), else the times as written."""
        interval = self.interval
        if interval is None:
            return list(self.times)
        return [i * interval for i in range(len(self.rows))]

    def labels(self):
        """The column labels as blocks give them: "0-0", ..., after
        "fullscale 1" and "fullscale 2" for scan type 2."""
        full_scale = ["fullscale 1", "fullscale 2"] if self.full_scale else []
        return full_scale + [c.replace(" ", "") for c in self.columns]

    def to_block(self, numpy=None):
        """The log's scans as a block (volts at the converter; full-scale
        words, in millivolts in the log, in volts as the memory ring gives
        them), timed by elapsed()."""
        rows = self.rows
        if self.full_scale:
            rows = [tuple(v * 0.001 for v in fs) + row for fs, row in zip(self.full_scale, self.rows)]
        labels = self.labels()
        started = self.summary.get("Started")
        return blocks.make_block(rows, len(labels), labels, [blocks.CONVERTER_VOLTS] * len(labels),
                                 self.elapsed(), blocks.ctime_to_epoch(started) if started else None,
                                 self.interval, 0, numpy)

    def to_csv(self, file):
        self.to_block().to_csv(file)

    def to_npz(self, file):
        self.to_block().to_npz(file)


def parse_scan_log(text):
    """A ScanLog from a scan log's text."""
    log = ScanLog()
    lines = text.splitlines()
    if not lines or not lines[0].startswith("Time / s"):
        raise ValueError("not a scan log: the first line is not its header")
    log.columns = [c.strip() for c in lines[0].split("\t")[1:] if c.strip()]
    pending_full_scale = []
    for line in lines[1:]:
        if line.startswith("fullscale:"):
            pending_full_scale.append(float(line.split(":", 1)[1]))
        elif _ROW.match(line):
            cells = line.split("\t")
            log.times.append(float(cells[0]))
            log.rows.append(tuple(float(c) for c in cells[1:1 + len(log.columns)]))
            log.comments.append("\t".join(cells[1 + len(log.columns):]))
            if pending_full_scale:
                log.full_scale.append(tuple(pending_full_scale))
                pending_full_scale = []
        elif ":" in line:
            name, value = line.split(":", 1)
            log.summary[name.strip()] = value.strip()
    return log


def read_scan_log(path):
    """A ScanLog from the file at `path`."""
    with open(path, newline=None) as f:
        return parse_scan_log(f.read())
