"""End-to-end tour: build indexes over 100,000 vectors, search, save, reload, and time it."""

import os
import tempfile
import time

import numpy as np

import zudarav

N, DIM, QUERIES, K = 100_000, 128, 200, 10


def timed(label, fn):
    start = time.perf_counter()
    result = fn()
    print(f"{label:<52} {time.perf_counter() - start:8.3f} s")
    return result


def main():
    rng = np.random.default_rng(42)
    # Embedding-like data: clusters in a 24-dimensional subspace of R^128.
    centres = rng.standard_normal((100, 24)) * 4
    latent = centres[rng.integers(0, 100, N)] + rng.standard_normal((N, 24))
    lift = rng.standard_normal((24, DIM)) / np.sqrt(24)
    vectors = (latent @ lift + 0.05 * rng.standard_normal((N, DIM))).astype(np.float32)
    ids = np.arange(N, dtype=np.uint64) * 7 + 1000  # the caller's own ids
    picks = rng.integers(0, N, QUERIES)
    queries = vectors[picks] + rng.normal(0, 0.05, (QUERIES, DIM)).astype(np.float32)
    print(f"zudarav {zudarav.__version__}: {N:,} vectors of dimension {DIM}, {QUERIES} queries, k={K}")

    flat = zudarav.FlatIndex(DIM, metric=zudarav.Metric.L2)
    timed(f"FlatIndex.add_batch ({N:,} vectors)", lambda: flat.add_batch(ids, vectors))
    exact = timed(f"FlatIndex.search x{QUERIES} (exact)", lambda: [flat.search(q, K) for q in queries])
    found = sum(hits[0][0] == int(ids[i]) for hits, i in zip(exact, picks))
    print(f"  the perturbed source vector ranked first for {found}/{QUERIES} queries")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "vectors.zdi")
        builder = zudarav.DiskIndexBuilder(DIM, metric=zudarav.Metric.L2)

        def build():
            for id_, row in zip(ids.tolist(), vectors):
                builder.add(id_, row)

        timed(f"DiskIndexBuilder.add x{N:,}", build)
        timed("DiskIndexBuilder.save (atomic)", lambda: builder.save(path))
        print(f"  file size {os.path.getsize(path) / 2**20:.1f} MiB")
        disk = timed("DiskIndex.open (maps and validates every byte)", lambda: zudarav.DiskIndex.open(path))
        mapped = timed(f"DiskIndex.search x{QUERIES}", lambda: [disk.search(q, K) for q in queries])
        print(f"  results identical to FlatIndex: {mapped == exact}")

        graph = zudarav.ApproxIndex(DIM, metric=zudarav.Metric.L2, capacity=N)
        timed(f"ApproxIndex.add_batch ({N:,} vectors, HNSW build)", lambda: graph.add_batch(ids, vectors))
        approx = timed(f"ApproxIndex.search x{QUERIES} (ef_search={graph.ef_search})",
                       lambda: [graph.search(q, K) for q in queries])
        recall = np.mean([len({i for i, _ in a} & {i for i, _ in e}) / K for a, e in zip(approx, exact)])
        print(f"  recall@{K} against the exact answers: {recall:.3f}")
        graph_path = os.path.join(folder, "graph.lrdb")
        timed("ApproxIndex.save (atomic)", lambda: graph.save(graph_path))
        reloaded = timed("ApproxIndex.load (validates, then rebuilds)", lambda: zudarav.ApproxIndex.load(graph_path))
        same = [reloaded.search(q, K) for q in queries] == approx
        print(f"  reloaded graph answers identically: {same}")

    flat.remove(int(ids[0]))
    print(f"  after removing id {int(ids[0])}: {len(flat):,} vectors, contains -> {flat.contains(int(ids[0]))}")


if __name__ == "__main__":
    main()
