"""Plots of a scan log's columns against time that stay readable with many
columns: distinct colours, the legend outside the data, and above six
columns one panel per main channel."""

import math
import os

# Up to this many columns share one panel.
ONE_PANEL_COLUMNS = 6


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


def draw(plt, log, title):
    """The figure of a ScanLog."""
    seconds = log.elapsed()
    layout = panels(log.columns)
    fig, axes = plt.subplots(len(layout), 1, sharex=True, squeeze=False,
                             figsize=(10, 5 if len(layout) == 1 else 1.0 + 2.2 * len(layout)))
    palette = colours(plt, len(log.columns))
    widest = max(len(indices) for _, indices in layout)
    legend_columns = max(1, math.ceil(widest / 16))
    for (name, indices), ax in zip(layout, axes[:, 0]):
        for i in indices:
            ax.plot(seconds, [row[i] for row in log.rows], color=palette[i], linewidth=1.2,
                    label="channel %s" % log.columns[i])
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


def title_of(path, log):
    title = os.path.basename(path)
    description = log.summary.get("Experiment Description")
    if description and description != "none":
        title += ": " + description
    return "%s (%d scans, interval %s s)" % (title, len(log.rows), log.summary.get("Applied Interval", "?"))
