"""ShardedIndex answers as one index: exact merges, the single classes'
errors, writes routed by placement, batches that are all or nothing, their
progress, and copies that call the same shards."""

import gc
import pickle
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

pytest.importorskip("ray", reason="zudarav_ray needs Ray: pip install '.[ray]'")

import zudarav_ray  # noqa: E402
from zudarav import ApproxIndex, FlatIndex, Metric  # noqa: E402
from zudarav_ray import shard_of  # noqa: E402
from zudarav_ray.merge import merge_lists, merge_rows  # noqa: E402

DIM = 8


def tied_rows(n=600, seed=3):
    """Random rows where every fourth one repeats an earlier row, so many
    distances tie and only the id order separates them."""
    rng = np.random.default_rng(seed)
    rows = rng.standard_normal((n, DIM)).astype(np.float32)
    rows[::4] = rows[1::4][: len(rows[::4])]
    ids = rng.permutation(10 * n)[:n].astype(np.uint64)
    return ids, rows


def shard_ids(index):
    """The ids each shard actor holds."""
    ray = pytest.importorskip("ray")
    return [set(ray.get(actor.ids.remote()).tolist()) for actor in index.actors]


@pytest.fixture(scope="module", params=[Metric.L2, Metric.COSINE, Metric.DOT], ids=str)
def flat_pair(request, ray_session):
    """A 3-shard flat index and one FlatIndex holding the same rows."""
    ids, rows = tied_rows()
    sharded = zudarav_ray.ShardedIndex(DIM, request.param, 3, kind="flat")
    single = FlatIndex(DIM, request.param)
    sharded.add_batch(ids, rows)
    single.add_batch(ids, rows)
    return sharded, single, rows


def test_flat_shards_answer_bit_for_bit_as_one_flat_index(flat_pair):
    sharded, single, rows = flat_pair
    queries = np.concatenate([rows[:40], np.random.default_rng(8).standard_normal((40, DIM))])
    queries = queries.astype(np.float32)
    allowed = np.sort(single.ids())[::3]
    excluded = allowed[::2]
    lists = [allowed[i % 3 :: 3] for i in range(len(queries))]
    for options in ({}, {"filter": allowed}, {"filter": allowed.tolist()}, {"exclude": excluded},
                    {"filter": allowed, "exclude": excluded.tolist()}):
        for k in (1, 7, 50, 700):
            got_ids, got_dist = sharded.search_batch(queries, k, **options)
            want_ids, want_dist = single.search_batch(queries, k, **options)
            assert got_ids.dtype == np.uint64 and got_dist.dtype == np.float32
            assert np.array_equal(got_ids, want_ids)
            assert np.array_equal(got_dist.view(np.uint32), want_dist.view(np.uint32))
        for query in queries[::8]:
            assert sharded.search(query, 9, **options) == single.search(query, 9, **options)
    got_ids, got_dist = sharded.search_batch(queries, 9, filters=lists, exclude=excluded)
    want_ids, want_dist = single.search_batch(queries, 9, filters=lists, exclude=excluded)
    assert np.array_equal(got_ids, want_ids)
    assert np.array_equal(got_dist.view(np.uint32), want_dist.view(np.uint32))
    empty = np.zeros((0, DIM), np.float32)
    assert [a.shape for a in sharded.search_batch(empty, 4)] == [(0, 4), (0, 4)]
    assert len(sharded) == sharded.size() == len(single)
    assert sorted(sharded.ids().tolist()) == sorted(single.ids().tolist())


def test_ids_live_on_the_shard_placement_names(flat_pair):
    sharded, single, _ = flat_pair
    held = shard_ids(sharded)
    owners = shard_of(single.ids(), 3)
    for id_, owner in zip(single.ids().tolist(), owners.tolist()):
        assert id_ in held[owner]
    assert sum(map(len, held)) == len(single)


def failing_calls(rows, stored_id):
    """Calls that every index refuses, as (name, args, kwargs)."""
    fresh = [10**9, 10**9 + 1]
    return [
        ("add", (stored_id, rows[0]), {}),
        ("add", (-1, rows[0]), {}),
        ("add", (10**9, rows[0][:3]), {}),
        ("add", (10**9, [np.nan] * DIM), {}),
        ("add", ("x", rows[0]), {}),
        ("add_batch", (fresh, rows[:3]), {}),
        ("add_batch", (fresh, [rows[0], rows[1][:5]]), {}),
        ("add_batch", (fresh, np.full((2, DIM), np.inf)), {}),
        ("add_batch", ([10**9, 10**9], rows[:2]), {}),
        # The first id in batch order that repeats or is stored is named.
        ("add_batch", ([10**9, stored_id, 10**9], rows[:3]), {}),
        ("add_batch", ([10**9, 10**9 + 1, 10**9, stored_id], rows[:4]), {}),
        # Ids are converted first, then the rows checked, then ids looked up.
        ("add_batch", ([5, -3, 5], "rows"), {}),
        ("add_batch", (None, rows[:1]), {}),
        ("add_batch", ([10**9, 10**9], np.full((2, DIM), np.inf)), {}),
        ("add_batch", ([stored_id, 10**9], rows[:3]), {}),
        ("add_batch", (np.array([[1, 2]], dtype=np.uint64), rows[:2]), {}),
        ("add_batch", (np.array([5, -3]), rows[:2]), {}),
        ("add_batch", ([1, 2], "rows"), {}),
        ("add_batch", (5, rows[:1]), {}),
        ("add_batch", (fresh, rows[:2]), {"progress": np.True_}),
        ("remove", (10**9,), {}),
        ("remove", (2**64,), {}),
        ("get", (10**9,), {}),
        ("contains", (-5,), {}),
        ("search", (rows[0], 0), {}),
        ("search", (rows[0][:4], 3), {}),
        ("search", (rows[0], 3), {"filter": [-1]}),
        ("search", (rows[0], 3), {"filter": 5}),
        ("search", (rows[0], 3), {"exclude": [-1]}),
        ("search_batch", (rows[:3], 3), {"filters": [[1]]}),
        ("search_batch", (rows[:3], 3), {"filter": [1], "filters": [[1]] * 3}),
        ("search_batch", (rows[:3], 3), {"filters": [[1], [2], [-1]]}),
        ("search_batch", (rows[:3], 3), {"threads": 0}),
        ("search_batch", (rows[:3, :4], 3), {}),
        ("search_batch", ([rows[0], [np.nan] * DIM], 3), {}),
    ]


def raised(call):
    with pytest.raises(Exception) as info:
        call()
    return type(info.value), str(info.value)


def test_refused_calls_raise_what_one_index_raises_and_change_nothing(flat_pair):
    sharded, single, rows = flat_pair
    stored_id = int(single.ids()[5])
    before = len(sharded)
    for name, args, kwargs in failing_calls(rows, stored_id):
        want = raised(lambda: getattr(single, name)(*args, **kwargs))
        assert raised(lambda: getattr(sharded, name)(*args, **kwargs)) == want, (name, args)
    assert len(sharded) == before and 10**9 not in sharded


@pytest.fixture(scope="module")
def graph_pair(ray_session):
    """A 2-shard graph index and its rows; nothing is written to it."""
    ids, rows = tied_rows(400, seed=5)
    sharded = zudarav_ray.ShardedIndex(
        DIM, Metric.COSINE, 2, m=8, ef_construction=64, seed=7, prune="diverse"
    )
    sharded.add_batch(iter(ids.tolist()), rows.astype(np.float64))
    return sharded, ids, rows


def test_graph_shards_are_built_from_derived_seeds_and_merged(graph_pair):
    sharded, ids, rows = graph_pair
    owners = shard_of(ids, 2)
    alone = []
    for shard in range(2):
        # The same shard built alone, from its part in batch order.
        index = ApproxIndex(DIM, Metric.COSINE, m=8, ef_construction=64,
                            seed=zudarav_ray.shard_seed(7, shard), prune="diverse")
        index.add_batch(ids[owners == shard], rows[owners == shard])
        alone.append(index)
    queries = rows[::10]
    for options in ({}, {"ef_search": 120, "threads": 1}, {"filter": ids[::2]}):
        got = sharded.search_batch(queries, 6, **options)
        want = merge_rows([index.search_batch(queries, 6, **options) for index in alone], 6)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    lists = [index.search(rows[3], 4, ef_search=9) for index in alone]
    assert sharded.search(rows[3], 4, ef_search=9) == merge_lists(lists, 4)
    assert sharded.params == {"capacity": 100000, "m": 8, "ef_construction": 64, "seed": 7,
                              "prune": "diverse"}


def test_graph_parameters_are_checked_as_one_index_checks_them(graph_pair):
    sharded, ids, rows = graph_pair
    probe = ApproxIndex(DIM, Metric.COSINE)
    for bad in (-1, "x", 2**64):
        want = raised(lambda: setattr(probe, "ef_search", bad))
        assert raised(lambda: setattr(sharded, "ef_search", bad)) == want
        want = raised(lambda: probe.search(rows[0], 3, ef_search=bad))
        assert raised(lambda: sharded.search(rows[0], 3, ef_search=bad)) == want
    assert sharded.ef_search == 50
    bad_constructors = [
        ((DIM, Metric.L2), {"m": 1}),
        ((0, Metric.L2), {}),
        ((DIM, "L2"), {}),
        ((DIM, Metric.L2), {"seed": -1}),
        ((DIM, Metric.L2), {"prune": "widest"}),
        ((DIM, Metric.L2), {"bogus": 1}),
    ]
    for args, kwargs in bad_constructors:
        want = raised(lambda: ApproxIndex(*args, **kwargs))
        assert raised(lambda: zudarav_ray.ShardedIndex(*args, 2, **kwargs)) == want, kwargs
    for kwargs, message in (({"shards": 0}, "shards must be > 0"),
                            ({"shards": 2, "kind": "tree"}, "kind must be 'approx' or 'flat'")):
        with pytest.raises(ValueError, match=message):
            zudarav_ray.ShardedIndex(DIM, Metric.L2, **kwargs)


@pytest.mark.parametrize("kind", ["approx", "flat"])
def test_writes_reach_the_owning_shard(ray_session, kind):
    params = {"m": 6, "ef_construction": 30} if kind == "approx" else {}
    index = zudarav_ray.ShardedIndex(DIM, Metric.L2, 2, kind=kind, **params)
    ids, rows = tied_rows(200, seed=11)
    index.add_batch(ids, rows)
    index.add(10**12, rows[0] + 1)
    assert index.get(10**12) == (rows[0] + 1).tolist() and 10**12 in index
    index.upsert(int(ids[1]), rows[2] * 2)
    index.upsert(10**12 + 1, rows[3])
    index.remove(int(ids[0]))
    assert index.get(int(ids[1])) == (rows[2] * 2).tolist()
    assert int(ids[0]) not in index and index.contains(10**12 + 1)
    # Integers reach the shards narrowed through double, as an index
    # narrows them (2**53 + 2**29 + 1 rounds to float32 differently directly).
    big_row = np.full((1, DIM), 2**53 + 2**29 + 1, dtype=np.int64)
    index.add_batch([7 * 10**12], big_row)
    reference = FlatIndex(DIM, Metric.L2)
    reference.add_batch([7 * 10**12], big_row)
    assert index.get(7 * 10**12) == reference.get(7 * 10**12)
    index.remove(7 * 10**12)
    assert len(index) == 201
    assert all(hit[0] != int(ids[0]) for hit in index.search(rows[0], 20))
    held = shard_ids(index)
    for id_ in (10**12, 10**12 + 1, int(ids[1])):
        assert id_ in held[int(shard_of([id_], 2)[0])]
    if kind == "approx":
        assert index.tombstones == 3
        index.compact()
        assert index.tombstones == 0 and len(index) == 201
        assert index.search(rows[3], 2) == [(int(ids[3]), 0.0), (10**12 + 1, 0.0)]
    else:
        with pytest.raises(AttributeError):
            index.compact()
        assert not hasattr(index, "ef_search") and not hasattr(index, "tombstones")


def test_graph_shards_build_and_compact_on_the_threads_given(ray_session, tmp_path):
    ids, rows = tied_rows(1000, seed=17)
    params = {"m": 6, "ef_construction": 30, "seed": 9}
    sharded = zudarav_ray.ShardedIndex(DIM, Metric.L2, 2, **params)
    for bad in (0, "2"):
        want = raised(lambda: ApproxIndex(DIM, Metric.L2).add_batch(ids, rows, threads=bad))
        assert raised(lambda: sharded.add_batch(ids, rows, threads=bad)) == want
        assert raised(lambda: sharded.compact(threads=bad)) == want
    want = raised(lambda: ApproxIndex(DIM, Metric.L2).compact(progress=np.True_))
    assert raised(lambda: sharded.compact(progress=np.True_)) == want
    assert len(sharded) == 0
    sharded.add_batch(ids, rows, threads=3)
    gone = ids[::4]
    for id_ in gone.tolist():
        sharded.remove(id_)
    sharded.compact(threads=2)
    sharded.save(tmp_path)
    owners = shard_of(ids, 2)
    for shard in range(2):
        def built(**options):
            index = ApproxIndex(DIM, Metric.L2, m=6, ef_construction=30,
                                seed=zudarav_ray.shard_seed(9, shard))
            index.add_batch(ids[owners == shard], rows[owners == shard], **options)
            return index
        alone = built(threads=3)
        assert alone.to_bytes() != built().to_bytes()  # the data tells the two builds apart
        for id_ in gone[shard_of(gone, 2) == shard].tolist():
            alone.remove(id_)
        alone.compact(threads=2)
        (saved,) = tmp_path.glob(f"shard-{shard:04d}.*")
        assert saved.read_bytes() == alone.to_bytes()


def test_a_batch_a_shard_fails_to_apply_is_taken_back(kill_shard, tmp_path, monkeypatch):
    index = zudarav_ray.ShardedIndex(DIM, Metric.L2, 3, kind="flat")
    ids, rows = tied_rows(300, seed=13)
    index.add_batch(ids[:100], rows[:100])
    index.save(tmp_path)
    before = shard_ids(index)

    # Shard 1 dies after the batch has been checked and before it is applied.
    checked = zudarav_ray.sharded_index._first_repeat

    def kill_shard_one(batch_ids):
        kill_shard(index.actors[1])
        return checked(batch_ids)

    monkeypatch.setattr(zudarav_ray.sharded_index, "_first_repeat", kill_shard_one)
    with pytest.raises(RuntimeError, match="shard 1 is down"):
        index.add_batch(ids[100:], rows[100:])
    monkeypatch.undo()
    assert index.recover() == [1]
    assert shard_ids(index) == before
    index.add_batch(ids[100:], rows[100:])
    assert len(index) == 300


def test_threads_search_together_and_write_one_at_a_time(flat_pair):
    sharded, single, rows = flat_pair
    queries = rows[::5]
    with ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(lambda k: sharded.search_batch(queries, k), range(1, 9)))
    for k, (ids, dist) in enumerate(answers, start=1):
        want_ids, want_dist = single.search_batch(queries, k)
        assert np.array_equal(ids, want_ids) and np.array_equal(dist, want_dist)

    # Two threads add the same batch: one stores it, the other is refused.
    # Unserialised, both could pass the checks and then take each other's
    # parts back; a few tries give that a chance to show.
    before = len(sharded)
    for attempt in range(5):
        fresh = np.arange(50, dtype=np.uint64) + 10**9 + 100 * attempt

        def add(_):
            try:
                sharded.add_batch(fresh, rows[:50])
                return "stored"
            except ValueError as exc:
                return str(exc)

        with ThreadPoolExecutor(2) as pool:
            outcomes = sorted(pool.map(add, range(2)))
        assert outcomes == [f"duplicate id: {fresh[0]}", "stored"]
        assert len(sharded) == before + 50
        for id_ in fresh.tolist():
            sharded.remove(id_)


class Refused(Exception):
    pass


def test_progress_follows_the_shards_and_what_it_raises_is_raised(ray_session):
    index = zudarav_ray.ShardedIndex(DIM, Metric.L2, 3, m=6, ef_construction=30)
    ids, rows = tied_rows(300, seed=19)
    reports = []

    def record(done, total):
        reports.append((done, total))

    def refuse(done, total):
        record(done, total)
        raise Refused

    index.add_batch(ids[:200], rows[:200], progress=record)
    done = [d for d, _ in reports]
    assert {t for _, t in reports} == {200} and done[-1] == 200
    parts = np.bincount(shard_of(ids[:200], 3))
    assert sorted(np.diff([0, *done]).tolist()) == sorted(parts.tolist())
    reports.clear()
    with pytest.raises(Refused):
        index.add_batch(ids[200:], rows[200:], progress=refuse)
    # No report after the one that raised, and no shard keeps its part.
    assert len(reports) == 1 and len(index) == 200
    assert index.tombstones > 0
    with pytest.raises(Refused):
        index.compact(progress=refuse)
    assert index.tombstones == 0  # every shard compacted all the same
    reports.clear()
    index.remove(int(ids[0]))
    index.compact(progress=record)
    assert reports == [(1, 3), (2, 3), (3, 3)] and index.tombstones == 0
    index.add_batch(ids[200:], rows[200:])
    assert len(index) == 299


def test_a_pickled_index_calls_the_same_shards(ray_session):
    ray = ray_session
    index = zudarav_ray.ShardedIndex(DIM, Metric.L2, 2, kind="flat")
    ids, rows = tied_rows(100, seed=23)
    index.add_batch(ids, rows)
    copy = pickle.loads(pickle.dumps(index))
    copy.add(10**9, rows[0])
    assert 10**9 in index
    del copy
    gc.collect()

    @ray.remote
    def search(sharded, queries):
        return sharded.search_batch(queries, 5)

    got = ray.get(search.remote(index, rows[:10]))
    want = index.search_batch(rows[:10], 5)
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    assert len(index) == 101  # the copies' ends left the shards running
