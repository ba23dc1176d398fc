"""DiskIndexBuilder and DiskIndex: file round trips, errors, replacement, closing."""

import copy
import inspect
import os
import pickle
import threading

import numpy as np
import pytest

from zudarav import DiskIndex, DiskIndexBuilder, FlatIndex, Metric


def build(path, rows, metric=Metric.L2, dim=None):
    """Saves rows {id: vector} to path and returns the builder."""
    builder = DiskIndexBuilder(dim if dim is not None else len(next(iter(rows.values()))), metric=metric)
    for id_, vector in rows.items():
        builder.add(id_, vector)
    builder.save(path)
    return builder


@pytest.mark.parametrize("metric", [Metric.L2, Metric.COSINE, Metric.DOT])
def test_round_trip_keeps_rows_dimension_and_metric(tmp_path, metric):
    path = tmp_path / "index.lrdb"
    build(path, {1: [1.0, 2.0, 3.0], 2**64 - 1: [-0.5, 0.0, 4.25]}, metric=metric)
    index = DiskIndex.open(path)
    assert len(index) == 2 and index.size() == 2 and index.dimension == 3
    assert index.metric is metric
    assert index.get(2**64 - 1) == [-0.5, 0.0, 4.25]
    assert index.get_vector(1) == [1.0, 2.0, 3.0]
    assert index.contains(1) and not index.contains(2)
    with pytest.raises(KeyError, match="vector not found: 7"):
        index.get(7)
    assert os.path.getsize(path) == 32 + 2 * 8 + 2 * 3 * 4


def test_searches_equal_a_flat_index_holding_the_same_rows(tmp_path):
    rng = np.random.default_rng(7)
    rows = rng.standard_normal((600, 12)).astype(np.float32)
    rows[500:] = rows[:100]  # repeated rows: ties are broken by id
    ids = rng.permutation(10**6)[:600]
    queries = rng.standard_normal((5, 12)).astype(np.float32)
    for metric in (Metric.L2, Metric.COSINE, Metric.DOT):
        builder = DiskIndexBuilder(12, metric)
        flat = FlatIndex(12, metric)
        for id_, row in zip(ids, rows):
            builder.add(int(id_), row)
        flat.add_batch(ids, rows)
        builder.save(tmp_path / "index")
        disk = DiskIndex.open(str(tmp_path / "index"))
        for query in list(queries) + [rows[3]]:
            for k in (1, 10, 600, 1000):
                assert disk.search(query, k) == flat.search(query, k)


@pytest.mark.parametrize(
    "id_, vector, message",
    [
        (2, [1.0, 2.0], "dimension mismatch: expected 3, got 2"),
        (2, [1.0, float("nan"), 2.0], "vector must contain only finite values"),
        (1, [4.0, 5.0, 6.0], "duplicate id: 1"),
    ],
)
def test_rejected_add_leaves_the_builder_unchanged(tmp_path, id_, vector, message):
    builder = DiskIndexBuilder(3)
    builder.add(1, [1, 2, 3])
    with pytest.raises(ValueError) as caught:
        builder.add(id_, vector)
    assert str(caught.value) == message
    assert builder.size() == 1 and len(builder) == 1
    builder.save(tmp_path / "one")
    assert len(DiskIndex.open(tmp_path / "one")) == 1


def test_builder_saves_again_after_more_rows(tmp_path):
    builder = build(tmp_path / "first", {1: [1.0, 1.0]})
    builder.add(2, [2.0, 2.0])
    builder.save(tmp_path / "second")
    assert len(DiskIndex.open(tmp_path / "first")) == 1
    second = DiskIndex.open(tmp_path / "second")
    assert len(second) == 2 and second.search([2, 2], 1) == [(2, 0.0)]


def test_replacing_the_file_keeps_an_open_index_on_the_old_contents(tmp_path):
    path = tmp_path / "index"
    builder = build(path, {1: [1.0, 0.0]})
    old = DiskIndex.open(path)
    builder.add(2, [0.0, 1.0])
    builder.save(path)
    assert len(old) == 1 and not old.contains(2) and old.get(1) == [1.0, 0.0]
    assert old.search([0, 1], 5) == [(1, 2.0)]
    assert len(DiskIndex.open(path)) == 2
    assert sorted(os.listdir(tmp_path)) == ["index"]


def test_empty_builder_opens_as_an_empty_index(tmp_path):
    DiskIndexBuilder(4, metric=Metric.COSINE).save(tmp_path / "empty")
    index = DiskIndex.open(tmp_path / "empty")
    assert len(index) == 0 and not index
    assert index.search([1, 2, 3, 4], 3) == []
    assert os.path.getsize(tmp_path / "empty") == 32


def test_search_argument_errors(tmp_path):
    build(tmp_path / "index", {1: [1.0, 2.0]})
    index = DiskIndex.open(tmp_path / "index")
    with pytest.raises(ValueError) as caught:
        index.search("not a vector", -1)
    assert str(caught.value) == "size out of range for an unsigned integer"
    assert caught.value.__notes__ == ["while processing 'k'"]
    with pytest.raises(ValueError) as caught:
        -5 in index  # noqa: B015
    assert str(caught.value) == "id out of range for an unsigned integer"


def test_file_errors_map_to_python_exceptions(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        DiskIndex.open(tmp_path / "absent")
    assert missing.value.errno is None
    assert str(missing.value) == "open: No such file or directory (os error 2)"

    (tmp_path / "short").write_bytes(b"LRDB" + bytes(27))
    with pytest.raises(ValueError, match="^corrupt file: file too small$"):
        DiskIndex.open(tmp_path / "short")

    with pytest.raises(TypeError) as not_a_path:
        DiskIndex.open(b"bytes/path")
    assert not_a_path.value.__notes__ == ["while processing 'path'"]


@pytest.mark.parametrize("kind", ["fifo", "device", "directory"])
def test_open_refuses_what_it_cannot_map_before_reading(tmp_path, kind):
    path = {"fifo": tmp_path / "fifo", "device": "/dev/zero", "directory": tmp_path}[kind]
    if kind == "fifo":
        os.mkfifo(path)  # no writer will ever come
    raised = []
    opener = threading.Thread(
        target=lambda: raised.append(pytest.raises(OSError, DiskIndex.open, path)), daemon=True
    )
    opener.start()
    opener.join(timeout=10)
    assert not opener.is_alive(), "open waited on the file"
    assert type(raised[0].value) is OSError
    assert str(raised[0].value) == "mmap: No such device (os error 19)"


def test_construction_and_classes():
    with pytest.raises(ValueError, match="^dimension must be > 0$"):
        DiskIndexBuilder(0)
    with pytest.raises(ValueError, match="^invalid parameter: dim \\* size_of::<f32>\\(\\) overflows usize$"):
        DiskIndexBuilder(2**62)
    with pytest.raises(TypeError) as caught:
        DiskIndexBuilder(3, metric=None)
    assert caught.value.__notes__ == ["while processing 'metric'"]
    assert DiskIndexBuilder(5).dimension == 5
    with pytest.raises(TypeError):
        DiskIndex()
    for cls in (DiskIndex, DiskIndexBuilder):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_signatures():
    assert str(inspect.signature(DiskIndex.open)) == "(path, *, quantize=None)"
    assert str(inspect.signature(DiskIndex.search)) == "(self, /, query, k, *, filter=None, exclude=None)"
    assert str(inspect.signature(DiskIndex.search_batch)) == "(self, /, queries, k, *, threads=None, filter=None, filters=None, exclude=None)"
    assert str(inspect.signature(DiskIndexBuilder)) == "(dim, metric=Ellipsis)"
    assert str(inspect.signature(DiskIndexBuilder.save)) == "(self, /, path)"


def closing_index(tmp_path, rows=2000, dim=32):
    data = np.random.default_rng(4).standard_normal((rows, dim)).astype(np.float32)
    builder = DiskIndexBuilder(dim)
    builder.add_batch(np.arange(rows, dtype=np.uint64), data)
    builder.save(tmp_path / "index")
    return DiskIndex.open(tmp_path / "index"), data


AFTER_CLOSE = [
    ("search", lambda d: d.search([0.0] * 32, 3)),
    ("search_bad_query", lambda d: d.search([0.0], 3)),
    ("search_filter", lambda d: d.search([0.0] * 32, 3, filter=[1, 2])),
    ("search_batch", lambda d: d.search_batch(np.zeros((2, 32), np.float32), 3)),
    ("search_batch_bad_query", lambda d: d.search_batch([[0.0]], 3)),
    ("search_batch_filter", lambda d: d.search_batch(np.zeros((2, 32), np.float32), 3, filter=[1])),
    ("get", lambda d: d.get(1)),
    ("get_vector", lambda d: d.get_vector(1)),
    ("contains", lambda d: d.contains(1)),
    ("in", lambda d: 1 in d),
    ("ids", lambda d: d.ids()),
    ("size", lambda d: d.size()),
    ("len", len),
    ("bool", bool),
    ("enter", lambda d: d.__enter__()),
    ("pickle", pickle.dumps),
    ("copy", copy.copy),
]


@pytest.mark.parametrize("name, call", AFTER_CLOSE, ids=[name for name, _ in AFTER_CLOSE])
def test_every_call_after_close_raises(tmp_path, name, call):
    index, _ = closing_index(tmp_path)
    index.close()
    index.close()  # a second close does nothing
    with pytest.raises(ValueError) as caught:
        call(index)
    assert str(caught.value) == "index is closed"
    assert index.dimension == 32 and index.metric is Metric.L2


def test_with_closes_on_leaving_the_block(tmp_path):
    index, data = closing_index(tmp_path)
    with index as entered:
        assert entered is index and index.get(3) == data[3].tolist()
    with pytest.raises(ValueError, match="^index is closed$"):
        index.get(3)
    with pytest.raises(KeyError):  # an exception leaving the block goes on
        with DiskIndex.open(tmp_path / "index") as again:
            again.get(10**9)
    with pytest.raises(ValueError, match="^index is closed$"):
        again.search(data[0], 1)


RACING_CLOSE = {
    "search": lambda index, data: index.search(data[7], 5),
    "search_batch": lambda index, data: [
        array.tolist() for array in index.search_batch(data[5:9], 5, threads=2)
    ],
}


@pytest.mark.parametrize("name", RACING_CLOSE)
def test_close_waits_for_running_searches(tmp_path, name):
    index, data = closing_index(tmp_path, rows=20000)
    run = RACING_CLOSE[name]
    expected = run(index, data)
    started = threading.Barrier(5)
    outcomes = [[] for _ in range(4)]

    def search(out):
        started.wait()
        while True:
            try:
                out.append(run(index, data))
            except ValueError as error:
                out.append(str(error))
                return

    threads = [threading.Thread(target=search, args=(out,)) for out in outcomes]
    for t in threads:
        t.start()
    started.wait()
    index.close()
    for t in threads:
        t.join()
    # Every search that ran saw the whole file; every later one was refused.
    for out in outcomes:
        assert out[-1] == "index is closed"
        assert all(answer == expected for answer in out[:-1])


def test_pickling_reopens_the_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    build("relative", {1: [1.0, 2.0], 2: [3.0, 4.0]})
    index = DiskIndex.open("relative")
    load, (path,) = index.__reduce__()
    assert load == DiskIndex.open and path == str(tmp_path / "relative")
    monkeypatch.chdir("/")  # the path was made absolute at open
    for twin in (pickle.loads(pickle.dumps(index)), copy.copy(index), copy.deepcopy(index)):
        assert twin is not index and twin.ids().tolist() == [1, 2]
        assert twin.search([3, 4], 2) == index.search([3, 4], 2)
        twin.close()
    assert index.get(2) == [3.0, 4.0]  # closing a copy leaves the original open
    stream = pickle.dumps(index)
    (tmp_path / "relative").unlink()
    with pytest.raises(FileNotFoundError):
        pickle.loads(stream)


BATCH_CASES = [
    ([1, 2, 1], [[0, 0], [1, 1], [2, 2]]),
    ([3, 9], [[0, 0], [1, 1]]),
    ([1, 2], [[0, 0], [float("nan"), 1]]),
    ([1, 2], [[0, 0], [1, 1], [2, 2]]),
    ([1, 2], [[0, 0], [1]]),
    ([1, -2], [[0, 0], [1, 1]]),
    (np.array([1, -2]), np.zeros((2, 2), dtype=np.float32)),
    (np.zeros((2, 1), dtype=np.uint64), np.zeros((2, 2), dtype=np.float32)),
    ([1, 2], np.zeros((2, 3), dtype=np.float32)),
    ([1, 2], np.zeros(4, dtype=np.float32)),
    ([1, 2], ["ab", "cd"]),
    (5, [[0, 0]]),
    ([1.5], [[0, 0]]),
]


@pytest.mark.parametrize("ids, rows", BATCH_CASES)
def test_builder_batches_are_checked_as_flat_index_batches(ids, rows):
    builder, flat = DiskIndexBuilder(2), FlatIndex(2)
    for target in (builder, flat):
        target.add(9, [5, 5])
    with pytest.raises(Exception) as expected:
        flat.add_batch(ids, rows)
    with pytest.raises(type(expected.value)) as caught:
        builder.add_batch(ids, rows)
    assert str(caught.value) == str(expected.value)
    assert getattr(caught.value, "__notes__", None) == getattr(expected.value, "__notes__", None)
    assert builder.ids().tolist() == [9]


def test_builder_batches_append_in_order(tmp_path):
    rows = np.random.default_rng(2).standard_normal((500, 3))  # float64, narrowed
    builder = DiskIndexBuilder(3, Metric.COSINE)
    builder.add(10**9, [1, 2, 3])
    for start in range(0, 500, 100):
        builder.add_batch(np.arange(start, start + 100, dtype=np.int64), rows[start:start + 100])
    builder.add_batch([], np.zeros((0, 3), dtype=np.float32))
    assert builder.ids().tolist() == [10**9] + list(range(500))
    builder.save(tmp_path / "batched")
    one_by_one = DiskIndexBuilder(3, Metric.COSINE)
    one_by_one.add(10**9, [1, 2, 3])
    for i, row in enumerate(rows):
        one_by_one.add(i, row)
    one_by_one.save(tmp_path / "single")
    assert (tmp_path / "batched").read_bytes() == (tmp_path / "single").read_bytes()
