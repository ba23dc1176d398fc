"""ApproxIndex: construction, the HNSW search, removal, upsert, compaction."""

import inspect

import numpy as np
import pytest

from zudarav import ApproxIndex, FlatIndex, Metric


def note_of(error):
    return getattr(error, "__notes__", [])


def test_defaults_and_properties():
    index = ApproxIndex(8)
    assert (index.dimension, index.capacity, index.m, index.ef_construction, index.seed) == (8, 100000, 16, 200, 42)
    assert index.ef_search == 50 and index.metric is Metric.L2
    assert index.tombstones == 0 and len(index) == 0 and index.size() == 0 and not index
    built = ApproxIndex(3, Metric.COSINE, 10, 4, 7, 9)
    assert (built.metric, built.capacity, built.m, built.ef_construction, built.seed) == (Metric.COSINE, 10, 4, 7, 9)
    # ef_construction is never below M.
    assert ApproxIndex(8, m=32, ef_construction=10).ef_construction == 32
    assert index.prune == "nearest" and ApproxIndex(8, prune="diverse").prune == "diverse"
    for name in ("tombstones", "metric", "dimension", "capacity", "m", "ef_construction", "seed", "prune"):
        with pytest.raises(AttributeError):
            setattr(index, name, 1)


@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        ({"capacity": None}, TypeError, None, "while processing 'capacity'"),
        ({"seed": -1}, ValueError, "seed out of range for an unsigned integer", "while processing 'seed'"),
        ({"m": -1}, ValueError, "size out of range for an unsigned integer", "while processing 'm'"),
        # Conversions run in parameter order: capacity fails before seed is looked at.
        ({"capacity": "x", "seed": -1}, TypeError, None, "while processing 'capacity'"),
        ({"metric": None}, TypeError, None, "while processing 'metric'"),
        ({"m": 1}, ValueError, "invalid parameter: M must be >= 2", None),
        ({"capacity": 0}, ValueError, "invalid parameter: capacity must be > 0", None),
        ({"capacity": 100_000_001}, ValueError, "invalid parameter: capacity exceeds the maximum this engine accepts", None),
        ({"prune": "closest"}, ValueError, "prune must be 'nearest' or 'diverse', got 'closest'", "while processing 'prune'"),
        ({"prune": "Diverse"}, ValueError, "prune must be 'nearest' or 'diverse', got 'Diverse'", "while processing 'prune'"),
        ({"prune": None}, TypeError, "prune must be a str, not NoneType", "while processing 'prune'"),
        ({"prune": b"diverse"}, TypeError, "prune must be a str, not bytes", "while processing 'prune'"),
        # prune is converted last: an earlier failure is the one reported.
        ({"seed": -1, "prune": "closest"}, ValueError, "seed out of range for an unsigned integer", "while processing 'seed'"),
    ],
)
def test_constructor_errors(kwargs, error, message, note):
    with pytest.raises(error) as caught:
        ApproxIndex(8, **kwargs)
    if message is not None:
        assert str(caught.value) == message
    assert note_of(caught.value) == ([note] if note else [])


def test_zero_dimension_is_refused_first():
    with pytest.raises(ValueError, match="^dimension must be > 0$"):
        ApproxIndex(0, capacity=0, m=1)


def test_prune_is_keyword_only():
    with pytest.raises(TypeError, match=r"^ApproxIndex\.__new__\(\) takes from 1 to 6 positional arguments but 7 were given$"):
        ApproxIndex(8, Metric.L2, 10, 4, 7, 9, "diverse")
    with pytest.raises(TypeError, match=r"^ApproxIndex\.load\(\) takes 1 positional argument but 2 were given$"):
        ApproxIndex.load("graph", "diverse")


SIGNATURES = [
    (ApproxIndex, "(dim, metric=Ellipsis, capacity=100000, m=16, ef_construction=200, seed=42, *, prune='nearest', quantize=None)"),
    (ApproxIndex.add, "(self, /, id, vector)"),
    (ApproxIndex.add_batch, "(self, /, ids, vectors, *, progress=None, threads=None)"),
    (ApproxIndex.search, "(self, /, query, k, *, ef_search=None, filter=None, exclude=None)"),
    (ApproxIndex.search_batch, "(self, /, queries, k, *, ef_search=None, threads=None, filter=None, filters=None, exclude=None)"),
    (ApproxIndex.get_vector, "(self, /, id)"),
    (ApproxIndex.get, "(self, /, id)"),
    (ApproxIndex.contains, "(self, /, id)"),
    (ApproxIndex.save, "(self, /, path)"),
    (ApproxIndex.load, "(path, *, prune='nearest', progress=None, quantize=None, mmap=False)"),
    (ApproxIndex.from_bytes, "(data, *, prune='nearest', quantize=None)"),
    (ApproxIndex.upsert, "(self, /, id, vector)"),
    (ApproxIndex.compact, "(self, /, *, progress=None, threads=None)"),
    (ApproxIndex.remove, "(self, /, id)"),
    (ApproxIndex.size, "(self, /)"),
]


@pytest.mark.parametrize("callable_, text", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", v))
def test_text_signatures(callable_, text):
    assert str(inspect.signature(callable_)) == text


def test_the_constructor_signature_shows_the_defaults_it_applies():
    # The defaults are written in the binding's parameter table and applied
    # by the constructor: the two must not drift apart.
    index = ApproxIndex(4)
    shown = inspect.signature(ApproxIndex).parameters
    for name in ("capacity", "m", "ef_construction", "seed", "prune"):
        assert shown[name].default == getattr(index, name), name


def small_index(n=40, dim=4, **kwargs):
    rng = np.random.default_rng(1)
    index = ApproxIndex(dim, **kwargs)
    index.add_batch(np.arange(n, dtype=np.uint64), rng.normal(size=(n, dim)).astype(np.float32))
    return index


def test_ef_search_property():
    index = small_index()
    index.ef_search = 0
    assert index.ef_search == 0 and len(index.search([0, 0, 0, 0], 5)) == 5
    index.ef_search = 2**64 - 1
    assert index.ef_search == 2**64 - 1
    with pytest.raises(ValueError) as caught:
        index.ef_search = -1
    assert str(caught.value) == "size out of range for an unsigned integer"
    assert note_of(caught.value) == ["while processing 'ef'"]
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del index.ef_search


def test_search_override():
    index = small_index()
    query = [0.1, 0.2, 0.3, 0.4]
    assert index.search(query, 5, ef_search=None) == index.search(query, 5)
    assert index.search(query, 5, ef_search=0) == index.search(query, 5, ef_search=5)
    with pytest.raises(TypeError, match=r"^ApproxIndex\.search\(\) takes 2 positional arguments but 3 were given$"):
        index.search(query, 5, 100)
    with pytest.raises(ValueError) as caught:
        index.search(query, 5, ef_search=-1)
    assert str(caught.value) == "size out of range for an unsigned integer" and note_of(caught.value) == []


def test_argument_errors():
    index = small_index()
    with pytest.raises(ValueError, match="^vector must contain only finite values$"):
        index.add(100, [1, 2, 3, float("nan")])
    with pytest.raises(ValueError, match="^duplicate id: 3$"):
        index.add(3, [1, 2, 3, 4])
    with pytest.raises(ValueError, match="^vector must contain only finite values$"):
        index.upsert(3, [1, 2, 3, float("nan")])
    with pytest.raises(ValueError) as caught:
        -5 in index  # noqa: B015
    assert str(caught.value) == "id out of range for an unsigned integer"
    assert len(index) == 40 and index.tombstones == 0


def test_remove_upsert_and_compact():
    index = small_index()
    index.remove(7)
    assert not index.contains(7) and len(index) == 39 and index.tombstones == 1
    with pytest.raises(KeyError) as caught:
        index.get(7)
    assert caught.value.args == ("vector not found: 7",)
    with pytest.raises(KeyError):
        index.remove(7)
    assert all(id_ != 7 for id_, _ in index.search([0, 0, 0, 0], 40, ef_search=100))

    index.upsert(8, [9, 9, 9, 9])
    assert len(index) == 39 and index.tombstones == 2 and index.get_vector(8) == [9, 9, 9, 9]
    index.upsert(500, [1, 1, 1, 1])  # an unknown id is added
    assert len(index) == 40 and index.tombstones == 2
    index.add(7, [2, 2, 2, 2])  # a removed id may come back, in a new slot
    assert index.tombstones == 2 and index.get(7) == [2, 2, 2, 2]

    vectors = {id_: index.get(id_) for id_ in range(1000) if index.contains(id_)}
    index.compact()
    assert index.tombstones == 0 and len(index) == len(vectors)
    assert {id_: index.get(id_) for id_ in vectors} == vectors


def test_same_seed_same_answers():
    rng = np.random.default_rng(4)
    rows = rng.normal(size=(500, 8)).astype(np.float32)
    queries = rng.normal(size=(30, 8)).astype(np.float32)

    def answers(seed):
        index = ApproxIndex(8, m=6, ef_construction=30, seed=seed)
        index.add_batch(np.arange(500, dtype=np.int64), rows)
        return [index.search(q, 10, ef_search=10) for q in queries]

    assert answers(3) == answers(3)


@pytest.mark.parametrize("metric", [Metric.L2, Metric.COSINE, Metric.DOT])
def test_recall_against_exact_search(metric):
    rng = np.random.default_rng(2)
    rows = rng.normal(size=(3000, 16)).astype(np.float32)
    index, exact = ApproxIndex(16, metric, m=12, ef_construction=100), FlatIndex(16, metric)
    index.add_batch(range(3000), rows)
    exact.add_batch(range(3000), rows)
    found = 0
    for query in rng.normal(size=(100, 16)).astype(np.float32):
        truth = {id_ for id_, _ in exact.search(query, 10)}
        found += len(truth & {id_ for id_, _ in index.search(query, 10, ef_search=80)})
    assert found / 1000 >= (0.9 if metric is Metric.DOT else 0.95)


def clustered(n, dim=32, spread=20.0, seed=3):
    """64 clusters far apart on an 8-dimensional manifold, and 200 queries drawn the same way."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(64, 8)) * spread
    lift = rng.normal(size=(8, dim)) / np.sqrt(8)

    def draw(count):
        low = centres[rng.integers(0, 64, size=count)] + rng.normal(size=(count, 8))
        return (low @ lift + 0.05 * rng.normal(size=(count, dim))).astype(np.float32)

    return draw(n), draw(200)


@pytest.mark.parametrize("metric", [Metric.L2, Metric.COSINE, Metric.DOT])
def test_diverse_pruning_keeps_recall_on_clusters(metric):
    """Cut by plain distance, lists lose the links between clusters, and a
    search that enters the wrong cluster stays there. M = 4 makes lists fill
    within a cluster of a hundred points as they do at M = 16 in far larger sets."""
    rows, queries = clustered(6000)
    if metric is not Metric.L2:  # unit vectors: the dot product ranks as cosine does
        rows /= np.linalg.norm(rows, axis=1, keepdims=True)
        queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    exact = FlatIndex(32, metric)
    exact.add_batch(range(len(rows)), rows)
    truth = [{id_ for id_, _ in exact.search(query, 10)} for query in queries]
    recall = {}
    for prune in ("nearest", "diverse"):
        index = ApproxIndex(32, metric, m=4, ef_construction=100, prune=prune)
        index.add_batch(range(len(rows)), rows)
        found = sum(len(t & {id_ for id_, _ in index.search(q, 10, ef_search=64)}) for q, t in zip(queries, truth))
        recall[prune] = found / (10 * len(queries))
    assert recall["diverse"] >= 0.99 > recall["nearest"], recall


def test_diverse_graph_is_reproducible_and_compacts_alike(tmp_path):
    """The saved bytes stand for the whole graph."""
    rows, _ = clustered(1500, dim=16, spread=3.0, seed=5)

    def saved(name, prune="diverse", then=lambda index: None):
        index = ApproxIndex(16, m=6, ef_construction=40, seed=11, prune=prune)
        index.add_batch(range(1500), rows)
        then(index)
        assert index.prune == prune
        index.save(tmp_path / name)
        return (tmp_path / name).read_bytes()

    diverse = saved("first")
    assert saved("second") == diverse
    assert saved("nearest", prune="nearest") != diverse
    # Compaction rebuilds by the index's own rule: with nothing removed, the same graph.
    assert saved("compacted", then=ApproxIndex.compact) == diverse
