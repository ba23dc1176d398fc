#!/usr/bin/env python3
"""Filtered graph search at every share of ids allowed: ApproxIndex against faiss and hnswlib.

Run from the repository root with the module installed:

    pip install -r bench/requirements.txt   # once
    apt-get install dataset-fashion-mnist   # once
    python bench/filter_bench.py [--quick] [--quiet-load 1.3] [--max-wait 600]

Data: Fashion-MNIST (60,000 training images as the base, the first 1,000 test
images as queries, L2), and the 384-d sentence embeddings of
../shared/data/make_sentences.py (cosine) when its cache holds them. Every
graph: M = 16, ef_construction = 200, k = 10, one thread, at each library's
search beam of 50 (our default ef_search).

Allow-lists: 0.1%, 1%, 5%, 10%, 30%, 50% and 90% of the ids drawn at random
(one list for every query), and on Fashion-MNIST a negatively correlated one
per query: only the images of the class after the query's own (10% of the
ids, far from the query), given to search_batch as `filters=`.

For each list: recall@10 against the exact filtered answer (FlatIndex) and
queries per second of
- ours: ApproxIndex.search_batch(filter= or filters=, threads=1), and the
  same batch unfiltered (the filtered batch should cost at most 2x it);
- faiss IndexHNSWFlat with SearchParametersHNSW(sel=IDSelectorBatch), one
  query per call when the lists differ per query;
- hnswlib knn_query with a Python filter callable (on the first 100 queries:
  it calls Python for every node it visits).
Ratios are peer time / our time per query (above 1.0: we are faster).
Contenders take turns over rounds; times are medians. A plot of QPS and
recall against the share allowed goes to bench/results/filter_bench.png.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import bench_common as bc

bc.reexec_without_openblas_overrides()  # before numpy loads OpenBLAS

import faiss  # noqa: E402
import hnswlib  # noqa: E402
import numpy as np  # noqa: E402

zudarav = bc.import_zudarav()

K = 10
M = 16
EF_CONSTRUCTION = 200
EF_SEARCH = 50
SEED = 42
SHARES = (0.001, 0.01, 0.05, 0.1, 0.3, 0.5, 0.9)
HNSWLIB_QUERIES = 100
SENTENCES = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "zudarav-data"
FASHION_LABELS = bc.FASHION_DIR / "train-labels-idx1-ubyte.gz", bc.FASHION_DIR / "t10k-labels-idx1-ubyte.gz"


def idx_labels(path, count):
    import gzip

    with gzip.open(path, "rb") as f:
        f.read(8)
        return np.frombuffer(f.read(count), np.uint8)


def data_sets(quick):
    n, nq = (10_000, 200) if quick else (60_000, 1000)
    base, queries = bc.fashion_mnist(n, nq)
    labels = idx_labels(FASHION_LABELS[0], n), idx_labels(FASHION_LABELS[1], nq)
    yield "fashion-mnist", "L2", base, queries, labels
    if (SENTENCES / "sentences-base.npy").exists():
        base = np.load(SENTENCES / "sentences-base.npy")[: n * 5 // 3]
        queries = np.load(SENTENCES / "sentences-queries.npy")[:nq]
        yield "sentences", "COSINE", base, queries, None
    else:
        print(f"\n(no sentence embeddings under {SENTENCES}: run ../shared/data/make_sentences.py)")


def unit(x):
    return x / np.linalg.norm(x, axis=1, keepdims=True)


class Graphs:
    """Ours, faiss's and hnswlib's graphs over one base, and the exact index."""

    def __init__(self, metric, base):
        ids = np.arange(len(base), dtype=np.uint64)
        dim = base.shape[1]
        started = time.perf_counter()
        self.ours = zudarav.ApproxIndex(
            dim, getattr(zudarav.Metric, metric), m=M, ef_construction=EF_CONSTRUCTION, seed=SEED
        )
        self.ours.add_batch(ids, base, threads=2)
        built = f"ours {time.perf_counter() - started:.0f} s"
        started = time.perf_counter()
        self.faiss_vectors = base if metric == "L2" else unit(base)
        self.faiss = faiss.IndexHNSWFlat(dim, M, faiss.METRIC_L2 if metric == "L2" else faiss.METRIC_INNER_PRODUCT)
        self.faiss.hnsw.efConstruction = EF_CONSTRUCTION
        faiss.omp_set_num_threads(2)
        self.faiss.add(self.faiss_vectors)
        faiss.omp_set_num_threads(1)
        built += f", faiss {time.perf_counter() - started:.0f} s"
        started = time.perf_counter()
        self.hnswlib = hnswlib.Index(space="l2" if metric == "L2" else "cosine", dim=dim)
        self.hnswlib.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=SEED)
        self.hnswlib.add_items(base, ids, num_threads=2)
        self.hnswlib.set_ef(EF_SEARCH)
        self.hnswlib.set_num_threads(1)
        built += f", hnswlib {time.perf_counter() - started:.0f} s (2 threads each)"
        self.exact = zudarav.FlatIndex(dim, getattr(zudarav.Metric, metric))
        self.exact.add_batch(ids, base)
        self.metric = metric
        print(f"(built: {built})", flush=True)

    def faiss_search(self, queries, lists):
        """faiss's answers: one call for a shared list, one per query otherwise."""
        q = queries if self.metric == "L2" else unit(queries)
        if not isinstance(lists, list):
            params = faiss.SearchParametersHNSW(sel=faiss.IDSelectorBatch(lists.astype(np.int64)), efSearch=EF_SEARCH)
            return self.faiss.search(q, K, params=params)[1]
        found = np.empty((len(q), K), np.int64)
        for i, allowed in enumerate(lists):
            params = faiss.SearchParametersHNSW(sel=faiss.IDSelectorBatch(allowed.astype(np.int64)), efSearch=EF_SEARCH)
            found[i] = self.faiss.search(q[i : i + 1], K, params=params)[1][0]
        return found

    def hnswlib_search(self, queries, lists):
        found = np.full((len(queries), K), -1, np.int64)
        for i, query in enumerate(queries):
            allowed = set((lists[i] if isinstance(lists, list) else lists).tolist())
            labels, _ = self.hnswlib.knn_query(query, k=K, filter=lambda label: label in allowed)
            found[i, : labels.shape[1]] = labels[0]
        return found


def recall(found, truth):
    """Mean share of each row's true ids among the found ones (only real ids count)."""
    hits = total = 0
    for f, t in zip(found, truth):
        real = {int(i) for i in t.tolist() if i != 2**64 - 1}
        hits += len(real & {int(i) for i in f.tolist()})
        total += len(real)
    return hits / max(total, 1)


def lists_for(share, labels, n, rng):
    """(name, one uint64 list for all queries, or a list of them per query)."""
    if share == "class":
        train, test = labels
        by_class = [np.flatnonzero(train == c).astype(np.uint64) for c in range(10)]
        return "other class", [by_class[(int(c) + 1) % 10] for c in test]
    return f"{share:.1%}", np.sort(rng.choice(n, size=max(1, int(n * share)), replace=False)).astype(np.uint64)


def run(plan, name, metric, base, queries, labels):
    print(
        f"\n== {name}: {len(base):,} x {base.shape[1]}, {metric}, {len(queries):,} queries; "
        f"load avg {os.getloadavg()[0]:.2f} =="
    )
    graphs = Graphs(metric, base)
    rng = np.random.default_rng(SEED)
    unfiltered = bc.race({"ours": bc.Run(lambda: None, lambda _: graphs.ours.search_batch(queries, K, threads=1))},
                         plan["rounds"], 0)
    t_plain = bc.median(unfiltered["ours"]) / len(queries)
    print(f"unfiltered: ours {1 / t_plain:,.0f} QPS at ef_search {EF_SEARCH}")
    print(f"{'allowed':>12} | {'ours QPS':>9} {'recall':>6} {'x unfilt':>8} | "
          f"{'faiss QPS':>9} {'recall':>6} {'ratio':>6} | {'hnswlib QPS':>11} {'recall':>6} {'ratio':>6}")
    rows = []
    shares = list(SHARES) + (["class"] if labels is not None else [])
    for share in shares:
        label, lists = lists_for(share, labels, len(base), rng)
        keyword = {"filters": lists} if isinstance(lists, list) else {"filter": lists}
        truth, _ = graphs.exact.search_batch(queries, K, **keyword)
        ours_found, _ = graphs.ours.search_batch(queries, K, threads=1, **keyword)
        few = queries[:HNSWLIB_QUERIES]
        few_lists = lists[:HNSWLIB_QUERIES] if isinstance(lists, list) else lists
        samples = bc.race(
            {
                "ours": bc.Run(lambda: None, lambda _: graphs.ours.search_batch(queries, K, threads=1, **keyword)),
                "faiss": bc.Run(lambda: None, lambda _: graphs.faiss_search(queries, lists)),
                "hnswlib": bc.Run(lambda: None, lambda _: graphs.hnswlib_search(few, few_lists)),
            },
            plan["rounds"],
            0,
        )
        t_ours = bc.median(samples["ours"]) / len(queries)
        t_faiss = bc.median(samples["faiss"]) / len(queries)
        t_hnsw = bc.median(samples["hnswlib"]) / len(few)
        r_ours = recall(ours_found, truth)
        r_faiss = recall(graphs.faiss_search(queries, lists), truth)
        r_hnsw = recall(graphs.hnswlib_search(few, few_lists), truth[: len(few)])
        rows.append((label, 1 / t_ours, r_ours, 1 / t_faiss, r_faiss, 1 / t_hnsw, r_hnsw))
        print(
            f"{label:>12} | {1 / t_ours:9,.0f} {r_ours:6.3f} {t_ours / t_plain:8.2f} | "
            f"{1 / t_faiss:9,.0f} {r_faiss:6.3f} {t_faiss / t_ours:6.2f} | "
            f"{1 / t_hnsw:11,.0f} {r_hnsw:6.3f} {t_hnsw / t_ours:6.2f}  load {os.getloadavg()[0]:.2f}",
            flush=True,
        )
    return name, rows


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, len(results), figsize=(6 * len(results), 8), squeeze=False)
    for column, (name, rows) in enumerate(results):
        labels = [row[0] for row in rows]
        for peer, (qps, rec) in {"ours": (1, 2), "faiss": (3, 4), "hnswlib": (5, 6)}.items():
            axes[0][column].plot(labels, [row[qps] for row in rows], marker="o", label=peer)
            axes[1][column].plot(labels, [row[rec] for row in rows], marker="o", label=peer)
        axes[0][column].set_yscale("log")
        axes[0][column].set_title(f"{name}: QPS, one thread")
        axes[1][column].set_title(f"{name}: recall@10")
        for axis in axes[:, column]:
            axis.set_xlabel("ids allowed")
            axis.tick_params(axis="x", rotation=45)
            axis.legend()
    fig.tight_layout()
    fig.savefig(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="10,000 images, 200 queries: a check that it runs")
    parser.add_argument("--quiet-load", type=float, default=1.3, help="wait for a 1-minute load below this")
    parser.add_argument("--max-wait", type=float, default=600, help="seconds to wait for it at most")
    args = parser.parse_args()
    plan = {"rounds": 2} if args.quick else {"rounds": 3}
    started = time.perf_counter()
    from importlib.metadata import version

    print(bc.machine_line())
    print(f"{bc.python_line()}, numpy {np.__version__}, faiss {faiss.__version__}, hnswlib {version('hnswlib')}")
    print(f"zudarav {zudarav.__version__} from {zudarav.__file__}")
    print("command: python " + " ".join(sys.argv))
    print(f"load average at the start: {bc.wait_for_quiet(args.quiet_load, args.max_wait):.2f}")
    faiss.omp_set_num_threads(1)
    results = [run(plan, *data) for data in data_sets(args.quick)]
    path = bc.BENCH_DIR / "results" / ("filter_bench_quick.png" if args.quick else "filter_bench.png")
    plot(results, path)
    print(f"\nplot: {path}")
    print(f"total {time.perf_counter() - started:.0f} s, load avg now {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
