#!/usr/bin/env python3
"""ApproxIndex benchmark against hnswlib and faiss IndexHNSWFlat.

Run from the repository root with the built module on the path:

    apt-get install dataset-fashion-mnist   # once: the Fashion-MNIST image files
    pip install -r bench/requirements.txt   # once
    PYTHONPATH=build-bench/python python bench/approx_bench.py [--quick]

Our index runs twice, once per pruning rule ("zudarav": prune="nearest", the
default; "zudarav diverse": prune="diverse"); --prune picks one of them,
--data one data set, --n and --queries other sizes, --ef other beam widths.
Every library builds with M=16, ef_construction=200 and one thread, and
searches one query per call on one thread (the batch rows call the peer once
per block of queries, still on one thread, to show its per-call overhead).
Data: Fashion-MNIST (60,000 training images as the base, the 10,000 test
images as queries, 784 values, L2) and 100,000 x 128 synthetic vectors of low
intrinsic dimension, plus a second pass over the synthetic set with cosine,
and with dot product over the normalised vectors (Fashion-MNIST is left out of
that pass to keep the run near a quarter of an hour on two cores). Exact
top-10 neighbours come from FlatIndex and are cached under bench/.cache/; the
first run spends a few minutes computing them.

Memory per vector is the growth of the child's resident set over the build,
after the data is loaded; the peak is the kernel's high-water mark over the
same span, so it includes whatever the build holds only while it runs.

Each index is built in a child process, which reports the build time and the
growth of its resident memory, then saves the index; this process loads all
of them and searches. The queries are cut into blocks, one per round; in
each round every library answers the round's block at every ef_search in
turn, so load changes touch all libraries and all ef values alike. QPS counts the calling thread's CPU time (the machine is
shared; wall-clock figures are given as a check), taking the median over
rounds; every query is answered once per library and ef, which also gives
recall@10. One plot per data set goes to bench/results/.
"""

import argparse
import gc
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from pathlib import Path

import bench_common as bc

bc.reexec_without_openblas_overrides()  # before numpy loads OpenBLAS

import numpy as np  # noqa: E402

try:
    import zudarav  # noqa: E402
except ImportError as exc:
    sys.exit(
        f"cannot import zudarav ({exc}); build it with -DZUDARAV_BUILD_PYTHON=ON and run "
        "with PYTHONPATH=<build dir>/python"
    )
try:
    import hnswlib  # noqa: E402
except ImportError:
    hnswlib = None
try:
    import faiss  # noqa: E402

    faiss.omp_set_num_threads(1)
except ImportError:
    faiss = None

K = 10
M = 16
EF_CONSTRUCTION = 200
SEED = 42
EF_SEARCH = (10, 20, 40, 80, 160, 320)
TARGET_RECALL = 0.95
HIGH_RECALL = 0.99
RECALL_TICKS = (0.5, 0.9, 0.95, 0.99, 0.999, 0.9999, 0.99999)
SYNTHETIC_SEED = 20240611
WARM_UP_QUERIES = 100
RESULTS_DIR = bc.BENCH_DIR / "results"
OURS, OURS_DIVERSE, HNSWLIB = "zudarav", "zudarav diverse", "hnswlib"
PRUNE_OF = {OURS: "nearest", OURS_DIVERSE: "diverse"}  # our contenders and their rule


@dataclass(frozen=True)
class Plan:
    fashion: tuple  # (base, queries) taken from the training and test images
    synthetic: tuple  # (base, queries)
    runs: tuple  # (data set, metric)
    rounds: int
    ours: tuple = tuple(PRUNE_OF)  # our contenders, the first also timed with two threads


_RUNS = (("fashion-mnist", "L2"), ("synthetic", "L2"), ("synthetic", "COSINE"), ("synthetic", "DOT"))
FULL = Plan(fashion=(60_000, 10_000), synthetic=(100_000, 10_000), runs=_RUNS, rounds=5)
QUICK = Plan(fashion=(10_000, 1_000), synthetic=(20_000, 1_000), runs=_RUNS, rounds=3)


# ---- data and ground truth ----------------------------------------------------------------


def synthetic(n, nq, dim=128, intrinsic=24, clusters=64):
    """A Gaussian mixture in `intrinsic` dimensions, lifted to `dim` by a fixed
    random linear map, plus a little isotropic noise: real embeddings are
    neither uniform nor full-rank, and plain noise in 128 dimensions would make
    every neighbour nearly equidistant."""
    rng = np.random.default_rng(SYNTHETIC_SEED)
    centres = rng.normal(size=(clusters, intrinsic)) * 3.0
    lift = rng.normal(size=(intrinsic, dim)) / np.sqrt(intrinsic)

    def draw(count):
        low = centres[rng.integers(0, clusters, size=count)] + rng.normal(size=(count, intrinsic))
        return (low @ lift + 0.05 * rng.normal(size=(count, dim))).astype(np.float32)

    return draw(n), draw(nq)


def normalised(x):
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    return np.ascontiguousarray(x / np.where(norms > 0, norms, 1.0), dtype=np.float32)


def ground_truth(name, metric, base, queries):
    """Exact top-K ids per query from FlatIndex, cached by content."""
    digest = hashlib.blake2b(digest_size=8)
    for part in (base, queries):
        digest.update(memoryview(part).cast("B"))
    path = bc.CACHE_DIR / f"approx-gt-{name}-{metric}-{digest.hexdigest()}.npy"
    if path.exists():
        return np.load(path), "cached"
    started = time.perf_counter()
    flat = zudarav.FlatIndex(base.shape[1], metric=getattr(zudarav.Metric, metric))
    flat.add_batch(np.arange(len(base), dtype=np.uint64), base)
    # The scan releases the interpreter lock, so one worker per core helps.
    with ThreadPoolExecutor(os.cpu_count()) as pool:
        rows = list(pool.map(lambda q: [i for i, _ in flat.search(q, K)], queries, chunksize=64))
    truth = np.array(rows, dtype=np.int64)
    bc.CACHE_DIR.mkdir(exist_ok=True)
    partial = path.with_suffix(f".{os.getpid()}.tmp.npy")
    np.save(partial, truth)
    partial.replace(path)
    return truth, f"computed with FlatIndex in {time.perf_counter() - started:.0f} s"


# ---- the libraries ------------------------------------------------------------------------


@dataclass(frozen=True)
class Library:
    name: str
    takes_normalised: Callable  # metric -> whether this library is handed normalised vectors
    build: Callable  # (metric, vectors, ids) -> index
    save: Callable  # (index, path)
    load: Callable  # (path, metric, dim) -> index
    set_ef: Callable  # (index, ef)
    search: Callable  # index -> (query block -> result); a block is one row unless batched
    result_ids: Callable  # result -> rows of ids
    row_as_matrix: bool  # a one-query block is (1, dim) rather than (dim,)
    batches: bool  # also timed with whole blocks per call


def ours_builder(prune, quantize=None):
    """Builds our graph with the shared parameters, one add_batch on one thread."""

    def build(metric, vectors, ids):
        index = zudarav.ApproxIndex(
            vectors.shape[1],
            metric=getattr(zudarav.Metric, metric),
            capacity=len(vectors),
            m=M,
            ef_construction=EF_CONSTRUCTION,
            seed=SEED,
            prune=prune,
            quantize=quantize,
        )
        index.add_batch(ids, vectors)
        return index

    return build


def _ours(name):
    prune = PRUNE_OF[name]
    return Library(
        name=name,
        takes_normalised=lambda metric: metric == "DOT",
        build=ours_builder(prune),
        save=lambda index, path: index.save(str(path)),
        load=lambda path, metric, dim: zudarav.ApproxIndex.load(str(path), prune=prune),
        set_ef=_ours_set_ef,
        search=lambda index: lambda q: index.search(q, K),
        result_ids=lambda r: [[i for i, _ in r]],
        row_as_matrix=False,
        batches=False,
    )


def _ours_set_ef(index, ef):
    index.ef_search = ef


_HNSW_SPACE = {"L2": "l2", "COSINE": "cosine", "DOT": "ip"}


def _hnsw_build(metric, vectors, ids):
    index = hnswlib.Index(space=_HNSW_SPACE[metric], dim=vectors.shape[1])
    index.init_index(max_elements=len(vectors), M=M, ef_construction=EF_CONSTRUCTION, random_seed=SEED)
    index.add_items(vectors, ids, num_threads=1)
    return index


def _hnsw_load(path, metric, dim):
    index = hnswlib.Index(space=_HNSW_SPACE[metric], dim=dim)
    index.load_index(str(path))
    return index


def _faiss_build(metric, vectors, ids):
    kind = faiss.METRIC_L2 if metric == "L2" else faiss.METRIC_INNER_PRODUCT
    index = faiss.IndexHNSWFlat(vectors.shape[1], M, kind)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    index.add(vectors)
    return index


def _faiss_set_ef(index, ef):
    index.hnsw.efSearch = ef


LIBRARIES = {name: _ours(name) for name in PRUNE_OF}
if hnswlib is not None:
    LIBRARIES[HNSWLIB] = Library(
        name=HNSWLIB,
        takes_normalised=lambda metric: metric == "DOT",  # its cosine space normalises itself
        build=_hnsw_build,
        save=lambda index, path: index.save_index(str(path)),
        load=_hnsw_load,
        set_ef=lambda index, ef: index.set_ef(ef),
        search=lambda index: lambda q: index.knn_query(q, k=K, num_threads=1),
        result_ids=lambda r: r[0],
        row_as_matrix=False,
        batches=True,
    )
if faiss is not None:
    LIBRARIES["faiss"] = Library(
        name="faiss",
        takes_normalised=lambda metric: metric != "L2",  # cosine is inner product over unit vectors
        build=_faiss_build,
        save=lambda index, path: faiss.write_index(index, str(path)),
        load=lambda path, metric, dim: faiss.read_index(str(path)),
        set_ef=_faiss_set_ef,
        search=lambda index: lambda q: index.search(q, K),
        result_ids=lambda r: r[1],
        row_as_matrix=True,
        batches=True,
    )


# ---- build and memory, in a child process -------------------------------------------------


def resident_bytes():
    return int(Path("/proc/self/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak():
    """Restart the kernel's resident high-water mark; False where not allowed."""
    try:
        Path("/proc/self/clear_refs").write_text("5")
        return True
    except OSError:
        return False


def peak_bytes():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    return 0


def build_child(library, metric, vectors_path, index_path):
    """Build one index, report time and memory growth as JSON, save it."""
    lib = LIBRARIES[library]
    vectors = np.load(vectors_path)
    ids = np.arange(len(vectors), dtype=np.uint64)
    gc.collect()
    peak_known = reset_peak()
    before = resident_bytes()
    wall, cpu = time.perf_counter(), time.process_time()
    index = lib.build(metric, vectors, ids)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    gc.collect()
    after = resident_bytes()
    peak = peak_bytes() - before if peak_known else None
    lib.save(index, index_path)
    print(json.dumps({"wall": wall, "cpu": cpu, "resident": after - before, "peak": peak}))


def build_in_child(library, metric, vectors_path, index_path):
    argv = [sys.executable, __file__, "--build-child", library, metric, str(vectors_path), str(index_path)]
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"building the {library} index failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


# ---- search ---------------------------------------------------------------------------------


@dataclass
class Contender:
    label: str
    library: Library
    index: object
    batched: bool
    queries: np.ndarray

    def blocks(self, start, stop):
        if self.batched:
            return [self.queries[start:stop]]
        if self.library.row_as_matrix:
            return [self.queries[i : i + 1] for i in range(start, stop)]
        return [self.queries[i] for i in range(start, stop)]

    def answer(self, start, stop):
        """Answer queries start..stop; returns (ids per query, thread CPU
        seconds, wall seconds)."""
        search = self.library.search(self.index)
        blocks = self.blocks(start, stop)
        gc.disable()  # result objects would otherwise trigger the collector mid-run
        try:
            cpu, wall = time.thread_time_ns(), time.perf_counter_ns()
            results = [search(b) for b in blocks]
            cpu, wall = time.thread_time_ns() - cpu, time.perf_counter_ns() - wall
        finally:
            gc.enable()
        rows = [ids for r in results for ids in self.library.result_ids(r)]
        return rows, cpu * 1e-9, wall * 1e-9


def recall(rows, truth):
    return sum(len(set(map(int, row)) & set(t)) for row, t in zip(rows, truth.tolist())) / (K * len(truth))


def sweep(contenders, truth, rounds):
    """Recall and per-query times of every contender at every ef_search. Each
    round answers its block of queries at every ef in turn, so a burst of load
    from the machine's other tenants falls on one round of every ef rather
    than on every round of a few, and the median over rounds sets it aside."""
    nq = len(truth)
    bounds = np.linspace(0, nq, rounds + 1).astype(int)
    runs = {c.label: {ef: {"rows": [], "cpu": [], "wall": []} for ef in EF_SEARCH} for c in contenders}
    for c in contenders:
        c.library.set_ef(c.index, EF_SEARCH[0])
        c.answer(0, min(WARM_UP_QUERIES, nq))
    for r in range(rounds):
        start, stop = int(bounds[r]), int(bounds[r + 1])
        for ef in EF_SEARCH:
            for c in contenders[r % len(contenders) :] + contenders[: r % len(contenders)]:
                c.library.set_ef(c.index, ef)
                run = runs[c.label][ef]
                rows, cpu, wall = c.answer(start, stop)
                run["rows"].extend(rows)
                run["cpu"].append(cpu / (stop - start))
                run["wall"].append(wall / (stop - start))
    return {
        label: {
            ef: {
                "recall": recall(run["rows"], truth),
                "qps": 1.0 / bc.median(run["cpu"]),
                "qps_wall": 1.0 / bc.median(run["wall"]),
                "cpu_rounds": run["cpu"],
                "wall_rounds": run["wall"],
            }
            for ef, run in per_ef.items()
        }
        for label, per_ef in runs.items()
    }


def paired_qps_ratio(table, ours, peer, ef, key):
    """Median over rounds of our QPS / the peer's at one ef."""
    return bc.median(p / o for o, p in zip(table[ours][ef][key], table[peer][ef][key]))


def qps_at_recall(curve, target=TARGET_RECALL):
    """(interpolated QPS, lowest ef reaching target, its QPS) on a recall-QPS
    curve; interpolation is linear in recall and in log QPS between the two ef
    values around the target, and None when no ef reaches it."""
    points = [(ef, curve[ef]["recall"], curve[ef]["qps"]) for ef in EF_SEARCH]
    reaching = [p for p in points if p[1] >= target]
    if not reaching:
        return None, None, None
    ef, rec, qps = reaching[0]
    below = [p for p in points if p[0] < ef]
    if not below or rec == below[-1][1]:
        return qps, ef, qps
    _, rec0, qps0 = below[-1]
    t = (target - rec0) / (rec - rec0)
    return float(np.exp(np.log(qps0) + t * (np.log(qps) - np.log(qps0)))), ef, qps


def thread_scaling(search, queries, rounds):
    """Two Python threads each answering all queries on one shared index,
    against one thread: (1-thread QPS, 2-thread QPS, median ratio, cores used
    by 1 thread, cores used by 2). Wall-clock; the cores used show how much of
    the machine the other processes left us."""

    def worker():
        for q in queries:
            search(q)

    def timed(threads):
        wall, cpu = time.perf_counter(), time.process_time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        return len(threads) * len(queries) / wall, cpu / wall

    rounds_seen = []
    for _ in range(rounds):
        one, cores_one = timed([threading.Thread(target=worker)])
        two, cores_two = timed([threading.Thread(target=worker) for _ in range(2)])
        rounds_seen.append((one, two, two / one, cores_one, cores_two))
    return tuple(bc.median(column) for column in zip(*rounds_seen))


# ---- one data set and metric --------------------------------------------------------------


def load_data(plan, name):
    if name == "fashion-mnist":
        return bc.fashion_mnist(*plan.fashion)
    return synthetic(*plan.synthetic)


def run_one(plan, name, metric, base, queries, workdir):
    n, dim = base.shape
    raw_path, unit_path = workdir / "raw.npy", workdir / "unit.npy"
    forms = {False: (base, queries, raw_path), True: (normalised(base), normalised(queries), unit_path)}
    flat_base, flat_queries = (forms[True] if metric == "DOT" else forms[False])[:2]
    truth, truth_note = ground_truth(name, metric, flat_base, flat_queries)
    print(
        f"\n== {name} {n:,} x {dim}, {metric}, {len(queries):,} queries; ground truth {truth_note};"
        f" load avg {os.getloadavg()[0]:.2f} ==",
        flush=True,
    )

    builds, contenders = {}, []
    for lib in LIBRARIES.values():
        if lib.name in PRUNE_OF and lib.name not in plan.ours:
            continue
        lib_base, lib_queries, path = forms[lib.takes_normalised(metric)]
        if not path.exists():
            np.save(path, lib_base)
        index_path = workdir / f"{lib.name}.index"
        builds[lib.name] = build_in_child(lib.name, metric, path, index_path)
        index = lib.load(index_path, metric, dim)
        index_path.unlink()
        contenders.append(Contender(lib.name, lib, index, False, lib_queries))
        if lib.batches:
            contenders.append(Contender(f"{lib.name} batch", lib, index, True, lib_queries))
    raw_path.unlink(missing_ok=True)
    unit_path.unlink(missing_ok=True)

    print(f"build, 1 thread, in a child process ({n:,} vectors; raw vector {4 * dim:,} B):")
    for name_, b in builds.items():
        peak = f"{b['peak'] / n:,.0f}" if b["peak"] is not None else "n/a"
        print(
            f"  {name_:15} {b['cpu']:7.1f} s CPU ({b['wall']:6.1f} s wall)   memory per vector:"
            f" {b['resident'] / n:6,.0f} B resident after the build, {peak} B peak"
        )

    table = sweep(contenders, truth, plan.rounds)
    labels = [c.label for c in contenders]
    print("recall@10 and QPS (1 thread, queries per CPU second; batch: one call per block of queries)")
    print(f"{'':>4} " + " ".join(f"{label:>22}" for label in labels))
    print(f"{'ef':>4} " + " ".join(f"{'recall':>8} {'QPS':>13}" for _ in labels))
    for ef in EF_SEARCH:
        cells = " ".join(f"{table[label][ef]['recall']:8.4f} {table[label][ef]['qps']:13,.0f}" for label in labels)
        print(f"{ef:>4} {cells}")

    scaling = {}
    primary = plan.ours[0]
    ef_scaling = qps_at_recall(table[primary])[1] or EF_SEARCH[-1]
    for c in contenders:
        if c.batched or c.library.name not in (primary, HNSWLIB):
            continue
        c.library.set_ef(c.index, ef_scaling)
        scaling[c.label] = thread_scaling(c.library.search(c.index), c.blocks(0, len(truth)), plan.rounds)
    result = {"name": name, "metric": metric, "n": n, "dim": dim, "nq": len(queries), "ours": list(plan.ours)}
    result.update(builds=builds, table=table, scaling=scaling, ef_scaling=ef_scaling, ef_search=list(EF_SEARCH))
    print_comparison(result)
    return result


def print_comparison(result):
    table, builds, scaling = result["table"], result["builds"], result["scaling"]
    ours = result["ours"]
    peers = [label for label in table if label not in PRUNE_OF]
    for target in (TARGET_RECALL, HIGH_RECALL):
        print(f"ours vs each peer at recall@10 >= {target} (QPS interpolated; lowest ef reaching it in brackets):")
        for mine in ours:
            mine_interp, mine_ef, mine_qps = qps_at_recall(table[mine], target)
            for peer in peers:
                interp, ef, qps = qps_at_recall(table[peer], target)
                if interp is None or mine_interp is None:
                    print(f"  {mine:15} / {peer:14} QPS ratio n/a (target recall not reached)")
                    continue
                wall = ""
                if ef == mine_ef:
                    ratio = paired_qps_ratio(table, mine, peer, ef, "wall_rounds")
                    wall = f", paired wall-clock ratio at ef {ef} {ratio:.2f}"
                print(
                    f"  {mine:15} / {peer:14} QPS {mine_interp / interp:5.2f} ({mine_interp:,.0f} vs {interp:,.0f});"
                    f" [ef {mine_ef} vs {ef}: {mine_qps / qps:.2f}]{wall}"
                )
    for mine in ours:
        for other, b in builds.items():
            if other == mine:
                continue
            mine_b = builds[mine]
            peak = ""
            if b["peak"] and mine_b["peak"]:
                peak = f", peak {mine_b['peak'] / b['peak']:.2f}"
            print(
                f"  {mine:15} / {other:14} build time {mine_b['cpu'] / b['cpu']:.2f} CPU"
                f" ({mine_b['wall'] / b['wall']:.2f} wall); memory per vector"
                f" {mine_b['resident'] / b['resident']:.2f}{peak}"
            )
        for peer in peers:
            diffs = " ".join(f"{ef}:{table[mine][ef]['recall'] - table[peer][ef]['recall']:+.4f}" for ef in EF_SEARCH)
            print(f"  {mine:15} - {peer:14} recall per ef_search: {diffs}")
    print("  maximum recall over the sweep: " + ", ".join(f"{label} {max_recall(table[label]):.4f}" for label in table))
    for label, (one, two, ratio, cores_one, cores_two) in scaling.items():
        print(
            f"  two Python threads on one {label} index (ef {result['ef_scaling']}): {one:,.0f} -> {two:,.0f} QPS"
            f" (wall) = x{ratio:.2f}, using {cores_one:.2f} -> {cores_two:.2f} cores"
            f" (QPS per core used x{two / cores_two / (one / cores_one):.2f}); load avg {os.getloadavg()[0]:.2f}"
        )


def max_recall(curve):
    return max(point["recall"] for point in curve.values())


# ---- summary and plot ---------------------------------------------------------------------


def summary(results):
    """One line per run and pruning rule: our figures over hnswlib's, and the
    diverse rule's build over the nearest rule's."""
    if HNSWLIB not in LIBRARIES:
        return
    print(
        "\n== ours / hnswlib (targets for prune='diverse': QPS at recall 0.95 and 0.99 >= 1.30, maximum recall"
        " >= hnswlib's; build and memory <= 1.10 x prune='nearest') =="
    )
    print(
        f"{'run':22} {'ours':16} {'QPS@0.95':>9} {'QPS@0.99':>9} {'maxR-hnsw':>10} {'build':>6} {'memory':>7}"
        f" {'build/nearest':>14} {'memory/nearest':>15} {'2 threads':>10} {'cores':>6}"
    )
    for r in results:
        table, builds = r["table"], r["builds"]
        for mine in r["ours"]:
            cells = []
            for target in (TARGET_RECALL, HIGH_RECALL):
                ours, peer = qps_at_recall(table[mine], target)[0], qps_at_recall(table[HNSWLIB], target)[0]
                cells.append(f"{ours / peer:9.2f}" if ours and peer else f"{'n/a':>9}")
            own = f"{'-':>14} {'-':>15}"
            if mine != OURS and OURS in builds:
                own = f"{builds[mine]['cpu'] / builds[OURS]['cpu']:14.2f}"
                own += f" {builds[mine]['resident'] / builds[OURS]['resident']:15.2f}"
            threads = f"{'-':>10} {'-':>6}"
            if mine in r["scaling"]:
                threads = f"{r['scaling'][mine][2]:10.2f} {r['scaling'][mine][4]:6.2f}"
            print(
                f"{r['name'] + ' ' + r['metric']:22} {mine:16} {cells[0]} {cells[1]}"
                f" {max_recall(table[mine]) - max_recall(table[HNSWLIB]):+10.4f}"
                f" {builds[mine]['cpu'] / builds[HNSWLIB]['cpu']:6.2f}"
                f" {builds[mine]['resident'] / builds[HNSWLIB]['resident']:7.2f} {own} {threads}"
            )
    print("(2 threads: two-thread / one-thread QPS on one index; cores: CPU the two threads got from the machine)")


def style_recall_axes(ax, title, targets, legend_size):
    """A recall/QPS panel's scales, ticks and labels: recall@10 on a logit x
    axis (which spreads the high-recall end) with the target recalls marked,
    queries per CPU second on a log y axis."""
    from matplotlib.ticker import FixedFormatter, FixedLocator, NullFormatter

    for target in targets:
        ax.axvline(target, color="grey", linestyle=":", linewidth=1)
    ax.set_xscale("logit")
    ax.xaxis.set_major_locator(FixedLocator(RECALL_TICKS))
    ax.xaxis.set_major_formatter(FixedFormatter([str(t) for t in RECALL_TICKS]))
    ax.xaxis.set_minor_formatter(NullFormatter())
    ax.set_yscale("log")
    ax.set_title(title)
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per CPU second (1 thread)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=legend_size)


def plot(results, path):
    """The recall/QPS curves of every contender, one panel per metric of one data set."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    columns = min(2, len(results))
    rows = (len(results) + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(7 * columns, 5 * rows), squeeze=False)
    colours = {name: f"C{i}" for i, name in enumerate(LIBRARIES)}
    for ax, r in zip(axes.flat, results):
        # The logit scale spreads the high-recall end; a perfect recall is drawn
        # at half a missed neighbour, the resolution of this query set.
        top = 1.0 - 0.5 / (K * r["nq"])
        for label, curve in r["table"].items():
            library = label.removesuffix(" batch")
            recalls = [min(curve[ef]["recall"], top) for ef in EF_SEARCH]
            qps = [curve[ef]["qps"] for ef in EF_SEARCH]
            style = "--" if label.endswith("batch") else "-"
            ax.plot(recalls, qps, style, marker="o", markersize=4, color=colours[library], label=label)
            if label in PRUNE_OF:
                for ef, x, y in zip(EF_SEARCH, recalls, qps):
                    ax.annotate(f"ef {ef}", (x, y), textcoords="offset points", xytext=(4, 4), fontsize=7)
        title = f"{r['name']} {r['n']:,} x {r['dim']}, {r['metric']}"
        style_recall_axes(ax, title, (TARGET_RECALL, HIGH_RECALL), 8)
    for ax in list(axes.flat)[len(results) :]:
        ax.set_visible(False)
    fig.suptitle(
        f"HNSW, M={M}, ef_construction={EF_CONSTRUCTION}, ef_search {EF_SEARCH[0]}..{EF_SEARCH[-1]};"
        f" load avg {os.getloadavg()[0]:.2f}"
    )
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---- main ---------------------------------------------------------------------------------


def header(mode):
    from importlib.metadata import version

    print(bc.machine_line())
    print(f"{bc.python_line()}, numpy {np.__version__}; OPENBLAS_CORETYPE/OPENBLAS_L2_SIZE {bc.openblas_note()}")
    peers = []
    if hnswlib is not None:
        peers.append(f"hnswlib {version('hnswlib')}")
    else:
        peers.append("hnswlib not installed")
    if faiss is not None:
        peers.append(f"faiss {faiss.__version__} (SIMD {faiss.SIMDConfig.get_level_name()}, 1 OpenMP thread)")
    else:
        peers.append("faiss not installed")
    print(", ".join(peers))
    print(f"zudarav {zudarav.__version__} from {zudarav.__file__}")
    print(f"mode: {mode}; M={M}, ef_construction={EF_CONSTRUCTION}, seed={SEED}, k={K}", flush=True)


def main():
    global EF_SEARCH
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small data, few rounds (a few minutes)")
    parser.add_argument(
        "--prune",
        nargs="+",
        choices=("nearest", "diverse"),
        default=["nearest", "diverse"],
        help="which of our pruning rules to run (default: both)",
    )
    parser.add_argument(
        "--data", nargs="+", choices=("fashion-mnist", "synthetic"), help="only these data sets (default: both)"
    )
    parser.add_argument("--n", type=int, help="base vectors of each data set (Fashion-MNIST: at most 60,000)")
    parser.add_argument("--queries", type=int, help="queries of each data set (Fashion-MNIST: at most 10,000)")
    parser.add_argument("--ef", type=int, nargs="+", help=f"ef_search values (default: {' '.join(map(str, EF_SEARCH))})")
    parser.add_argument("--build-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.build_child:
        build_child(*args.build_child)
        return
    plan = QUICK if args.quick else FULL
    mode = "quick" if args.quick else "full"
    if args.n or args.queries:
        n_fashion, nq_fashion = plan.fashion
        n_synthetic, nq_synthetic = plan.synthetic
        plan = replace(
            plan,
            fashion=(min(args.n or n_fashion, 60_000), min(args.queries or nq_fashion, 10_000)),
            synthetic=(args.n or n_synthetic, args.queries or nq_synthetic),
        )
        mode = f"{mode}-n{plan.synthetic[0]}"
    if args.data:
        plan = replace(plan, runs=tuple(run for run in plan.runs if run[0] in args.data))
    plan = replace(plan, ours=tuple(name for name, prune in PRUNE_OF.items() if prune in args.prune))
    if args.ef:
        EF_SEARCH = tuple(sorted(set(args.ef)))

    started = time.perf_counter()
    header(mode)
    results = []
    with tempfile.TemporaryDirectory(prefix="approx-bench-") as workdir:
        data = {}
        for name, metric in plan.runs:
            if name not in data:
                data = {name: load_data(plan, name)}
            results.append(run_one(plan, name, metric, *data[name], Path(workdir)))
    summary(results)

    RESULTS_DIR.mkdir(exist_ok=True)
    for name in dict.fromkeys(r["name"] for r in results):
        png = RESULTS_DIR / f"approx_bench_{mode}_{name}.png"
        plot([r for r in results if r["name"] == name], png)
        print(f"\nplot: {png}")
    (RESULTS_DIR / f"approx_bench_{mode}.json").write_text(json.dumps(results, indent=1))
    used = os.times()
    cpu = used.user + used.system + used.children_user + used.children_system
    print(
        f"total {time.perf_counter() - started:.0f} s wall, {cpu:.0f} s CPU with the build children;"
        f" load avg now {os.getloadavg()[0]:.2f}"
    )


if __name__ == "__main__":
    main()
