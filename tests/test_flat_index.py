"""FlatIndex: exact search, duplicates, removal, ties and cosine degenerates."""

import pytest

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
