"""Plots of a scan log's columns against time that stay readable with many
columns: distinct colours, the legend outside the data, and above six
columns one panel per main channel. The log is read as a stream and
decimated to the minimum and maximum of each column per pixel column, so
that a log of any size plots in bounded memory and looks as its every
row would."""

import math
import os

# Up to this many columns share one panel.
ONE_PANEL_COLUMNS = 6
# The figure: 10 x 5 inches at 100 dpi.
WIDTH_IN, DPI = 10, 100


def colours(plt, count):
    """`count` distinct colours: matplotlib's ten, then its twenty, then
    evenly spaced hues."""
    if count <= 10:
        return [plt.get_cmap("tab10")(i) for i in range(count)]
    if count <= 20:
        return [plt.get_cmap("tab20")(i) for i in range(count)]
    hues = plt.get_cmap("hsv")
    return [hues(i / count) for i in range(count)]


def panels(columns):
    """[(title, [column indices])]: one panel for up to six columns, else one
    per main channel ("0 - 3" is main channel 0)."""
    if len(columns) <= ONE_PANEL_COLUMNS:
        return [(None, list(range(len(columns))))]
    groups = {}
    for i, name in enumerate(columns):
        groups.setdefault(name.split("-")[0].strip(), []).append(i)
    return [("main channel %s" % main, indices) for main, indices in groups.items()]


class Decimator:
    """The rows of a stream, kept as at most `bins` bins of whole rows with
    each column's minimum and maximum. A bin holds one row until the rows
    outnumber the bins; then neighbouring bins merge, each holding twice
    as many rows, so that between bins / 2 and bins remain."""

    def __init__(self, numpy, columns, bins):
        self._np = numpy
        self._bins = bins + bins % 2
        self._width = 1  # rows per bin
        self.rows = 0
        self._low = numpy.full((self._bins, columns), numpy.inf)
        self._high = numpy.full((self._bins, columns), -numpy.inf)
        self._time = numpy.zeros(self._bins)

    def add(self, times, rows):
        np = self._np
        times, rows = np.asarray(times, dtype=float), np.asarray(rows, dtype=float).reshape(len(rows), -1)
        while len(rows):
            while self.rows >= self._bins * self._width:
                self._merge()
            take = min(len(rows), self._bins * self._width - self.rows)
            index = (self.rows + np.arange(take)) // self._width
            starts = np.flatnonzero(np.r_[True, index[1:] != index[:-1]])
            bins = index[starts]
            self._low[bins] = np.minimum(self._low[bins], np.minimum.reduceat(rows[:take], starts, axis=0))
            self._high[bins] = np.maximum(self._high[bins], np.maximum.reduceat(rows[:take], starts, axis=0))
            fresh = (self.rows + starts) % self._width == 0
            self._time[bins[fresh]] = times[:take][starts[fresh]]
            self.rows += take
            times, rows = times[take:], rows[take:]

    def _merge(self):
        np, half = self._np, self._bins // 2
        low = self._low.reshape(half, 2, -1).min(axis=1)
        high = self._high.reshape(half, 2, -1).max(axis=1)
        self._low[:half], self._low[half:] = low, np.inf
        self._high[:half], self._high[half:] = high, -np.inf
        self._time[:half] = self._time[0::2]
        self._width *= 2

    def series(self):
        """(times, [values of each column]): one point per row while a bin
        holds one row, else the minimum and the maximum of each bin at its
        first row's time."""
        np = self._np
        used = -(-self.rows // self._width)
        if self._width == 1:
            return self._time[:used], [self._low[:used, i] for i in range(self._low.shape[1])]
        times = np.repeat(self._time[:used], 2)
        both = np.stack([self._low[:used], self._high[:used]], axis=1).reshape(2 * used, -1)
        return times, [both[:, i] for i in range(both.shape[1])]


def decimate(numpy, reader, bins):
    """(times, [values of each reading's column]) of a ScanLogReader, the
    full-scale words left out."""
    skip = 2 if reader.full_scale else 0
    decimator = Decimator(numpy, len(reader.columns), bins)
    for times, rows in reader.chunks():
        decimator.add(times, [row[skip:] for row in rows])
    return decimator.series()


def draw(plt, columns, seconds, series, title):
    """The figure of `series` (one sequence of volts per column) against
    `seconds`."""
    layout = panels(columns)
    fig, axes = plt.subplots(len(layout), 1, sharex=True, squeeze=False,
                             figsize=(WIDTH_IN, 5 if len(layout) == 1 else 1.0 + 2.2 * len(layout)))
    palette = colours(plt, len(columns))
    widest = max(len(indices) for _, indices in layout)
    legend_columns = max(1, math.ceil(widest / 16))
    for (name, indices), ax in zip(layout, axes[:, 0]):
        for i in indices:
            ax.plot(seconds, series[i], color=palette[i], linewidth=1.2, label="channel %s" % columns[i])
        ax.set_ylabel("volts")
        if name:
            ax.set_title(name, fontsize="medium", loc="left")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0, fontsize="small",
                  ncol=legend_columns)
    axes[-1, 0].set_xlabel("time / s")
    fig.suptitle(title)
    # Room on the right for the legends outside the data.
    fig.tight_layout(rect=(0, 0, 1.0 - 0.1 * legend_columns - 0.06, 1))
    return fig


def title_of(path, summary, rows):
    title = os.path.basename(path)
    description = summary.get("Experiment Description")
    if description and description != "none":
        title += ": " + description
    return "%s (%d scans, interval %s s)" % (title, rows, summary.get("Applied Interval", "?"))
