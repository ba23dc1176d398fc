"""ApproxIndex.load(..., mmap=True): the floats stay in the file, and the index behaves as one read whole."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from zudarav import ApproxIndex, DiskIndex, Metric

DIM = 12


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A graph file with removed slots and an upserted id, under each metric."""
    rng = np.random.default_rng(3)
    rows = rng.standard_normal((1500, DIM)).astype(np.float32)
    paths = {}
    for metric in (Metric.L2, Metric.COSINE, Metric.DOT):
        index = ApproxIndex(DIM, metric, m=8, ef_construction=40)
        index.add_batch(np.arange(1500, dtype=np.uint64), rows)
        for id_ in range(0, 1500, 7):
            index.remove(id_)
        index.upsert(3, rows[4])
        paths[metric] = tmp_path_factory.mktemp("graphs") / str(metric)
        index.save(paths[metric])
    return paths, rows


def answers(index, queries):
    allowed = list(range(0, 1500, 2))
    single = [index.search(q, 10) + index.search(q, 5, filter=allowed, ef_search=20) for q in queries]
    ids, distances = index.search_batch(queries, 10, threads=2, exclude=[1, 2, 5])
    return single, ids.tolist(), distances.tolist(), index.get_vector(3), len(index), index.tombstones


@pytest.mark.parametrize("metric", [Metric.L2, Metric.COSINE, Metric.DOT])
@pytest.mark.parametrize("quantize", [None, "int8", "int4"])
def test_a_mapped_index_answers_and_writes_as_one_read_whole(saved, metric, quantize):
    paths, rows = saved
    queries = rows[:30] + 0.01
    read = ApproxIndex.load(paths[metric], quantize=quantize)
    mapped = ApproxIndex.load(paths[metric], quantize=quantize, mmap=True)
    assert (read.mmap, mapped.mmap, mapped.quantize) == (False, True, quantize)
    assert mapped.to_bytes() == read.to_bytes() == paths[metric].read_bytes()
    assert answers(mapped, queries) == answers(read, queries)
    # Writes mix mapped slots and slots in memory.
    fresh = np.random.default_rng(8).standard_normal((40, DIM)).astype(np.float32)
    for index in (read, mapped):
        index.add_batch(np.arange(5000, 5040, dtype=np.uint64), fresh)
        index.upsert(10, fresh[0])
        index.remove(11)
    assert mapped.mmap
    assert mapped.to_bytes() == read.to_bytes()
    assert answers(mapped, queries) == answers(read, queries)
    for index in (read, mapped):
        index.compact()
    assert not mapped.mmap  # compaction reads every vector into memory
    assert answers(mapped, queries) == answers(read, queries)


def test_saving_over_the_mapped_file_keeps_both_sound(saved, tmp_path):
    paths, rows = saved
    path = tmp_path / "graph"
    path.write_bytes(paths[Metric.L2].read_bytes())
    mapped = ApproxIndex.load(path, quantize="int8", mmap=True)
    before = [mapped.search(q, 5) for q in rows[:10]]
    mapped.add(9999, rows[0] * 2)
    mapped.save(path)  # the rename leaves the mapping on the old file
    assert [mapped.search(q, 5) for q in rows[:10]][1:] == before[1:]
    assert mapped.get_vector(1) == rows[1].tolist()
    again = ApproxIndex.load(path, mmap=True)
    assert again.to_bytes() == mapped.to_bytes() and 9999 in again


def test_a_mapped_load_refuses_what_a_load_refuses(saved, tmp_path):
    paths, _ = saved
    data = bytearray(paths[Metric.L2].read_bytes())
    first_value = 96 + 16  # the header, then slot 0's id, level and flags
    data[first_value:first_value + 4] = np.float32(np.nan).tobytes()
    (tmp_path / "nan").write_bytes(bytes(data))
    (tmp_path / "short").write_bytes(bytes(data[: len(data) // 2]))
    for name in ("nan", "short"):
        with pytest.raises(ValueError) as read:
            ApproxIndex.load(tmp_path / name)
        with pytest.raises(ValueError) as mapped:
            ApproxIndex.load(tmp_path / name, mmap=True)
        assert str(mapped.value) == str(read.value)
    # Only a regular file maps: the error DiskIndex.open gives, without waiting for a writer.
    os.mkfifo(tmp_path / "fifo")
    with pytest.raises(OSError) as fifo:
        ApproxIndex.load(tmp_path / "fifo", mmap=True)
    with pytest.raises(OSError) as disk:
        DiskIndex.open(tmp_path / "fifo")
    assert str(fifo.value) == str(disk.value)


def test_mapped_floats_take_no_anonymous_memory(tmp_path):
    rows = np.random.default_rng(5).standard_normal((8000, 256)).astype(np.float32)
    index = ApproxIndex(256, m=4, ef_construction=8)
    index.add_batch(np.arange(len(rows), dtype=np.uint64), rows)
    index.save(tmp_path / "graph")
    script = textwrap.dedent(
        """
        import sys
        from zudarav import ApproxIndex

        def anon():
            with open("/proc/self/status") as status:
                return next(int(l.split()[1]) * 1024 for l in status if l.startswith("RssAnon"))

        before = anon()
        index = ApproxIndex.load(sys.argv[1], quantize="int8", mmap=sys.argv[2] == "1")
        index.search([0.0] * 256, 10)
        print(anon() - before)
        """
    )
    grown = {
        mmap: int(subprocess.check_output([sys.executable, "-c", script, str(tmp_path / "graph"), mmap]))
        for mmap in ("0", "1")
    }
    floats = rows.nbytes
    assert grown["0"] > floats
    assert grown["1"] < floats / 2  # codes, links and ids only
