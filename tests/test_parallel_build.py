"""Building the graph on threads: `threads=` on `ApproxIndex.add_batch` and
`compact`. The graph, and so the saved bytes, depend on the index, the batch
and the seed only, never on the thread count; without `threads` both calls
insert one vector at a time, exactly as before."""

import threading

import numpy as np
import pytest

from zudarav import ApproxIndex, Metric

DIM = 12


def rows(n, seed):
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def graph(metric=Metric.L2, n=300):
    index = ApproxIndex(DIM, metric, m=6, ef_construction=40, seed=9)
    index.add_batch(np.arange(n, dtype=np.uint64), rows(n, 1))
    return index


BATCH_IDS = np.arange(1000, 3000, dtype=np.uint64)
BATCH = rows(2000, 2)


@pytest.mark.parametrize("metric", [Metric.L2, Metric.COSINE])
def test_every_thread_count_builds_the_same_bytes(metric):
    built = {}
    for threads in (1, 2, 3, 7, -1):  # -1: every core
        index = graph(metric)
        index.add_batch(BATCH_IDS, BATCH, threads=threads)
        for i in range(0, 3000, 5):
            if i in index:
                index.remove(i)
        after_batch = index.to_bytes()
        index.compact(threads=threads)
        built[threads] = (after_batch, index.to_bytes())
    assert all(b == built[1] for b in built.values())
    serial = graph(metric)
    serial.add_batch(BATCH_IDS, BATCH)
    assert serial.to_bytes() != built[1][0]  # the parallel algorithm did run


def test_without_threads_the_graph_is_the_one_at_a_time_graph():
    one_by_one = graph()
    for i, v in zip(BATCH_IDS, BATCH):
        one_by_one.add(int(i), v)
    for threads in ({}, {"threads": None}):
        index = graph()
        index.add_batch(BATCH_IDS, BATCH, **threads)
        assert index.to_bytes() == one_by_one.to_bytes()
        index.remove(5)
        one_by_one_compacted = ApproxIndex.from_bytes(index.to_bytes())
        one_by_one_compacted.compact()
        index.compact(**threads)
        assert index.to_bytes() == one_by_one_compacted.to_bytes()


def test_a_parallel_graph_finds_what_the_serial_one_finds():
    base, queries = rows(8000, 3), rows(100, 4)
    truth = np.argsort(((queries[:, None, :] - base[None, :, :]) ** 2).sum(-1), axis=1)[:, :10]
    recall = {}
    for threads in (None, 2):
        index = ApproxIndex(DIM, m=8, ef_construction=64)
        index.add_batch(np.arange(8000, dtype=np.uint64), base, threads=threads)
        found, _ = index.search_batch(queries, 10, ef_search=40)
        recall[threads] = np.mean([len(set(f) & set(t)) / 10 for f, t in zip(found, truth)])
    assert recall[None] > 0.8
    assert recall[2] >= recall[None] - 0.01


@pytest.mark.parametrize(
    "threads, error, message",
    [
        (0, ValueError, "threads must be > 0"),
        (-2, ValueError, "threads must be > 0"),
        (-(10**30), ValueError, "threads must be > 0"),
        ("2", TypeError, "'str' object cannot be interpreted as an integer"),
        (2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ],
)
def test_threads_must_be_a_positive_integer(threads, error, message):
    index = graph()
    before = index.to_bytes()
    with pytest.raises(error, match=message):
        index.add_batch(BATCH_IDS, BATCH, threads=threads)
    with pytest.raises(error, match=message):
        index.compact(threads=threads)
    with pytest.raises(TypeError, match="positional"):
        index.add_batch(BATCH_IDS, BATCH, None, 2)
    assert index.to_bytes() == before


def test_searches_during_a_parallel_batch_see_all_of_it_or_none():
    index = graph(n=2000)
    queries = rows(8, 5)
    before = [index.search(q, 5) for q in queries]
    ids = BATCH_IDS + 10_000
    twin = graph(n=2000)
    twin.add_batch(ids, BATCH, threads=2)
    after = [twin.search(q, 5) for q in queries]
    seen = []
    writing = threading.Event()
    done = threading.Event()

    def search_meanwhile():
        writing.wait()
        while not done.is_set():
            seen.append(len(index))
            seen.extend((i, index.search(q, 5)) for i, q in enumerate(queries))

    searchers = [threading.Thread(target=search_meanwhile) for _ in range(3)]
    for t in searchers:
        t.start()
    try:
        writing.set()
        index.add_batch(ids, BATCH, threads=2)
    finally:
        done.set()
        for t in searchers:
            t.join(60)
    lengths = [x for x in seen if isinstance(x, int)]
    answers = [x for x in seen if not isinstance(x, int)]
    assert lengths and set(lengths) <= {2000, 4000}
    assert all(found in (before[i], after[i]) for i, found in answers)
    assert [index.search(q, 5) for q in queries] == after
