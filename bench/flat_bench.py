#!/usr/bin/env python3
"""FlatIndex benchmark against faiss, numpy, the memory-streaming limit and hnswlib.

Run from the repository root with the built module on the path:

    PYTHONPATH=build-bench/python python bench/flat_bench.py [--quick]

Every ratio is peer time / our time, so above 1.0 means we are faster.
After a warm-up the contenders of a table row take turns over several rounds;
times are medians over rounds and ratios medians of the per-round ratios, so a
change in machine load moves both sides alike. All data comes from fixed
seeds. The script restarts itself once without the OpenBLAS core-type
overrides so that numpy runs the kernel meant for this CPU.
"""

import argparse
import contextlib
import os
import sys
import time
from dataclasses import dataclass

import bench_common as bc

bc.reexec_without_openblas_overrides()  # before numpy loads OpenBLAS

import faiss  # noqa: E402
import hnswlib  # noqa: E402
import numpy as np  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

try:
    import zudarav  # noqa: E402
except ImportError as exc:
    sys.exit(
        f"cannot import zudarav ({exc}); build it with -DZUDARAV_BUILD_PYTHON=ON and run "
        "with PYTHONPATH=<build dir>/python"
    )

K = 10
DATA_SEED = 1729
QUERY_SEED = 4104
N_QUERIES = 64
METRICS = ("L2", "DOT", "COSINE")
FAISS_DEFAULT_THREADS = faiss.omp_get_max_threads()


@dataclass(frozen=True)
class Plan:
    scans: tuple  # (n, dim) of each scanned data set
    add: tuple  # (n, dim) of the bulk insert
    reps: int
    rep_seconds: float
    add_reps: int


FULL = Plan(
    scans=((1_000_000, 128), (200_000, 768), (20_000, 128)),
    add=(1_000_000, 128),
    reps=7,
    rep_seconds=0.3,
    add_reps=5,
)
QUICK = Plan(
    scans=((100_000, 128), (20_000, 768), (20_000, 128)),
    add=(100_000, 128),
    reps=3,
    rep_seconds=0.05,
    add_reps=3,
)


def dataset(n, dim):
    rng = np.random.default_rng([DATA_SEED, n, dim])
    return rng.standard_normal((n, dim), dtype=np.float32)


def queries(dim):
    rng = np.random.default_rng([QUERY_SEED, dim])
    return list(rng.standard_normal((N_QUERIES, dim), dtype=np.float32))


def normalised(x):
    return x / np.linalg.norm(x, axis=-1, keepdims=True)


def our_index(metric, data):
    index = zudarav.FlatIndex(data.shape[1], metric=getattr(zudarav.Metric, metric))
    index.add_batch(np.arange(len(data), dtype=np.uint64), data)
    assert len(index) == len(data)
    return index


def faiss_search(metric, data, data_normalised):
    """A faiss flat index for the metric and its one-query search; cosine is
    inner product over pre-normalised vectors, as a faiss user would do it."""
    if metric == "L2":
        index = faiss.IndexFlatL2(data.shape[1])
        index.add(data)
        return lambda q, k: index.search(q.reshape(1, -1), k)
    index = faiss.IndexFlatIP(data.shape[1])
    if metric == "DOT":
        index.add(data)
        return lambda q, k: index.search(q.reshape(1, -1), k)
    index.add(data_normalised)
    return lambda q, k: index.search(normalised(q).reshape(1, -1), k)


def numpy_search(metric, data, data_normalised):
    """Brute force in numpy: one matrix-vector product, argpartition, then a
    sort of the k survivors. L2 uses precomputed row norms (|x|^2 - 2 x.q)."""
    if metric == "L2":
        norms = np.einsum("ij,ij->i", data, data)

        def search(q, k):
            d = norms - 2.0 * (data @ q)
            top = np.argpartition(d, k)[:k]
            top = top[np.argsort(d[top])]
            return top, d[top] + q @ q

        return search
    matrix = data if metric == "DOT" else data_normalised

    def search(q, k):
        s = matrix @ (q if metric == "DOT" else normalised(q))
        top = np.argpartition(s, -k)[-k:]
        top = top[np.argsort(-s[top])]
        return top, -s[top]

    return search


def agreement(ours, faiss_fn, qs):
    """Queries on which our top-k ids equal faiss's as sets (ties may order differently)."""
    same = 0
    for q in qs:
        mine = {i for i, _ in ours.search(q, K)}
        theirs = {int(i) for i in faiss_fn(q, K)[1][0]}
        same += mine == theirs
    return f"{same}/{len(qs)}"


@contextlib.contextmanager
def faiss_threads(n):
    faiss.omp_set_num_threads(n)
    try:
        yield
    finally:
        faiss.omp_set_num_threads(FAISS_DEFAULT_THREADS)


def one_blas_thread():
    return threadpool_limits(limits=1, user_api="blas")


PEERS = ("faiss 1t", f"faiss {FAISS_DEFAULT_THREADS}t", "numpy 1t", "numpy dflt")


def scan_block(plan, stream_sum, n, dim):
    data = dataset(n, dim)
    data_normalised = normalised(data)
    inputs = [(q, K) for q in queries(dim)]
    mb = data.nbytes / 1e6
    print(
        f"\n== search k={K}, one query at a time: {n:,} x {dim} float32 ({mb:,.0f} MB);"
        f" load avg {os.getloadavg()[0]:.2f} =="
    )
    print(f"{'metric':7} {'ours':>11} | " + " | ".join(f"{p:>11} {'ratio':>6}" for p in PEERS) + " | faiss ids agree")
    for metric in METRICS:
        ours = our_index(metric, data)
        peer_faiss = faiss_search(metric, data, data_normalised)
        peer_numpy = numpy_search(metric, data, data_normalised)
        with faiss_threads(1):
            agree = agreement(ours, peer_faiss, [q for q, _ in inputs[:8]])
        contenders = {
            "ours": bc.Calls(ours.search, inputs),
            PEERS[0]: bc.Calls(peer_faiss, inputs, lambda: faiss_threads(1)),
            PEERS[1]: bc.Calls(peer_faiss, inputs),
            PEERS[2]: bc.Calls(peer_numpy, inputs, one_blas_thread),
            PEERS[3]: bc.Calls(peer_numpy, inputs),
        }
        if metric == "L2":
            contenders["stream"] = bc.Calls(stream_sum, [(data.ctypes.data, data.size)])
        samples = bc.race(contenders, plan.reps, plan.rep_seconds)
        cells = " | ".join(
            f"{bc.fmt_time(bc.median(samples[p]))} {bc.paired_ratio(samples, p, 'ours'):6.2f}" for p in PEERS
        )
        print(f"{metric:7} {bc.fmt_time(bc.median(samples['ours']))} | {cells} | {agree}", flush=True)
        if metric == "L2":
            l2_samples = samples
        del ours, peer_faiss, peer_numpy

    gbs_stream = data.nbytes / bc.median(l2_samples["stream"]) / 1e9
    gbs_l2 = data.nbytes / bc.median(l2_samples["ours"]) / 1e9
    print(
        f"streaming read of the same {mb:,.0f} MB (cc -O2 summing loop, {stream_sum.bits}-bit loads): "
        f"{bc.fmt_time(bc.median(l2_samples['stream'])).strip()} = {gbs_stream:.1f} GB/s; "
        f"our L2 scan {gbs_l2:.1f} GB/s = {bc.paired_ratio(l2_samples, 'stream', 'ours'):.2f} of streaming"
    )


def add_block(plan, n, dim):
    data = dataset(n, dim)
    ids = np.arange(n, dtype=np.uint64)
    print(
        f"\n== bulk insert: {n:,} x {dim} float32 ({data.nbytes / 1e6:,.0f} MB) into a new index;"
        f" load avg {os.getloadavg()[0]:.2f} =="
    )

    def faiss_add(index):
        with faiss_threads(1):
            index.add(data)

    samples = bc.race(
        {
            "ours FlatIndex.add_batch": bc.Run(lambda: zudarav.FlatIndex(dim), lambda index: index.add_batch(ids, data)),
            "numpy copy into a new array": bc.Run(lambda: None, lambda _: data.copy()),
            "numpy copyto a touched array": bc.Run(lambda: np.ones_like(data), lambda dst: np.copyto(dst, data)),
            "faiss IndexFlatL2.add (1 thread)": bc.Run(lambda: faiss.IndexFlatL2(dim), faiss_add),
        },
        plan.add_reps,
        plan.rep_seconds,
    )
    ours, *peers = samples
    print(f"{ours:34} {bc.fmt_time(bc.median(samples[ours]))}")
    for peer in peers:
        print(f"{peer:34} {bc.fmt_time(bc.median(samples[peer]))}  ratio {bc.paired_ratio(samples, peer, ours):.2f}")


def overhead_block(plan):
    dim, n = 4, 10
    data = dataset(n, dim)
    ids = np.arange(n, dtype=np.uint64)
    qs = queries(dim)

    ours = zudarav.FlatIndex(dim)
    ours.add_batch(ids, data)
    peer_hnsw = hnswlib.Index(space="l2", dim=dim)
    peer_hnsw.init_index(max_elements=n, ef_construction=n, M=16)
    peer_hnsw.set_num_threads(1)
    peer_hnsw.add_items(data, ids)
    peer_hnsw.set_ef(n)
    peer_faiss = faiss.IndexFlatL2(dim)
    peer_faiss.add(data)

    print(f"\n== per-call overhead: search on {n} vectors of dim {dim}, one query; load avg {os.getloadavg()[0]:.2f} ==")
    print(f"{'k':>3} {'ours search':>11} | {'hnswlib knn_query':>17} {'ratio':>6} | {'faiss search':>12} {'ratio':>6}")
    for k in (1, n):
        samples = bc.race(
            {
                "ours": bc.Calls(ours.search, [(q, k) for q in qs]),
                "hnswlib": bc.Calls(peer_hnsw.knn_query, [(q, k) for q in qs]),
                "faiss": bc.Calls(peer_faiss.search, [(q.reshape(1, -1), k) for q in qs], lambda: faiss_threads(1)),
            },
            plan.reps,
            plan.rep_seconds,
        )
        print(
            f"{k:>3} {bc.fmt_time(bc.median(samples['ours']))} | "
            f"{bc.fmt_time(bc.median(samples['hnswlib'])):>17} {bc.paired_ratio(samples, 'hnswlib', 'ours'):6.2f} | "
            f"{bc.fmt_time(bc.median(samples['faiss'])):>12} {bc.paired_ratio(samples, 'faiss', 'ours'):6.2f}"
        )


def header(mode):
    from importlib.metadata import version

    print(bc.machine_line())
    print(f"{bc.python_line()}, numpy {np.__version__} (SIMD {bc.numpy_simd(np)})")
    blas = "; ".join(f"{lib} kernel {arch}, {threads} threads" for lib, arch, threads in bc.blas_kernels())
    print(f"BLAS: {blas}; OPENBLAS_CORETYPE/OPENBLAS_L2_SIZE {bc.openblas_note()}")
    print(
        f"faiss {faiss.__version__} (SIMD {faiss.SIMDConfig.get_level_name()}, "
        f"{FAISS_DEFAULT_THREADS} OpenMP threads by default), hnswlib {version('hnswlib')}"
    )
    print(f"zudarav {zudarav.__version__} from {zudarav.__file__}")
    print(f"mode: {mode}; ratio = peer time / our time (> 1.0: we are faster)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small data, few repetitions (< 1 minute)")
    args = parser.parse_args()
    plan = QUICK if args.quick else FULL

    started = time.perf_counter()
    header("quick" if args.quick else "full")
    stream_sum = bc.load_stream_sum()
    for n, dim in plan.scans:
        scan_block(plan, stream_sum, n, dim)
    add_block(plan, *plan.add)
    overhead_block(plan)
    print(f"\ntotal {time.perf_counter() - started:.0f} s, load avg now {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
