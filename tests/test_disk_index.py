"""DiskIndexBuilder and DiskIndex: file round trips, errors, replacement, threads."""

import inspect
import os
import pathlib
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
    with pytest.raises(ValueError, match="^dimension mismatch: expected 2, got 1$"):
        index.search([1], 0)
    with pytest.raises(ValueError, match="^query must contain only finite values$"):
        index.search([1, float("-inf")], 0)
    with pytest.raises(ValueError, match="^k must be > 0$"):
        index.search([1, 1], 0)
    with pytest.raises(TypeError):
        5 in index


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


def test_failed_saves_leave_the_destination_unchanged(tmp_path):
    builder = DiskIndexBuilder(2)
    builder.add(1, [1, 2])
    with pytest.raises(FileNotFoundError, match="^create: "):
        builder.save(tmp_path / "absent" / "index")
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "inside").write_bytes(b"kept")
    with pytest.raises(OSError, match="^rename: ") as caught:
        builder.save(tmp_path / "folder")
    assert type(caught.value) is OSError
    assert sorted(os.listdir(tmp_path)) == ["folder"]
    assert (tmp_path / "folder" / "inside").read_bytes() == b"kept"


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


def test_signatures_and_documentation():
    assert str(inspect.signature(DiskIndex.open)) == "(path)"
    assert str(inspect.signature(DiskIndex.search)) == "(self, /, query, k, *, filter=None)"
    assert str(inspect.signature(DiskIndex.search_batch)) == "(self, /, queries, k, *, threads=None, filter=None)"
    assert str(inspect.signature(DiskIndexBuilder)) == "(dim, metric=Ellipsis)"
    assert str(inspect.signature(DiskIndexBuilder.save)) == "(self, /, path)"
    assert DiskIndex.__doc__ == "Exact search over a memory-mapped file. Read-only; build one with\n`DiskIndexBuilder`."
    assert DiskIndex.open.__doc__.startswith("Maps the store at `path`.")
    assert DiskIndex.metric.__doc__.startswith("The metric this index was built with.\n\n")
    assert DiskIndexBuilder.save.__doc__ == (
        "Writes the store to `path`, atomically: built beside the destination\n"
        "and renamed in after an fsync. `path` may be a `str` or any\n"
        "`os.PathLike` \u2014 `pathlib.Path` included."
    )
    assert DiskIndex.get_vector.__doc__ == "The same operation as `get`, under the spelling `ApproxIndex` uses."


def test_threads_share_an_index_and_a_builder(tmp_path):
    rng = np.random.default_rng(1)
    rows = rng.standard_normal((2000, 32)).astype(np.float32)
    builder = DiskIndexBuilder(32, Metric.DOT)
    errors = []

    def add_range(start):
        try:
            for i in range(start, start + 500):
                builder.add(i, rows[i])
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    def save_repeatedly():
        try:
            for n in range(10):
                builder.save(tmp_path / f"snapshot{n}")
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    workers = [threading.Thread(target=add_range, args=(s,)) for s in (0, 500, 1000, 1500)]
    workers.append(threading.Thread(target=save_repeatedly))
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors and len(builder) == 2000
    for n in range(10):  # every snapshot is a complete file of some prefix of the adds
        DiskIndex.open(tmp_path / f"snapshot{n}")

    builder.save(pathlib.Path(tmp_path) / "index")
    index = DiskIndex.open(tmp_path / "index")
    expected = [index.search(rows[q], 10) for q in range(8)]
    answers = [None] * 8

    def search(q):
        for _ in range(20):
            answers[q] = index.search(rows[q], 10)

    threads = [threading.Thread(target=search, args=(q,)) for q in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == expected
