#!/usr/bin/env python3
"""Batch search benchmark: FlatIndex and ApproxIndex search_batch against faiss and hnswlib, and filtered search.

Run from the repository root with the built module on the path:

    pip install -r bench/requirements.txt   # once
    apt-get install dataset-fashion-mnist   # once: the graph and filter parts
    PYTHONPATH=build-bench/python python bench/batch_bench.py [--quick] [--part flat graph filter]

Parts (all by default):

- flat: FlatIndex.search_batch of 1,000 queries over 1,000,000 x 128 random
  vectors, k = 10, L2, DOT and COSINE, with 1 and 2 threads, against faiss
  IndexFlatL2 / IndexFlatIP `search` with 1 thread (its BLAS path for this
  many queries; for COSINE, IndexFlatIP over unit vectors made before the
  timing), and our one-query-at-a-time `search` on a few queries.
- graph: ApproxIndex.search_batch against hnswlib `knn_query` on
  Fashion-MNIST (60,000 training images as the base, the 10,000 test images
  as queries, L2, M = 16, ef_construction = 200), 1 and 2 threads each, at
  the smallest ef_search of each library that reaches recall@10 0.95.
- filter: ApproxIndex.search_batch with 1%, 10% and 50% of the ids allowed
  at the default ef_search: recall@10 against the exact filtered answer
  (FlatIndex) and QPS against the unfiltered batch.

Every ratio is peer time / our time (above 1.0: we are faster), except the
thread scaling, which is our 1-thread time / our 2-thread time. Contenders
take turns over several rounds, so a change in machine load touches all of
them alike; figures are medians over rounds. All data comes from fixed seeds.
--quick runs 20,000 x 128 with 100 queries and 10,000 / 1,000 images: a check
that the script works, not figures to quote.
"""

import argparse
import contextlib
import os
import sys
import time
from dataclasses import dataclass

import bench_common as bc

bc.reexec_without_openblas_overrides()  # before numpy loads OpenBLAS

import numpy as np  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

zudarav = bc.import_zudarav()
faiss = bc.optional_import("faiss")
hnswlib = bc.optional_import("hnswlib")

K = 10
M = 16
EF_CONSTRUCTION = 200
SEED = 42
DATA_SEED = 1729
EF_SEARCH = (10, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 240, 320)
TARGET_RECALL = 0.95
FILTER_SHARES = (0.01, 0.1, 0.5)


@dataclass(frozen=True)
class Plan:
    flat: tuple  # (rows, dim, queries)
    single_queries: int  # queries timed one at a time, for the loop figure
    fashion: tuple  # (base, queries)
    rounds: int


FULL = Plan(flat=(1_000_000, 128, 1_000), single_queries=20, fashion=(60_000, 10_000), rounds=5)
QUICK = Plan(flat=(20_000, 128, 100), single_queries=20, fashion=(10_000, 1_000), rounds=3)


def race(contenders, rounds):
    """Seconds per run of each (setup-free) contender, one sample per round."""
    return bc.race({name: bc.Run(lambda: None, lambda _, fn=fn: fn()) for name, fn in contenders.items()}, rounds, 0)


@contextlib.contextmanager
def one_faiss_thread():
    before = faiss.omp_get_max_threads()
    faiss.omp_set_num_threads(1)
    try:
        with threadpool_limits(limits=1, user_api="blas"):
            yield
    finally:
        faiss.omp_set_num_threads(before)


def recall(found, truth):
    """Mean share of each row's true k ids among the found ones (padding never matches)."""
    hits = sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


# ---- flat ---------------------------------------------------------------------------------


def flat_part(plan):
    n, dim, nq = plan.flat
    rng = np.random.default_rng(DATA_SEED)
    data = rng.standard_normal((n, dim), dtype=np.float32)
    queries = rng.standard_normal((nq, dim), dtype=np.float32)
    print(
        f"\n== FlatIndex.search_batch: {nq:,} queries over {n:,} x {dim} ({data.nbytes / 1e6:,.0f} MB), "
        f"k={K}; load avg {os.getloadavg()[0]:.2f} =="
    )
    print(
        f"{'metric':6} {'ours 1t':>10} {'ours 2t':>10} {'2t scaling':>10} | {'faiss 1t':>10} {'ratio':>6} | "
        f"{'ours, one query a call':>22} {'ratio':>6} | faiss ids agree"
    )
    unit = lambda x: x / np.linalg.norm(x, axis=1, keepdims=True)
    for metric in ("L2", "DOT", "COSINE"):
        ours = zudarav.FlatIndex(dim, getattr(zudarav.Metric, metric))
        ours.add_batch(np.arange(n, dtype=np.uint64), data)
        contenders = {
            "ours 1t": lambda: ours.search_batch(queries, K, threads=1),
            "ours 2t": lambda: ours.search_batch(queries, K, threads=2),
        }
        peer = None
        if faiss is not None:
            # faiss ranks by cosine as inner products of unit vectors, made
            # once before the timing.
            peer = faiss.IndexFlatL2(dim) if metric == "L2" else faiss.IndexFlatIP(dim)
            peer.add(unit(data) if metric == "COSINE" else data)
            peer_queries = unit(queries) if metric == "COSINE" else queries

            def faiss_1t():
                with one_faiss_thread():
                    return peer.search(peer_queries, K)

            contenders["faiss 1t"] = faiss_1t
        samples = race(contenders, plan.rounds)
        few = queries[: plan.single_queries]
        started = time.perf_counter()
        for q in few:
            ours.search(q, K)
        loop = (time.perf_counter() - started) / len(few) * nq
        one = bc.median(samples["ours 1t"])
        row = (
            f"{metric:6} {bc.fmt_time(one)} {bc.fmt_time(bc.median(samples['ours 2t']))} "
            f"{bc.paired_ratio(samples, 'ours 1t', 'ours 2t'):10.2f} | "
        )
        if peer is not None:
            ids, _ = ours.search_batch(queries[:50], K)
            with one_faiss_thread():
                _, theirs = peer.search(peer_queries[:50], K)
            agree = sum(set(a.tolist()) == set(b.tolist()) for a, b in zip(ids, theirs))
            row += f"{bc.fmt_time(bc.median(samples['faiss 1t']))} {bc.paired_ratio(samples, 'faiss 1t', 'ours 1t'):6.2f} | "
        else:
            agree = "-"
            row += f"{'(no faiss)':>10} {'-':>6} | "
        row += f"{bc.fmt_time(loop):>22} {loop / one:6.2f} | {agree}/50"
        print(row, flush=True)
        del ours, peer
    print(f"(one query a call: {plan.single_queries} queries timed, scaled to {nq:,}; its ratio is that time / ours 1t)")


# ---- graph --------------------------------------------------------------------------------


def fashion_indexes(plan):
    """(base, queries, our graph, hnswlib graph or None, exact top-k ids) on Fashion-MNIST."""
    base, queries = bc.fashion_mnist(*plan.fashion)
    ids = np.arange(len(base), dtype=np.uint64)
    started = time.perf_counter()
    ours = zudarav.ApproxIndex(base.shape[1], capacity=len(base), m=M, ef_construction=EF_CONSTRUCTION, seed=SEED)
    ours.add_batch(ids, base)
    built = f"ours built in {time.perf_counter() - started:.0f} s"
    peer = None
    if hnswlib is not None:
        started = time.perf_counter()
        peer = hnswlib.Index(space="l2", dim=base.shape[1])
        peer.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=SEED)
        peer.add_items(base, ids, num_threads=2)
        built += f", hnswlib in {time.perf_counter() - started:.0f} s (2 threads)"
    exact = zudarav.FlatIndex(base.shape[1])
    exact.add_batch(ids, base)
    truth, _ = exact.search_batch(queries, K)
    print(f"({built}; exact answers from FlatIndex.search_batch)")
    return base, queries, ours, peer, exact, truth


def smallest_ef(search, truth):
    """(ef, recall) at the smallest ef of EF_SEARCH whose recall reaches the target."""
    for ef in EF_SEARCH:
        got = recall(search(ef), truth)
        if got >= TARGET_RECALL:
            return ef, got
    return EF_SEARCH[-1], got


def graph_part(plan, fashion):
    base, queries, ours, peer, _, truth = fashion
    nq = len(queries)
    print(
        f"\n== ApproxIndex.search_batch vs hnswlib knn_query: Fashion-MNIST {len(base):,} x {base.shape[1]}, "
        f"{nq:,} queries, k={K}, recall@10 >= {TARGET_RECALL}; load avg {os.getloadavg()[0]:.2f} =="
    )
    ef, got = smallest_ef(lambda ef: ours.search_batch(queries, K, ef_search=ef)[0], truth)
    contenders = {
        "ours 1t": lambda: ours.search_batch(queries, K, ef_search=ef, threads=1),
        "ours 2t": lambda: ours.search_batch(queries, K, ef_search=ef, threads=2),
    }
    line = f"ours: ef_search {ef} (recall {got:.4f})"
    if peer is not None:

        def peer_search(ef_, threads):
            peer.set_ef(ef_)
            return peer.knn_query(queries, k=K, num_threads=threads)

        peer_ef, peer_got = smallest_ef(lambda e: peer_search(e, 2)[0], truth)
        contenders["hnswlib 1t"] = lambda: peer_search(peer_ef, 1)
        contenders["hnswlib 2t"] = lambda: peer_search(peer_ef, 2)
        line += f"; hnswlib: ef {peer_ef} (recall {peer_got:.4f})"
    print(line)
    samples = race(contenders, plan.rounds)
    for name in contenders:
        print(f"{name:11} {bc.fmt_time(bc.median(samples[name]))} = {nq / bc.median(samples[name]):9,.0f} QPS")
    print(f"ours 1 -> 2 threads: {bc.paired_ratio(samples, 'ours 1t', 'ours 2t'):.2f}x")
    if peer is not None:
        for t in ("1t", "2t"):
            print(f"QPS ours / hnswlib, {t}: {bc.paired_ratio(samples, f'hnswlib {t}', f'ours {t}'):.2f}")
    sys.stdout.flush()


# ---- filter -------------------------------------------------------------------------------


def filter_part(plan, fashion):
    base, queries, ours, _, exact, _ = fashion
    nq = len(queries)
    ef = ours.ef_search
    print(
        f"\n== filtered ApproxIndex.search_batch, default ef_search {ef}, 1 thread: Fashion-MNIST "
        f"{len(base):,} x {base.shape[1]}, {nq:,} queries; load avg {os.getloadavg()[0]:.2f} =="
    )
    print(f"{'allowed':>8} {'ids':>7} {'recall@10':>9} | {'filtered':>10} {'QPS':>9} | {'unfiltered':>10} {'QPS ratio':>9}")
    rng = np.random.default_rng(DATA_SEED)
    for share in FILTER_SHARES:
        allowed = np.sort(rng.choice(len(base), size=int(len(base) * share), replace=False)).astype(np.uint64)
        truth, _ = exact.search_batch(queries, K, filter=allowed)
        found, _ = ours.search_batch(queries, K, filter=allowed, threads=1)
        samples = race(
            {
                "filtered": lambda: ours.search_batch(queries, K, filter=allowed, threads=1),
                "unfiltered": lambda: ours.search_batch(queries, K, threads=1),
            },
            plan.rounds,
        )
        filtered, unfiltered = bc.median(samples["filtered"]), bc.median(samples["unfiltered"])
        print(
            f"{share:8.0%} {len(allowed):7,} {recall(found, truth):9.4f} | {bc.fmt_time(filtered)} {nq / filtered:9,.0f} | "
            f"{bc.fmt_time(unfiltered)} {bc.paired_ratio(samples, 'unfiltered', 'filtered'):9.2f}",
            flush=True,
        )
    print("(QPS ratio: unfiltered time / filtered time; above 1.0 the filtered batch is faster)")


def header(mode):
    from importlib.metadata import PackageNotFoundError, version

    def version_of(name):
        try:
            return version(name)
        except PackageNotFoundError:
            return "not installed"

    print(bc.machine_line())
    print(f"{bc.python_line()}, numpy {np.__version__}")
    print(f"faiss-cpu {version_of('faiss-cpu')}, hnswlib {version_of('hnswlib')}")
    print(f"zudarav {zudarav.__version__} from {zudarav.__file__}")
    print(f"mode: {mode}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small data, few rounds: checks the script")
    parser.add_argument("--part", nargs="+", choices=("flat", "graph", "filter"), default=("flat", "graph", "filter"))
    args = parser.parse_args()
    plan = QUICK if args.quick else FULL
    started = time.perf_counter()
    header("quick" if args.quick else "full")
    if "flat" in args.part:
        flat_part(plan)
    if {"graph", "filter"} & set(args.part):
        fashion = fashion_indexes(plan)
        if "graph" in args.part:
            graph_part(plan, fashion)
        if "filter" in args.part:
            filter_part(plan, fashion)
    print(f"\ntotal {time.perf_counter() - started:.0f} s, load avg now {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
