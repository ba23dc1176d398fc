"""Index classes shared between threads, written once as a table over the
classes: searches while another thread writes, saves while several add, and
searches of one index from many threads at once."""

import dataclasses
import threading

import numpy as np
import pytest

from reference import brute_force
from zudarav import ApproxIndex, DiskIndex, DiskIndexBuilder, FlatIndex, Metric


@dataclasses.dataclass(frozen=True)
class Kind:
    cls: type
    writes: int  # how many ids the writer adds and removes
    exact: bool  # answers equal an exhaustive search
    options: dict = dataclasses.field(default_factory=dict)


GRAPH = {"m": 8, "ef_construction": 40}  # a small graph builds quickly

WRITABLE = [
    Kind(FlatIndex, writes=2000, exact=True),
    # Compaction runs every 100 writes: a multiple of 100 ends with none pending.
    Kind(ApproxIndex, writes=300, exact=False, options=GRAPH),
]


@pytest.mark.parametrize("kind", WRITABLE, ids=lambda kind: kind.cls.__name__)
def test_searches_while_another_thread_writes(kind):
    """Ids 0 .. n - 1 stay (an upsert puts back the same vector), n .. 2n - 1
    are removed in order, 2n .. 3n - 1 are added; small integers make ties."""
    n = kind.writes
    rows = np.random.default_rng(5).integers(-4, 5, size=(3 * n, 8)).astype(np.float32)
    index = kind.cls(8, **kind.options)
    index.add_batch(np.arange(2 * n, dtype=np.uint64), rows[: 2 * n])
    upserts, compacts = hasattr(index, "upsert"), hasattr(index, "compact")
    errors, stop = [], threading.Event()
    removed = [0]  # ids n .. n + removed[0] - 1 are gone

    def write():
        # The searchers run until this ends, however it ends; a failure is
        # reported below rather than leaving them spinning.
        try:
            for i in range(n):
                index.add(2 * n + i, rows[2 * n + i])
                index.remove(n + i)
                removed[0] = i + 1
                if upserts:
                    index.upsert(i, rows[i])
                if compacts and i % 100 == 99:
                    index.compact()
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)
        finally:
            stop.set()

    def search(seed):
        local = np.random.default_rng(seed)
        searches = 0
        while not stop.is_set() or searches < 200:  # however quick the writer
            gone = removed[0]
            results = index.search(rows[local.integers(3 * n)], 10)
            searches += 1
            keys = [(d, i) for i, d in results]
            if len(results) != 10 or len({i for i, _ in results}) != 10 or keys != sorted(keys):
                errors.append(results)
            if any(n <= i < n + gone for i, _ in results):
                errors.append(("removed id returned", results))
            if not index.contains(int(local.integers(n))):
                errors.append("stable id missing")

    threads = [threading.Thread(target=write)] + [threading.Thread(target=search, args=(s,)) for s in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    survivors = list(range(n)) + list(range(2 * n, 3 * n))
    assert len(index) == 2 * n and sorted(index.ids().tolist()) == survivors
    if hasattr(index, "tombstones"):
        assert index.tombstones == 0
    if kind.exact:
        assert index.search(rows[0], 10) == brute_force(rows[survivors], survivors, rows[0], 10, Metric.L2)


# Each writable class, and the class that reads what it saved.
SAVERS = [
    pytest.param(FlatIndex, FlatIndex.load, {}, id="FlatIndex"),
    pytest.param(ApproxIndex, ApproxIndex.load, GRAPH, id="ApproxIndex"),
    pytest.param(DiskIndexBuilder, DiskIndex.open, {}, id="DiskIndex"),
]


@pytest.mark.parametrize("cls, load, options", SAVERS)
def test_threads_share_an_index_while_adding_saving_and_searching(cls, load, options, tmp_path):
    rng = np.random.default_rng(1)
    rows = rng.standard_normal((2000, 32)).astype(np.float32)
    writer = cls(32, metric=Metric.DOT, **options)
    errors = []

    def add_range(start):
        try:
            for i in range(start, start + 500):
                writer.add(i, rows[i])
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    def save_repeatedly():
        try:
            for n in range(10):
                writer.save(tmp_path / f"snapshot{n}")
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    workers = [threading.Thread(target=add_range, args=(s,)) for s in (0, 500, 1000, 1500)]
    workers.append(threading.Thread(target=save_repeatedly))
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors and len(writer) == 2000
    added = writer.ids().tolist()
    for n in range(10):  # every snapshot is a complete file of some prefix of the adds
        snapshot = load(tmp_path / f"snapshot{n}")
        ids = snapshot.ids().tolist()
        assert ids == added[: len(ids)]
        assert all(snapshot.get(i) == rows[i].tolist() for i in ids)

    writer.save(tmp_path / "index")
    index = load(tmp_path / "index")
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
