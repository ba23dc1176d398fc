"""Saving and loading a sharded index, torn directories, manifests that
misdescribe their shards, what interrupted saves leave, dead shards and
their recovery."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

pytest.importorskip("ray", reason="zudarav_ray needs Ray: pip install '.[ray]'")

import zudarav_ray  # noqa: E402
from zudarav import ApproxIndex, DiskIndex, FlatIndex, Metric  # noqa: E402
from zudarav_ray import ShardedIndex, shard_of, shard_seed  # noqa: E402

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
    """A 2-shard graph index with removals behind it, and query rows; its
    shards have grown past their capacity."""
    index = ShardedIndex(DIM, Metric.L2, 2, capacity=100, m=6, ef_construction=40, seed=3)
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
    twin = ShardedIndex(DIM, Metric.L2, 2, capacity=100, m=6, ef_construction=40, seed=3)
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


@pytest.fixture(scope="module")
def saved(graph, tmp_path_factory):
    """Saved directories by kind: `graph`, and a 2-shard flat index of ids
    0..99 in order."""
    directories = {kind: tmp_path_factory.mktemp(kind) for kind in ("approx", "flat")}
    graph[0].save(directories["approx"])
    flat = ShardedIndex(DIM, Metric.COSINE, 2, kind="flat")
    flat.add_batch(np.arange(100, dtype=np.uint64), rows(100, seed=9))
    flat.save(directories["flat"])
    return directories


def put(description, directory, shard, data):
    """Writes `data` as shard `shard`'s file and records its size and digest."""
    entry = description["files"][shard]
    (directory / entry["name"]).write_bytes(data)
    entry.update(size=len(data), sha256=hashlib.sha256(data).hexdigest())


def swap_contents(description, directory):
    contents = [(directory / entry["name"]).read_bytes() for entry in description["files"]]
    for shard, data in enumerate(reversed(contents)):
        put(description, directory, shard, data)


FIRST_ON_SHARD_1 = int(np.flatnonzero(shard_of(np.arange(100), 2) == 1)[0])
SLOTS_ON_SHARD_0 = int(np.count_nonzero(shard_of(np.arange(300), 2) == 0))  # of `graph`

# Edits that keep every digest right, on the saved directory of a kind, and
# the error load then raises ({0}, {1}: the shard files; {manifest}).
MISDESCRIBED = {
    "metric": (
        "approx", lambda d, root: d.update(metric="COSINE"),
        "corrupt shard file {0}: metric Metric.L2, expected Metric.COSINE from the manifest",
    ),
    "dimension": (
        "approx", lambda d, root: d.update(dim=DIM + 1),
        f"corrupt shard file {{0}}: dimension {DIM}, expected {DIM + 1} from the manifest",
    ),
    "capacity": (
        "approx", lambda d, root: d["params"].update(capacity=1000),
        f"corrupt shard file {{0}}: capacity {SLOTS_ON_SHARD_0}, expected 1000 from the manifest",
    ),
    "m": (
        "approx", lambda d, root: d["params"].update(m=7),
        "corrupt shard file {0}: m 6, expected 7 from the manifest",
    ),
    "ef_construction": (
        "approx", lambda d, root: d["params"].update(ef_construction=41),
        "corrupt shard file {0}: ef_construction 40, expected 41 from the manifest",
    ),
    "seed": (
        "approx", lambda d, root: d["params"].update(seed=4),
        f"corrupt shard file {{0}}: seed {shard_seed(3, 0)},"
        f" expected {shard_seed(4, 0)} from the manifest",
    ),
    "file of another dimension": (
        "approx", lambda d, root: put(d, root, 1, ApproxIndex(DIM + 1, Metric.L2).to_bytes()),
        f"corrupt shard file {{1}}: dimension {DIM + 1}, expected {DIM} from the manifest",
    ),
    "file of the other kind": (
        "approx", lambda d, root: put(d, root, 1, FlatIndex(DIM, Metric.L2).to_bytes()),
        "corrupt shard file {1}: corrupt file",
    ),
    "entries swapped": (
        "approx", lambda d, root: d["files"].reverse(),
        "corrupt manifest {manifest}: file entry 0 names 'shard-0001.g1.lrdb', not"
        " 'shard-0000.g1.lrdb'",
    ),
    "generation": (
        "approx", lambda d, root: d.update(generation=2),
        "corrupt manifest {manifest}: file entry 0 names 'shard-0000.g1.lrdb', not"
        " 'shard-0000.g2.lrdb'",
    ),
    "contents swapped": (
        "flat", swap_contents,
        f"corrupt shard file {{0}}: id {FIRST_ON_SHARD_1} belongs on shard 1",
    ),
}


@pytest.mark.parametrize("edit", list(MISDESCRIBED))
def test_a_manifest_that_misdescribes_its_shards_is_refused(
    saved, tmp_path, monkeypatch, await_death, edit
):
    kind, change, message = MISDESCRIBED[edit]
    root = tmp_path / "copy"
    shutil.copytree(saved[kind], root)
    description = json.loads((root / "manifest.json").read_text())
    files = [root / entry["name"] for entry in description["files"]]
    change(description, root)
    (root / "manifest.json").write_text(json.dumps(description))
    started = []
    new_actor = ShardedIndex._new_actor

    def recorded_actor(self, shard):
        started.append(new_actor(self, shard))
        return started[-1]

    monkeypatch.setattr(ShardedIndex, "_new_actor", recorded_actor)
    with pytest.raises(ValueError) as info:
        ShardedIndex.load(root)
    assert str(info.value).startswith(message.format(*files, manifest=root / "manifest.json"))
    for actor in started:
        await_death(actor)


INTERRUPTED_SAVE = """
import resource, signal, sys
import numpy as np
from zudarav import FlatIndex
from zudarav_ray import manifest

# The first write past 64 bytes kills the process mid-save (Python ignores
# SIGXFSZ unless told otherwise).
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
if sys.argv[1].endswith(manifest.NAME):
    manifest.write_atomically(sys.argv[1], bytes(1000))
else:
    index = FlatIndex(8)
    index.add_batch(np.arange(100), np.ones((100, 8)))
    index.save(sys.argv[1])
"""


def test_a_save_removes_the_temporaries_of_interrupted_saves(graph, tmp_path):
    index, _ = graph
    for name in ("shard-0001.g1.lrdb", "shard-0000.g4.zdi", "manifest.json"):
        killed = subprocess.run([sys.executable, "-c", INTERRUPTED_SAVE, tmp_path / name])
        assert killed.returncode < 0
    others = ["notes.txt", ".foo.tmp", ".notes.txt.12.0.tmp"]
    for name in others:
        (tmp_path / name).write_text("kept")
    assert len(os.listdir(tmp_path)) == 6  # a temporary of each interrupted save
    index.save(tmp_path)
    assert sorted(os.listdir(tmp_path)) == sorted([*others, *shard_files(tmp_path), "manifest.json"])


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


def test_a_search_no_shard_answers_is_padded_as_one_empty_index_pads(kill_shard):
    index = ShardedIndex(DIM, Metric.L2, 2, kind="flat")
    data = rows(20, seed=8)
    index.add_batch(np.arange(20, dtype=np.uint64), data)
    for actor in index.actors:
        kill_shard(actor)
    got = index.search_batch(data[:3], 4, allow_partial=True)
    want = FlatIndex(DIM, Metric.L2).search_batch(data[:3], 4)
    assert [a.dtype for a in got] == [a.dtype for a in want]
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    assert index.search(data[0], 4, allow_partial=True) == []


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
