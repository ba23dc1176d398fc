"""Saving and loading a sharded index, torn directories, dead shards and
their recovery."""

import json
import os
import time

import numpy as np
import pytest

pytest.importorskip("ray", reason="zudarav_ray needs Ray: pip install '.[ray]'")

import zudarav_ray  # noqa: E402
from zudarav import DiskIndex, FlatIndex, Metric  # noqa: E402
from zudarav_ray import ShardedIndex, shard_of  # noqa: E402

DIM = 6


def rows(n, seed):
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def answers(index, queries):
    ids, dist = index.search_batch(queries, 5)
    return ids.tolist(), dist.view(np.uint32).tolist()


def shard_files(directory):
    return sorted(name for name in os.listdir(directory) if name.startswith("shard-"))


@pytest.fixture(scope="module")
def graph(ray_session):
    """A 2-shard graph index with removals behind it, and query rows."""
    index = ShardedIndex(DIM, Metric.L2, 2, m=6, ef_construction=40, seed=3)
    data = rows(300, seed=1)
    index.add_batch(np.arange(300, dtype=np.uint64), data)
    index.remove(4)
    index.ef_search = 33
    return index, data[:25]


def test_a_loaded_graph_index_answers_as_the_saved_one(graph, tmp_path):
    index, queries = graph
    index.save(tmp_path / "one")
    description = json.loads((tmp_path / "one" / "manifest.json").read_text())
    assert {k: description[k] for k in ("dim", "metric", "kind", "shards", "placement")} == {
        "dim": DIM, "metric": "L2", "kind": "approx", "shards": 2, "placement": "splitmix64-mod",
    }
    assert description["params"] == {**index.params, "ef_search": 33}
    assert [f["name"] for f in description["files"]] == shard_files(tmp_path / "one")
    loaded = ShardedIndex.load(str(tmp_path / "one"))
    assert loaded.ef_search == 33 and loaded.params == index.params and len(loaded) == 299
    assert answers(loaded, queries) == answers(index, queries)
    assert loaded.search(queries[0], 5, ef_search=7) == index.search(queries[0], 5, ef_search=7)
    # The same inputs build the same shards: a second index saves the same bytes.
    twin = ShardedIndex(DIM, Metric.L2, 2, m=6, ef_construction=40, seed=3)
    twin.add_batch(np.arange(300, dtype=np.uint64), rows(300, seed=1))
    twin.remove(4)
    twin.ef_search = 33
    twin.save(tmp_path / "two")
    digests = [f["sha256"] for f in description["files"]]
    twin_files = json.loads((tmp_path / "two" / "manifest.json").read_text())["files"]
    assert [f["sha256"] for f in twin_files] == digests
    assert digests[0] != digests[1]


def test_flat_shards_save_disk_index_files_of_their_own_ids(ray_session, tmp_path):
    index = ShardedIndex(DIM, Metric.COSINE, 3, kind="flat", actor_options={"num_cpus": 0.5})
    ids = np.arange(0, 1000, 7, dtype=np.uint64)
    index.add_batch(ids, rows(len(ids), seed=2))
    index.save(tmp_path)
    description = json.loads((tmp_path / "manifest.json").read_text())
    owners = shard_of(ids, 3)
    for shard, entry in enumerate(description["files"]):
        with DiskIndex.open(tmp_path / entry["name"]) as disk:
            assert sorted(disk.ids().tolist()) == ids[owners == shard].tolist()
            assert disk.metric == Metric.COSINE
    loaded = ShardedIndex.load(tmp_path)
    queries = rows(10, seed=4)
    assert answers(loaded, queries) == answers(index, queries)


def test_each_save_replaces_the_previous_set(graph, tmp_path):
    index, queries = graph
    index.save(tmp_path)
    first = shard_files(tmp_path)
    index.save(tmp_path)
    second = shard_files(tmp_path)
    assert len(first) == len(second) == 2 and not set(first) & set(second)
    assert sorted(os.listdir(tmp_path)) == sorted(second + ["manifest.json"])


def torn(directory, file):
    """Damages for a saved directory: each leaves what a crash or a stray
    writer might, and returns what load must then do."""
    path = directory / file
    data = path.read_bytes()
    return {
        # A later save died after writing part of its shard files.
        "half-written next set": lambda: (
            (directory / file.replace(".g1.", ".g2.")).write_bytes(data[: len(data) // 2]),
            "loads",
        ),
        "flipped byte": lambda: (
            path.write_bytes(data[:40] + bytes([data[40] ^ 1]) + data[41:]),
            f"corrupt shard file {path}: SHA-256",
        ),
        "truncated file": lambda: (path.write_bytes(data[:-3]), f"corrupt shard file {path}"),
        "missing file": lambda: (path.unlink(), str(path)),
        "torn manifest": lambda: (
            (directory / "manifest.json").write_text('{"format": "zudarav-sharded-in'),
            f"corrupt manifest {directory / 'manifest.json'}",
        ),
    }


@pytest.mark.parametrize(
    "damage",
    ["half-written next set", "flipped byte", "truncated file", "missing file", "torn manifest"],
)
def test_a_damaged_directory_loads_the_complete_set_or_names_the_file(graph, tmp_path, damage):
    index, queries = graph
    index.save(tmp_path)
    file = shard_files(tmp_path)[1]
    _, expected = torn(tmp_path, file)[damage]()
    if expected == "loads":
        assert answers(ShardedIndex.load(tmp_path), queries) == answers(index, queries)
        index.save(tmp_path)  # the next save gets past the stray files and clears them
        assert all(".g3." in name for name in shard_files(tmp_path))
        return
    with pytest.raises((ValueError, FileNotFoundError)) as info:
        ShardedIndex.load(tmp_path)
    assert expected in str(info.value)


def test_a_dead_shard_is_named_and_recovered_from_the_last_save(kill_shard, tmp_path):
    index = ShardedIndex(DIM, Metric.L2, 2, kind="flat")
    data = rows(200, seed=6)
    ids = np.arange(200, dtype=np.uint64)
    index.add_batch(ids, data)
    single = FlatIndex(DIM, Metric.L2)
    single.add_batch(ids, data)
    queries = data[:10]
    with pytest.raises(RuntimeError, match="shard 1 cannot be restarted: this index was never"):
        kill_shard(index.actors[1])
        index.recover()
    index = ShardedIndex(DIM, Metric.L2, 2, kind="flat")
    index.add_batch(ids, data)
    index.save(tmp_path)
    assert index.recover() == []
    kill_shard(index.actors[0])
    on_shard_0 = next(i for i in range(1000, 2000) if shard_of([i], 2)[0] == 0)
    for call in (
        lambda: index.search(queries[0], 5),
        lambda: index.search_batch(queries, 5),
        lambda: len(index),
        lambda: index.add_batch([on_shard_0], data[:1]),
        lambda: index.get(on_shard_0),
    ):
        with pytest.raises(RuntimeError, match="shard 0 is down"):
            call()
    survivors = ids[shard_of(ids, 2) == 1]
    got = index.search_batch(queries, 5, allow_partial=True)
    want = single.search_batch(queries, 5, filter=survivors)
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    assert index.search(queries[0], 5, allow_partial=True) == single.search(
        queries[0], 5, filter=survivors
    )
    assert index.recover() == [0]
    assert answers(index, queries) == answers(single, queries)
    # Writes since the save are lost on the restarted shard only.
    index.add(1000, data[0])
    kill_shard(index.actors[int(shard_of([1000], 2)[0])])
    index.recover()
    assert 1000 not in index and len(index) == 200



def test_a_shard_ray_restarts_says_so_until_recovered(ray_session, tmp_path):
    ray = ray_session
    index = ShardedIndex(DIM, Metric.L2, 2, kind="flat", actor_options={"max_restarts": 1})
    data = rows(100, seed=8)
    index.add_batch(np.arange(100, dtype=np.uint64), data)
    index.save(tmp_path)
    ray.kill(index.actors[1], no_restart=False)
    # Calls succeed until the kill lands, and find the shard down while Ray
    # restarts it.
    for _ in range(1000):
        try:
            index.search(data[0], 3)
        except zudarav_ray.ShardDownError:
            time.sleep(0.05)
        except RuntimeError as exc:
            assert "shard 1 was restarted by Ray and holds no index" in str(exc)
            break
    else:
        pytest.fail("the restarted shard went unnoticed")
    assert index.recover() == [1]
    assert len(index) == 100 and index.search(data[0], 1) == [(0, 0.0)]
