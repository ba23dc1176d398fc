"""quantize on ApproxIndex: searches walk the graph on per-vector codes and
score their last candidates on the floats, so every distance returned is the
float kernel's, and nothing stored depends on the setting."""

import copy
import inspect
import pickle
import pydoc
import re

import numpy as np
import pytest

from zudarav import ApproxIndex, FlatIndex, Metric

METRICS = [Metric.L2, Metric.DOT, Metric.COSINE]
CODES = ["int8", "int4"]
PAD = 2**64 - 1


def bits(hits):
    """(id, distance) pairs with each distance as its float32 bits: NaN and -0.0 compare too."""
    return [(int(id_), int(np.float32(d).view(np.uint32))) for id_, d in hits]


def scattered_ids(n):
    return (np.arange(n, dtype=np.uint64)[::-1] * 7 + 3).copy()  # id order differs from slot order


def flat_of(dim, metric, ids, rows):
    exact = FlatIndex(dim, metric)
    if len(ids):
        exact.add_batch(np.asarray(ids, dtype=np.uint64), np.asarray(rows, dtype=np.float32))
    return exact


# --- A beam that reaches every node ------------------------------------------

# With m=16 a layer-0 list holds 32 links, so with 32 nodes no list is ever cut
# back and every node stays reachable; a beam of 100 then visits them all, and
# the answer must be the exact one whatever the codes estimated on the way.
SMALL = 32


def small_rows(kind, dim):
    rng = np.random.default_rng(dim)
    normal = rng.standard_normal((SMALL, dim)).astype(np.float32)
    if kind == "gaussian":
        return normal
    if kind == "pixels":  # whole bytes: without codes the graph keeps byte copies
        return rng.integers(0, 256, (SMALL, dim)).astype(np.float32)
    if kind == "offset":  # differences far below one code step
        return (1000 + np.arange(dim) + 1e-3 * normal).astype(np.float32)
    if kind == "ties":  # many equal distances, broken by id
        return rng.integers(0, 3, (SMALL, dim)).astype(np.float32)
    if kind == "tiny":  # scales near the bottom of float32
        return (1e-22 * normal).astype(np.float32)
    if kind == "huge":  # squares overflow, scales stop being finite
        rows = (1e18 * normal).astype(np.float32)
        rows[:, ::5] = 3e38 * np.sign(normal[:, ::5])
        return rows
    if kind == "spiky":  # one element carries each row
        rows = normal.copy()
        rows[np.arange(SMALL), np.arange(SMALL) % dim] = 1e6
        return rows
    if kind == "zeros":  # zero rows: no direction under cosine, a zero scale
        normal[::3] = 0
        return normal
    raise ValueError(kind)


SMALL_DATA = ["gaussian", "pixels", "offset", "ties", "tiny", "huge", "spiky", "zeros"]


@pytest.mark.parametrize("quantize", CODES)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("dim", [1, 7, 20])  # 7: an odd count splits the half-byte codes unevenly
@pytest.mark.parametrize("kind", SMALL_DATA)
def test_a_beam_over_every_node_answers_as_exact_search(kind, dim, metric, quantize):
    rows = small_rows(kind, dim)
    ids = scattered_ids(SMALL)
    index = ApproxIndex(dim, metric, m=16, quantize=quantize)
    index.add_batch(ids, rows)
    exact = flat_of(dim, metric, ids, rows)
    queries = np.concatenate(
        [rows[:4], np.zeros((1, dim), np.float32), rows[4:8] * np.float32(0.5) + rows[8:12] * np.float32(0.5)]
    ).astype(np.float32)
    for k in (1, 5, SMALL, SMALL + 20):
        for query in queries:
            assert bits(index.search(query, k, ef_search=100)) == bits(exact.search(query, k)), (k, query)
    got_ids, got_distances = index.search_batch(queries, SMALL + 20, ef_search=100, threads=2)
    want_ids, want_distances = exact.search_batch(queries, SMALL + 20)
    assert got_ids.tolist() == want_ids.tolist()
    assert got_distances.view(np.uint32).tolist() == want_distances.view(np.uint32).tolist()


# --- A graph that has seen every kind of write --------------------------------

N, DIM = 1500, 12


def base_rows(data, n=N, dim=DIM, seed=21):
    rng = np.random.default_rng(seed)
    if data == "pixels":
        return rng.integers(0, 256, (n, dim)).astype(np.float32)
    if data == "offset":
        return (1000 + np.arange(dim) + 1e-3 * rng.standard_normal((n, dim))).astype(np.float32)
    return rng.standard_normal((n, dim)).astype(np.float32)


def written(metric, quantize, data="gaussian"):
    """An index after a threaded batch, removals (a third of the rows) and
    upserts (some of them of removed ids), and the live rows by id."""
    rows = base_rows(data)
    ids = scattered_ids(N)
    index = ApproxIndex(DIM, metric, m=8, ef_construction=60, quantize=quantize)
    index.add_batch(ids, rows, threads=2)
    live = dict(zip(ids.tolist(), rows))
    for id_ in ids[::3].tolist():
        index.remove(id_)
        del live[id_]
    moved = (rows[1::10][:, ::-1] + np.float32(1)).astype(np.float32)  # far from where they were
    for id_, row in zip(ids[1::10].tolist(), moved):
        index.upsert(id_, row)
        live[id_] = row
    return index, live, ids


def check_hits(hits, distances, eligible):
    """Exact distances, the usual order, distinct ids, only eligible ones."""
    assert all(id_ in eligible for id_, _ in hits)
    assert len({id_ for id_, _ in hits}) == len(hits)
    assert hits == sorted(hits, key=lambda hit: (hit[1], hit[0]))
    assert bits(hits) == [(id_, distances[id_]) for id_, _ in bits(hits)]


@pytest.mark.parametrize("data", ["gaussian", "pixels"])
@pytest.mark.parametrize("quantize", CODES)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("compacted", [False, True])
def test_every_distance_is_the_float_kernels(compacted, metric, quantize, data):
    index, live, ids = written(metric, quantize, data)
    if compacted:
        index.compact(threads=2)
    exact = flat_of(DIM, metric, list(live), list(live.values()))
    # The allow-list names removed ids too (never to be returned); half the
    # live rows keep the filtered search walking rather than scanning.
    allowed = ids[::2]
    excluded = np.array(list(live)[::5], dtype=np.uint64)
    eligible = {
        "all": set(live),
        "filter": set(live) & set(allowed.tolist()),
        "exclude": set(live) - set(excluded.tolist()),
        "both": (set(live) & set(allowed.tolist())) - set(excluded.tolist()),
    }
    options = {
        "all": {},
        "filter": {"filter": allowed},
        "exclude": {"exclude": excluded},
        "both": {"filter": allowed, "exclude": excluded},
    }
    queries = np.concatenate([np.stack(list(live.values())[:4]), base_rows(data, 6, seed=23)])
    for query in queries:
        distances = dict(bits(exact.search(query, len(exact))))
        for name, kwargs in options.items():
            for k, ef in ((10, None), (10, 5), (300, None)):
                hits = index.search(query, k, ef_search=ef, **kwargs)
                assert len(hits) <= k
                check_hits(hits, distances, eligible[name])


@pytest.mark.parametrize("quantize", CODES)
@pytest.mark.parametrize("threads", [1, 2])
def test_batch_rows_are_the_single_searches(threads, quantize):
    index, live, ids = written(Metric.COSINE, quantize)
    queries = base_rows("gaussian", 12, seed=24)
    lists = [ids[i % 5 :: i % 3 + 2] for i in range(len(queries))]
    lists[2] = []  # allows nothing
    lists[3] = [1, 2**63]  # ids never stored
    excluded = np.array(list(live)[::4], dtype=np.uint64)
    cases = [
        ({}, lambda i: {}),
        ({"filter": ids[1::2]}, lambda i: {"filter": ids[1::2]}),
        ({"exclude": excluded}, lambda i: {"exclude": excluded}),
        ({"filters": lists}, lambda i: {"filter": lists[i]}),
        ({"filters": lists, "exclude": excluded}, lambda i: {"filter": lists[i], "exclude": excluded}),
    ]
    for batch_kwargs, single_kwargs in cases:
        for k in (10, N):  # N: more than are live, so rows are padded
            got_ids, got_distances = index.search_batch(queries, k, threads=threads, **batch_kwargs)
            assert got_ids.shape == got_distances.shape == (len(queries), k)
            for i, query in enumerate(queries):
                want = index.search(query, k, **single_kwargs(i))
                row = list(zip(got_ids[i].tolist(), got_distances[i].tolist()))
                assert bits(row[: len(want)]) == bits(want), (batch_kwargs.keys(), k, i)
                assert all(id_ == PAD and d == np.inf for id_, d in row[len(want) :])


# --- What is stored, and copies -----------------------------------------------


@pytest.mark.parametrize("metric, data", [(Metric.L2, "pixels"), (Metric.COSINE, "gaussian"), (Metric.DOT, "gaussian")])
def test_nothing_stored_depends_on_the_setting(metric, data, tmp_path):
    rows = base_rows(data, 1200)
    ids = scattered_ids(1200)
    indexes = {q: ApproxIndex(DIM, metric, m=8, ef_construction=40, quantize=q) for q in (None, *CODES)}
    steps = [
        lambda index: index.add_batch(ids[:800], rows[:800], threads=2),
        lambda index: [index.add(int(id_), row) for id_, row in zip(ids[800:830], rows[800:830])],
        lambda index: [index.remove(int(id_)) for id_ in ids[:830:4]],
        lambda index: [index.upsert(int(id_), row[::-1]) for id_, row in zip(ids[1:830:7], rows[1:830:7])],
        lambda index: index.add_batch(ids[830:], rows[830:], threads=2),
        lambda index: index.compact(threads=2),
    ]
    for step, write in enumerate(steps):
        for index in indexes.values():
            write(index)
        plain = indexes[None].to_bytes()
        for quantize in CODES:
            assert indexes[quantize].to_bytes() == plain, (step, quantize)
    for quantize, index in indexes.items():
        index.save(tmp_path / f"{quantize}.zdg")
    saved = (tmp_path / "None.zdg").read_bytes()
    for quantize in CODES:
        assert (tmp_path / f"{quantize}.zdg").read_bytes() == saved
        # Loaded with codes, the index writes what it read.
        assert ApproxIndex.load(tmp_path / "None.zdg", quantize=quantize).to_bytes() == saved
        assert ApproxIndex.from_bytes(saved, quantize=quantize).to_bytes() == saved


def answers(index, queries):
    """Everything an index answers, distances as bits."""
    out = [bits(index.search(q, 10)) for q in queries[:6]]
    out += [bits(index.search(q, 10, filter=np.arange(0, 9000, 2))) for q in queries[:3]]
    ids, distances = index.search_batch(queries, 10, threads=2)
    return out, ids.tolist(), distances.view(np.uint32).tolist()


@pytest.mark.parametrize(
    "quantize, prune", [("int8", "nearest"), ("int4", "nearest"), ("int4", "diverse"), (None, "diverse")]
)
def test_copies_keep_the_setting_and_answer_alike(quantize, prune, tmp_path):
    # Offsets far above the spread: the codes barely tell one row from another,
    # so a walk on codes and one on floats end on different beams, and a copy
    # that dropped the setting answers otherwise.
    rows = base_rows("offset", 1200)
    more = base_rows("offset", 200, seed=31)
    queries = base_rows("offset", 20, seed=32)

    def build(quantize=quantize):
        index = ApproxIndex(DIM, m=8, ef_construction=40, prune=prune, quantize=quantize)
        index.add_batch(np.arange(1200), rows)
        index.ef_search = 10
        return index

    original = build()
    want = answers(original, queries)
    if quantize is not None:
        assert answers(build(None), queries) != want  # a walk on floats ends elsewhere
    original.save(tmp_path / "graph")
    copies = {
        "twin": build(),
        "load": ApproxIndex.load(tmp_path / "graph", prune=prune, quantize=quantize),
        "from_bytes": ApproxIndex.from_bytes(original.to_bytes(), prune=prune, quantize=quantize),
        "pickle": pickle.loads(pickle.dumps(original)),
        "pickle5": pickle.loads(pickle.dumps(original, protocol=5)),
        "copy": copy.copy(original),
        "deepcopy": copy.deepcopy(original),
    }
    for name, copied in copies.items():
        assert (copied.quantize, copied.prune) == (quantize, prune), name
        assert answers(copied, queries) == want, name
    # Copies grow as the original does: codes for new rows land in step.
    original.add_batch(np.arange(5000, 5200), more)
    want = answers(original, queries)
    for name in ("from_bytes", "pickle", "deepcopy"):
        copies[name].add_batch(np.arange(5000, 5200), more)
        assert answers(copies[name], queries) == want, name


@pytest.mark.parametrize("quantize", CODES)
def test_a_refused_write_leaves_the_codes_in_step(quantize):
    rows = base_rows("gaussian", 1400)
    queries = base_rows("gaussian", 20, seed=41)

    def fill(index):
        index.add_batch(np.arange(600), rows[:600])
        index.add_batch(np.arange(600, 1200), rows[600:1200], threads=2)
        index.add(1200, rows[1200])

    untouched = ApproxIndex(DIM, m=8, ef_construction=40, quantize=quantize)
    fill(untouched)
    refused = ApproxIndex(DIM, m=8, ef_construction=40, quantize=quantize)
    refused.add_batch(np.arange(600), rows[:600])
    repeat = np.arange(600, 1200)
    repeat[-1] = 3
    with pytest.raises(ValueError):
        refused.add_batch(repeat, -rows[600:1200], threads=2)

    def stop(done, total):
        if done:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        refused.add_batch(np.arange(600, 1200), -rows[600:1200], threads=2, progress=stop)
    with pytest.raises(ValueError):
        refused.add(5, -rows[5])
    refused.add_batch(np.arange(600, 1200), rows[600:1200], threads=2)
    refused.add(1200, rows[1200])
    assert refused.to_bytes() == untouched.to_bytes()
    assert answers(refused, queries) == answers(untouched, queries)


# --- Edges and quality --------------------------------------------------------


@pytest.mark.parametrize("quantize", CODES)
def test_an_index_without_live_rows_answers_nothing(quantize):
    index = ApproxIndex(3, Metric.COSINE, quantize=quantize)
    queries = np.array([[1, 2, 3], [0, 0, 0]], np.float32)

    def assert_empty():
        assert index.search(queries[0], 5) == []
        assert index.search(queries[0], 5, filter=[1, 2]) == []
        ids, distances = index.search_batch(queries, 3, threads=2)
        assert ids.tolist() == [[PAD] * 3] * 2 and np.isposinf(distances).all()

    assert_empty()
    for id_ in range(3):
        index.add(id_, [id_ + 1, -1, 2])
    for id_ in range(3):
        index.remove(id_)
    assert_empty()  # only tombstones left
    index.compact()
    assert_empty()
    index.add(9, [4, 5, 6])
    exact = flat_of(3, Metric.COSINE, [9], [[4, 5, 6]])
    assert bits(index.search(queries[0], 5)) == bits(exact.search(queries[0], 5))


@pytest.mark.parametrize("quantize", CODES)
def test_recall_stays_near_the_float_walk(quantize):
    rng = np.random.default_rng(51)
    rows = rng.standard_normal((2000, 16)).astype(np.float32)
    queries = rng.standard_normal((100, 16)).astype(np.float32)
    exact = flat_of(16, Metric.L2, np.arange(2000), rows)
    truth = [{id_ for id_, _ in exact.search(q, 10)} for q in queries]
    recall = {}
    for setting in (None, quantize):
        index = ApproxIndex(16, m=8, ef_construction=60, quantize=setting)
        index.add_batch(np.arange(2000), rows, threads=2)
        ids, _ = index.search_batch(queries, 10, ef_search=100, threads=2)
        recall[setting] = sum(len(t & set(row)) for t, row in zip(truth, ids.tolist())) / 1000
    assert recall[quantize] >= 0.9 and recall[quantize] >= recall[None] - 0.03, recall


# --- The keyword itself -------------------------------------------------------

QUANTIZE_FAULTS = [
    ("int2", ValueError, "quantize must be None, 'int8' or 'int4', got 'int2'"),
    ("INT8", ValueError, "quantize must be None, 'int8' or 'int4', got 'INT8'"),
    (8, TypeError, "quantize must be None or a str, not int"),
    (b"int8", TypeError, "quantize must be None or a str, not bytes"),
]


@pytest.mark.parametrize("value, error, message", QUANTIZE_FAULTS)
@pytest.mark.parametrize("entry", ["constructor", "load", "from_bytes"])
def test_quantize_is_checked_alike_everywhere(entry, value, error, message, tmp_path):
    ApproxIndex(4).save(tmp_path / "empty")
    call = {
        "constructor": lambda: ApproxIndex(4, quantize=value),
        "load": lambda: ApproxIndex.load(tmp_path / "empty", quantize=value),
        "from_bytes": lambda: ApproxIndex.from_bytes(ApproxIndex(4).to_bytes(), quantize=value),
    }[entry]
    with pytest.raises(error, match="^" + re.escape(message)):
        call()


def test_the_setting_is_named_read_only_and_keyword_only(tmp_path):
    for callable_ in (ApproxIndex, ApproxIndex.load, ApproxIndex.from_bytes):
        parameter = inspect.signature(callable_).parameters["quantize"]
        assert parameter.kind is inspect.Parameter.KEYWORD_ONLY and parameter.default is None
    assert "quantize" in pydoc.render_doc(ApproxIndex)
    assert ApproxIndex(4).quantize is None and ApproxIndex(4, quantize=None).quantize is None
    assert [ApproxIndex(4, quantize=q).quantize for q in CODES] == CODES
    index = ApproxIndex(4, quantize="int4")
    with pytest.raises(AttributeError):
        index.quantize = None
    index.save(tmp_path / "graph")
    # Files do not record it: a reader is told or walks on floats.
    assert ApproxIndex.load(tmp_path / "graph").quantize is None
    assert ApproxIndex.from_bytes(index.to_bytes()).quantize is None
    with pytest.raises(TypeError):
        ApproxIndex(4, Metric.L2, 10, 4, 7, 9, "int8")
    with pytest.raises(TypeError):
        ApproxIndex.from_bytes(index.to_bytes(), "nearest", "int8")
