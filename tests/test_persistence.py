"""ApproxIndex.save and ApproxIndex.load: round trips, path types, the older
record, and how file errors reach Python."""

import inspect
import math
import os
import pathlib
import struct
import threading

import numpy as np
import pytest

from zudarav import ApproxIndex, Metric


def filled(metric=Metric.L2, n=400, dim=8, capacity=1000, seed=9, prune="nearest"):
    """An index with removals and upserts behind it, and its live rows."""
    rng = np.random.default_rng(seed)
    index = ApproxIndex(dim, metric, capacity=capacity, m=6, ef_construction=40, seed=seed, prune=prune)
    rows = rng.standard_normal((n, dim)).astype(np.float32)
    ids = np.arange(n, dtype=np.uint64) * 3 + 5
    index.add_batch(ids, rows)
    live = dict(zip(ids.tolist(), rows))
    for id_ in ids[::7].tolist():
        index.remove(id_)
        del live[id_]
    for id_ in ids[1::11].tolist():
        live[id_] = rng.standard_normal(dim).astype(np.float32)
        index.upsert(id_, live[id_])
    index.ef_search = 17
    return index, live


PROPERTIES = ("dimension", "metric", "capacity", "m", "ef_construction", "seed", "ef_search", "tombstones", "prune")


# The file does not record the pruning rule: the loader names it, and the
# loaded index then grows exactly as the saved one does.
@pytest.mark.parametrize("prune", ["nearest", "diverse"])
@pytest.mark.parametrize("metric", [Metric.L2, Metric.COSINE, Metric.DOT])
@pytest.mark.parametrize("to_path", [pathlib.Path, str], ids=["pathlib", "str"])
def test_loaded_index_is_the_saved_one(tmp_path, metric, to_path, prune):
    index, live = filled(metric, prune=prune)
    assert index.save(to_path(tmp_path / "graph")) is None
    loaded = ApproxIndex.load(to_path(tmp_path / "graph"), prune=prune)
    assert type(loaded) is ApproxIndex
    for name in PROPERTIES:
        assert getattr(loaded, name) == getattr(index, name), name
    assert loaded.metric is metric
    assert len(loaded) == loaded.size() == len(live)
    for id_, row in live.items():
        assert loaded.get(id_) == index.get(id_) == row.tolist()
    assert not loaded.contains(5)

    queries = np.random.default_rng(1).standard_normal((30, 8)).astype(np.float32)
    for query in queries:
        for k in (1, 10):
            assert loaded.search(query, k) == index.search(query, k)
        assert loaded.search(query, 5, ef_search=300) == index.search(query, 5, ef_search=300)

    # Saving the loaded index writes the same bytes; both grow the same way,
    # since the loaded generator continues where the saved one stood.
    loaded.save(tmp_path / "again")
    assert (tmp_path / "again").read_bytes() == (tmp_path / "graph").read_bytes()
    more = np.random.default_rng(2).standard_normal((50, 8)).astype(np.float32)
    for target in (index, loaded):
        target.add_batch(np.arange(10**6, 10**6 + 50, dtype=np.uint64), more)
    index.save(tmp_path / "grown")
    loaded.save(tmp_path / "grown_loaded")
    assert (tmp_path / "grown").read_bytes() == (tmp_path / "grown_loaded").read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["again", "graph", "grown", "grown_loaded"]


def test_load_prunes_by_plain_distance_unless_told(tmp_path):
    index, _ = filled(prune="diverse")
    index.save(tmp_path / "graph")
    assert ApproxIndex.load(tmp_path / "graph").prune == "nearest"
    assert ApproxIndex.load(tmp_path / "graph", prune="diverse").prune == "diverse"
    with pytest.raises(ValueError) as caught:
        ApproxIndex.load(tmp_path / "graph", prune="other")
    assert str(caught.value) == "prune must be 'nearest' or 'diverse', got 'other'"
    assert caught.value.__notes__ == ["while processing 'prune'"]


def test_capacity_grows_to_the_slot_count(tmp_path):
    index = ApproxIndex(2, capacity=10)
    index.add_batch(list(range(30)), [[float(i), 1.0] for i in range(30)])
    index.save(tmp_path / "graph")
    assert ApproxIndex.load(tmp_path / "graph").capacity == 30
    assert ApproxIndex(2, capacity=50).capacity == 50


def test_empty_index_saves_as_the_bare_header(tmp_path):
    ApproxIndex(3, Metric.COSINE, capacity=100, m=5, ef_construction=20, seed=9).save(tmp_path / "empty")
    data = (tmp_path / "empty").read_bytes()
    assert data == b"LRDB" + struct.pack(
        "<IIIQQQQQQQQiIQ", 2, 1, 1, 3, 0, 100, 5, 20, 50, 9, 2**64 - 1, -1, 1, 0
    )
    loaded = ApproxIndex.load(tmp_path / "empty")
    assert len(loaded) == 0 and loaded.search([1.0, 0.0, 0.0], 3) == []


def older_record(version=2, truncate=None):
    """Three slots of dimension 2 (M 2): ids 10 and 11 live, slot 2 removed."""
    out = b"HNSW" + struct.pack(
        "<IQIQQQQQQdQQ", version, 2, 0, 3 if version == 1 else 10, 2, 2, 4, 4, 50, 1 / math.log(2), 7, 3
    )
    out += b"\x01" + struct.pack("<Qi", 0, 1)
    out += struct.pack("<Q6f", 6, 0, 0, 1, 0, 0, 1)
    out += struct.pack("<Q3Q", 3, 10, 11, 12)
    out += struct.pack("<Q3i", 3, 1, 0, 1)
    out += struct.pack("<Q", 3)
    for layers in ([[1, 2], [2]], [[0, 2]], [[0, 1], [0]]):
        out += struct.pack("<Q", len(layers))
        for layer in layers:
            out += struct.pack(f"<Q{len(layer)}Q", len(layer), *layer)
    out += struct.pack("<Q2Q2Q", 2, 10, 0, 11, 1)
    return out if truncate is None else out[:truncate]


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("version", [1, 2])
def test_loads_the_older_record(tmp_path, version, mmap):
    (tmp_path / "record").write_bytes(older_record(version))
    loaded = ApproxIndex.load(tmp_path / "record", mmap=mmap)
    # Its vectors are not laid out for mapping: they are read into memory.
    assert not loaded.mmap
    assert (len(loaded), loaded.tombstones, loaded.m, loaded.seed) == (2, 1, 2, 7)
    assert loaded.get(11) == [1.0, 0.0] and not loaded.contains(12)
    assert [id_ for id_, _ in loaded.search([0.1, 0.9], 3)] == [10, 11]
    # It is read, never written: saving gives a graph file.
    loaded.save(tmp_path / "graph")
    assert (tmp_path / "graph").read_bytes()[:4] == b"LRDB"


@pytest.mark.parametrize(
    "content, message",
    [
        (b"", "file too small for header"),
        (b"HNSW\x02\x00\x00", "file too small for header"),
        (b"NOPE" + bytes(8), "invalid magic"),
        (b"HNSW" + struct.pack("<I", 3), "unsupported version: 3"),
        (older_record(truncate=18), "deserialize: UnexpectedEnd { additional: 2 }"),
        (b"LRDB" + struct.pack("<II", 1, 1), "unsupported LRDB graph version: 1"),
        (b"LRDB" + struct.pack("<II", 2, 1) + bytes(20), "truncated LRDB graph"),
    ],
)
@pytest.mark.parametrize("mmap", [False, True])
def test_corrupt_files_raise_value_error(tmp_path, content, message, mmap):
    (tmp_path / "file").write_bytes(content)
    with pytest.raises(ValueError) as caught:
        ApproxIndex.load(tmp_path / "file", mmap=mmap)
    assert str(caught.value) == "corrupt file: " + message


def test_file_errors_map_to_python_exceptions(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        ApproxIndex.load(tmp_path / "absent")
    assert str(missing.value) == "read: No such file or directory (os error 2)"
    with pytest.raises(OSError) as directory:
        ApproxIndex.load(tmp_path)
    assert type(directory.value) is OSError
    assert str(directory.value) == "read: Is a directory (os error 21)"

    index = ApproxIndex(2)
    for call in (lambda: ApproxIndex.load(b"graph"), lambda: index.save(b"graph"), lambda: index.save(None)):
        with pytest.raises(TypeError) as caught:
            call()
        assert caught.value.__notes__ == ["while processing 'path'"]


def test_saves_and_searches_share_an_index(tmp_path):
    index, live = filled(n=2000, dim=16)
    query = next(iter(live.values()))
    expected = index.search(query, 5)
    errors = []

    def run(work):
        try:
            work()
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    def save_repeatedly(name):
        for _ in range(5):
            index.save(tmp_path / name)

    def search_repeatedly():
        for _ in range(200):
            assert index.search(query, 5) == expected

    threads = [threading.Thread(target=run, args=(lambda n=n: save_repeatedly(n),)) for n in ("a", "b")]
    threads += [threading.Thread(target=run, args=(search_repeatedly,)) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert (tmp_path / "a").read_bytes() == (tmp_path / "b").read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["a", "b"]


def test_load_is_static():
    assert isinstance(inspect.getattr_static(ApproxIndex, "load"), staticmethod)
