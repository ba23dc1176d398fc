"""FlatIndex: exact search, all-or-nothing batches, removal, threads."""

import threading

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from reference import brute_force
from zudarav import FlatIndex, Metric


def test_properties():
    index = FlatIndex(3)
    assert index.dimension == 3 and index.metric is Metric.L2
    with pytest.raises(AttributeError):
        index.dimension = 4


def test_add_get_and_duplicates():
    index = FlatIndex(3)
    index.add(1, [1, 2, 3])
    assert index.get(1) == [1.0, 2.0, 3.0] and index.get_vector(1) == [1.0, 2.0, 3.0]
    with pytest.raises(ValueError, match="^duplicate id: 1$"):
        index.add(1, [4, 5, 6])
    assert index.get(1) == [1.0, 2.0, 3.0] and index.size() == 1


def test_remove_moves_the_last_vector_and_keeps_answers():
    index = FlatIndex(2)
    index.add_batch([10, 20, 30], [[1, 0], [2, 0], [3, 0]])
    before = dict(index.search([0, 0], 3))
    index.remove(10)
    with pytest.raises(KeyError):
        index.remove(10)
    assert not index.contains(10) and index.get(30) == [3, 0] and index.get(20) == [2, 0]
    assert index.search([0, 0], 5) == [(20, before[20]), (30, before[30])]
    index.remove(20)
    index.remove(30)
    assert len(index) == 0 and index.search([0, 0], 1) == []


def test_ties_rank_by_id_and_huge_k_returns_everything():
    index = FlatIndex(1)
    index.add_batch([5, 3, 4], [[1], [1], [-1]])
    assert index.search([0], 2) == [(3, 1.0), (4, 1.0)]
    assert index.search([0], 2**64 - 1) == [(3, 1.0), (4, 1.0), (5, 1.0)]


def test_cosine_distances_and_degenerate_vectors():
    index = FlatIndex(2, metric=Metric.COSINE)
    index.add_batch([1, 2, 3], [[1, 0], [0, 0], [-2, 0]])
    assert index.search([3, 0], 3) == [(1, 0.0), (2, 1.0), (3, 2.0)]


operations = st.lists(
    st.one_of(
        st.tuples(st.just("add"), st.integers(0, 30), st.lists(st.integers(-3, 3), min_size=3, max_size=3)),
        st.tuples(st.just("remove"), st.integers(0, 30)),
        st.tuples(
            st.just("batch"),
            st.lists(st.integers(0, 30), max_size=5),
            st.lists(st.lists(st.integers(-3, 3), min_size=3, max_size=3), min_size=5, max_size=5),
        ),
    ),
    max_size=40,
)


@settings(max_examples=150, deadline=None)
@given(ops=operations, metric=st.sampled_from([Metric.L2, Metric.DOT]), query=st.lists(st.integers(-3, 3), min_size=3, max_size=3), k=st.integers(1, 12))
def test_matches_a_dictionary_model(ops, metric, query, k):
    index, model = FlatIndex(3, metric=metric), {}
    for op in ops:
        if op[0] == "add":
            _, id_, vector = op
            if id_ in model:
                with pytest.raises(ValueError):
                    index.add(id_, vector)
            else:
                index.add(id_, vector)
                model[id_] = vector
        elif op[0] == "remove":
            _, id_ = op
            if id_ in model:
                index.remove(id_)
                del model[id_]
            else:
                with pytest.raises(KeyError):
                    index.remove(id_)
        else:
            _, ids, rows = op
            rows = rows[: len(ids)]
            if len(set(ids)) == len(ids) and not set(ids) & model.keys():
                index.add_batch(ids, rows)
                model.update(zip(ids, rows))
            else:
                with pytest.raises(ValueError):
                    index.add_batch(ids, rows)
    assert len(index) == len(model)
    for id_, vector in model.items():
        assert index.get(id_) == vector
    ids = list(model)
    expected = brute_force([model[i] for i in ids], ids, query, k, metric) if ids else []
    assert index.search(query, k) == expected


def test_threads_search_while_one_writes():
    rng = np.random.default_rng(5)
    rows = rng.integers(-4, 5, size=(4000, 8)).astype(np.float32)
    index = FlatIndex(8)
    index.add_batch(np.arange(2000, dtype=np.uint64), rows[:2000])
    failures = []

    def writer():
        for i in range(2000, 4000):
            index.add(i, rows[i])
            if i % 2:
                index.remove(i - 2000)

    def reader(seed):
        local = np.random.default_rng(seed)
        for _ in range(200):
            results = index.search(rows[local.integers(4000)], 10)
            keys = [(d, i) for i, d in results]
            if len(results) != 10 or keys != sorted(keys) or len({i for i, _ in results}) != 10:
                failures.append(results)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader, args=(s,)) for s in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert len(index) == 3000
    expected = brute_force(rows[[i for i in range(4000) if index.contains(i)]], [i for i in range(4000) if index.contains(i)], rows[0], 10, Metric.L2)
    assert index.search(rows[0], 10) == expected
