"""End-to-end tour: build indexes over 200,000 vectors, search them, and time it."""

import time

import numpy as np

import zudarav

N, DIM, QUERIES, K = 200_000, 128, 200, 10


def timed(label, fn):
    start = time.perf_counter()
    result = fn()
    print(f"{label:<48} {time.perf_counter() - start:8.3f} s")
    return result


def main():
    rng = np.random.default_rng(42)
    vectors = rng.standard_normal((N, DIM), dtype=np.float32)
    ids = np.arange(N, dtype=np.uint64) * 7 + 1000  # the caller's own ids
    queries = vectors[rng.integers(0, N, QUERIES)] + rng.normal(0, 0.05, (QUERIES, DIM)).astype(np.float32)
    print(f"zudarav {zudarav.__version__}: {N:,} vectors of dimension {DIM}, {QUERIES} queries, k={K}")

    flat = zudarav.FlatIndex(DIM, metric=zudarav.Metric.L2)
    timed(f"FlatIndex.add_batch ({N:,} vectors)", lambda: flat.add_batch(ids, vectors))
    exact = timed(f"FlatIndex.search x{QUERIES} (exact)", lambda: [flat.search(q, K) for q in queries])
    print(f"  nearest to query 0: id {exact[0][0][0]} at squared distance {exact[0][0][1]:.4f}")

    flat.remove(int(ids[0]))
    print(f"  after removing id {int(ids[0])}: {len(flat):,} vectors, contains -> {flat.contains(int(ids[0]))}")


if __name__ == "__main__":
    main()
