# pyright: strict
"""Typed use of every class, with numpy arrays and with plain lists, as a
user's program would write it. test_typing.py type-checks this file and runs it."""

import os
import pathlib
import tempfile

import numpy as np
import numpy.typing as npt

import zudarav

DIM = 4


def rows(n: int) -> npt.NDArray[np.float32]:
    return np.random.default_rng(n).random((n, DIM), dtype=np.float32) + 0.5


def row(vectors: npt.NDArray[np.float32], i: int) -> npt.NDArray[np.float32]:
    # Indexing gives Any; a user's typed code hands on a typed 1-D array.
    one: npt.NDArray[np.float32] = vectors[i]
    return one


def use_metric() -> list[zudarav.Metric]:
    metrics = [zudarav.Metric.L2, zudarav.Metric.COSINE, zudarav.Metric.DOT]
    codes: list[int] = [int(m) for m in metrics]
    assert codes == [0, 1, 2] and zudarav.Metric.L2 != zudarav.Metric.DOT
    assert len({hash(m) for m in metrics}) == 3
    return metrics


def use_flat_index(metric: zudarav.Metric) -> None:
    vectors = rows(20)
    index = zudarav.FlatIndex(DIM, metric=metric)
    index.add_batch(np.arange(20, dtype=np.uint64), vectors)
    index.add_batch([100, 101], [[1.0, 2.0, 3.0, 4.0], [4, 3, 2, 1]])
    index.add_batch(range(200, 202), vectors[:2].astype(np.float64))
    reports: list[tuple[int, int]] = []
    index.add_batch([400], [[1, 2, 3, 4]], progress=lambda done, total: reports.append((done, total)))
    index.remove(400)
    index.add(300, row(vectors, 0))
    index.add(301, [0.5, 1, 1.5, 2])
    hits: list[tuple[int, float]] = index.search(row(vectors, 3), 5)
    hits += index.search([1.0, 2.0, 3.0, 4.0], k=2)
    stored: list[float] = index.get(301)
    assert stored == index.get_vector(301) == [0.5, 1.0, 1.5, 2.0]
    index.remove(300)
    assert not index.contains(300) and index.size() == len(index) == 25 and hits
    assert index.metric == metric and index.dimension == DIM


def use_approx_index(metric: zudarav.Metric, folder: pathlib.Path) -> None:
    vectors = rows(50)
    graph = zudarav.ApproxIndex(DIM, metric=metric, capacity=100, m=8, ef_construction=50, seed=7)
    graph.add_batch(np.arange(50, dtype=np.int64), vectors)
    graph.add_batch([60, 61], [[1, 2, 3, 4], [4.0, 3.0, 2.0, 1.0]], progress=True)
    graph.add_batch(np.arange(80, 90), rows(10), threads=2)
    graph.add(70, [1, 1, 1, 1])
    graph.upsert(70, row(vectors, 1).astype(np.float64))
    hits: list[tuple[int, float]] = graph.search(row(vectors, 2), 3, ef_search=20)
    hits += graph.search([1.0, 2.0, 3.0, 4.0], 3)
    graph.ef_search = 40
    graph.remove(0)
    graph.compact(progress=False)
    graph.compact(threads=1)
    assert graph.get(70) == graph.get_vector(70) and graph.contains(61) and hits
    settings: list[int] = [graph.ef_search, graph.tombstones, graph.dimension, graph.capacity, graph.m,
                           graph.ef_construction, graph.seed, graph.size(), len(graph)]
    assert settings[:7] == [40, 0, DIM, 100, 8, 50, 7] and graph.metric == metric
    graph.save(folder / "graph.lrdb")
    again = zudarav.ApproxIndex.load(str(folder / "graph.lrdb"), progress=None)
    assert again.search(row(vectors, 2), 3) == graph.search(row(vectors, 2), 3)


def use_disk_index(metric: zudarav.Metric, folder: pathlib.Path) -> None:
    vectors = rows(10)
    builder = zudarav.DiskIndexBuilder(DIM, metric=metric)
    for i in range(len(vectors)):
        builder.add(i, row(vectors, i))
    builder.add(10, [2.0, 2.0, 2.0, 2.0])
    assert builder.size() == len(builder) == 11 and builder.dimension == DIM
    path: os.PathLike[str] = folder / "vectors.zdi"
    builder.save(path)
    disk = zudarav.DiskIndex.open(os.fspath(path))
    hits: list[tuple[int, float]] = disk.search(row(vectors, 0), 2) + disk.search([2, 2, 2, 2], k=1)
    assert len(hits) == 3
    assert disk.get(10) == disk.get_vector(10) == [2.0] * DIM and disk.contains(3)
    assert disk.size() == len(disk) == 11 and disk.metric == metric and disk.dimension == DIM


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        for metric in use_metric():
            use_flat_index(metric)
            use_approx_index(metric, pathlib.Path(folder))
            use_disk_index(metric, pathlib.Path(folder))


if __name__ == "__main__":
    main()
