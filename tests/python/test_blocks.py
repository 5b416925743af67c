"""Blocks without a device: their slices, joins and files keep times,
first scans, labels and units true to what they hold."""

import pytest

import qx40link
from qx40link import blocks

numpy = pytest.importorskip("numpy")

LABELS = ["0-0", "tank", "1-2"]
UNITS = ["V", "bar", "V (input)"]


def sample(as_numpy=True, first=10, scans=6):
    """Scans first .. first + scans - 1 of a scan at 0.5 s; column c of
    scan i holds 100 i + c."""
    rows = [(100.0 * i, 100.0 * i + 1, 100.0 * i + 2) for i in range(first, first + scans)]
    return blocks.make_block(rows, 3, LABELS, UNITS, blocks.scan_times(first, scans, 0.5), 1.7e9, 0.5, first,
                             numpy if as_numpy else None)


# (index, scans it holds, columns it holds)
SLICES = [
    (slice(2, 5), [12, 13, 14], [0, 1, 2]),
    ((slice(None), 1), [10, 11, 12, 13, 14, 15], [1]),
    ((slice(None), slice(1, 3)), [10, 11, 12, 13, 14, 15], [1, 2]),
    ((slice(1, 4), 2), [11, 12, 13], [2]),
    ((slice(None, None, 2), [2, 0]), [10, 12, 14], [2, 0]),
    (numpy.array([False, True, False, False, True, False]), [11, 14], [0, 1, 2]),
    ([5, 0], [15, 10], [0, 1, 2]),
    (slice(4, 2), [], [0, 1, 2]),
]


@pytest.mark.parametrize("key,scans,columns", SLICES)
def test_a_slice_of_an_array_block_describes_what_it_holds(key, scans, columns):
    part = sample()[key]
    assert isinstance(part, numpy.ndarray)
    assert list(part.times) == [0.5 * i for i in scans]
    assert part.first == (scans[0] if scans else 10)
    assert (part.labels, part.units) == ([LABELS[c] for c in columns], [UNITS[c] for c in columns])
    values = numpy.asarray(part).reshape(len(scans), len(columns))
    assert values.tolist() == [[100.0 * i + c for c in columns] for i in scans]
    assert (part.start, part.interval) == (1.7e9, 0.5)


def test_one_scan_or_a_result_of_another_shape_is_a_plain_array():
    block = sample()
    for plain in (block[3], block.T, block.sum(axis=0), numpy.transpose(block), block[..., 1]):
        assert not hasattr(plain, "labels"), type(plain)
    assert block[3].tolist() == [1300.0, 1301.0, 1302.0] and block[3, 1] == 1301.0
    doubled = block * 2
    assert (doubled.labels, list(doubled.times), doubled.first) == (LABELS, list(block.times), 10)


def test_a_slice_of_a_list_block_keeps_its_times():
    part = sample(as_numpy=False)[1:3]
    assert isinstance(part, blocks.ListBlock)
    assert (part, part.times, part.first) == ([(1100.0, 1101.0, 1102.0), (1200.0, 1201.0, 1202.0)], [5.5, 6.0], 11)


def test_a_slice_plots_against_its_times():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    block = sample()
    for part in (block[2:5], block[:, 1], block[1:4, 1:]):
        fig, ax = plt.subplots()
        lines = ax.plot(part.times, part)
        assert [list(line.get_xdata()) for line in lines] == [list(part.times)] * len(part.labels)
        plt.close(fig)


# (kinds of the blocks, numpy=, kind of the join)
JOINS = [
    ((True, True), None, numpy.ndarray),
    ((True, True), True, numpy.ndarray),
    ((False, False), None, blocks.ListBlock),
    ((False, False), True, numpy.ndarray),
    ((True, True), False, blocks.ListBlock),
    ((True, False), None, numpy.ndarray),
]


@pytest.mark.parametrize("kinds,choice,kind", JOINS)
def test_join_blocks_gives_one_block_of_the_kind_asked_for(kinds, choice, kind):
    whole = sample()
    parts = [sample(kinds[0])[:2], sample(kinds[1])[2:]]
    joined = qx40link.join_blocks(parts, numpy=choice)
    assert isinstance(joined, kind)
    assert [tuple(r) for r in joined] == [tuple(r) for r in whole]
    assert (list(joined.times), joined.first, joined.labels, joined.units) == (list(whole.times), 10, LABELS, UNITS)


def test_csv_and_npz_give_back_array_blocks(tmp_path):
    block = sample()
    block.to_csv(str(tmp_path / "b.csv"))
    with open(str(tmp_path / "b.csv")) as f:
        assert f.readline() == "time [s],0-0 [V],tank [bar],1-2 [V (input)]\n"
    back = qx40link.read_csv(str(tmp_path / "b.csv"))
    assert isinstance(back, numpy.ndarray) and (back == block).all()
    assert (list(back.times), back.labels, back.units) == (list(block.times), LABELS, UNITS)
    assert isinstance(qx40link.read_csv(str(tmp_path / "b.csv"), numpy=False), blocks.ListBlock)
    block[2:4].to_npz(str(tmp_path / "b.npz"))
    loaded = qx40link.load_npz(str(tmp_path / "b.npz"))
    assert (loaded.first, list(loaded.times), loaded.tolist()) == (12, [6.0, 6.5], block[2:4].tolist())


def test_a_ragged_csv_row_names_its_file_and_line(tmp_path):
    path = str(tmp_path / "r.csv")
    with open(path, "w") as f:
        f.write("time [s],0-0 [V],0-1 [V]\n0.0,1.0,2.0\n0.5,1.0\n")
    with pytest.raises(ValueError, match=r"r\.csv line 3: 2 cells where the header has 3"):
        qx40link.read_csv(path)


# (interval, first scan, the times as the CSV writes them)
TIMES = [
    (0.0868352, 14, ["1.2156928", "1.302528"]),
    (0.16671, 20, ["3.3342", "3.50091"]),
    (1.0 / 3, 2, [repr(2.0 / 3), repr(3.0 / 3)]),
]


@pytest.mark.parametrize("interval,first,written", TIMES)
def test_times_are_the_shortest_decimals_of_index_times_interval(interval, first, written):
    assert [repr(t) for t in blocks.scan_times(first, 2, interval)] == written
