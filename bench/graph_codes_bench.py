#!/usr/bin/env python3
"""Graph search on per-vector codes (ApproxIndex quantize="int8" / "int4") against the floats, hnswlib and faiss.

Run from the repository root with the module installed:

    pip install -r bench/requirements.txt           # once
    apt-get install dataset-fashion-mnist           # once: the Fashion-MNIST image files
    python3 ../shared/data/make_sentences.py        # once: the sentence set (skipped until it is made)
    python3 bench/graph_codes_bench.py [--quick] [--data fashion-mnist,synthetic,sentences] [--prune diverse]

Data: Fashion-MNIST (60,000 x 784, the first 1,000 test images as queries,
L2), the clustered 100,000 x 128 synthetic set of approx_bench.py (L2) and
the 100,000 x 384 sentence embeddings of ../shared/data/make_sentences.py
(cosine). Every library builds with M=16, ef_construction=200 and one
thread; k = 10; exact neighbours come from FlatIndex.search_batch.

Per data set, our graph is built once (prune="diverse" unless --prune says
otherwise) and saved; it is built once more with quantize="int8" at
construction, to time that and to check that the two files hold the same
bytes. The saved graph is then loaded with quantize None, "int8" and "int4",
each from memory and, when ApproxIndex.load takes `mmap`, mapped (the floats
stay in the file's pages). Peers: hnswlib, faiss IndexHNSWFlat and faiss
IndexHNSWSQ (8-bit scalar quantizer; its build time includes training).

- build: each index in a child process, one after the other, each once
  the 1-minute load average is below --quiet-load (1.3), or --max-wait
  seconds have passed (the speed part waits the same way); CPU and wall
  seconds, and the load average at the start and end of every part.
- memory per vector: in a fresh child process per index, the growth of
  RssAnon (/proc/self/status) over loading the saved file, over n; the
  growth of RssFile is shown beside it (the mapped floats' pages).
- speed: single-query calls on one thread, queries per CPU second of the
  calling thread, over the ef_search sweep. The queries are cut into one
  block per round; each round answers its block at every ef_search with
  every contender in turn (the order rotating), so load changes touch all
  of them alike; QPS is the median over rounds, recall@10 counts every
  query. Before the rounds every contender answers all queries once at the
  widest beam, so the pages the walks touch are resident (mapped ones too).
  QPS at recall 0.90 / 0.95 / 0.99 is interpolated between the two sweep
  points around the target (linear in recall, in log QPS).

The report also goes to bench/results/graph_codes_bench.txt and the curves
to bench/results/graph_codes_bench.png (with --quick: neither file; the plot
goes to bench/.cache/graph_codes_bench_quick.png).
"""

import argparse
import datetime
import gc
import inspect
import json
import os
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, replace
from pathlib import Path

import bench_common as bc

bc.reexec_without_openblas_overrides()  # before numpy loads OpenBLAS

import numpy as np  # noqa: E402

import approx_bench  # noqa: E402  (synthetic set, peers' builders, sweep and interpolation)

zudarav = bc.import_zudarav()
hnswlib, faiss = approx_bench.hnswlib, approx_bench.faiss  # faiss already set to one thread

K, M, EF_CONSTRUCTION, SEED = approx_bench.K, approx_bench.M, approx_bench.EF_CONSTRUCTION, approx_bench.SEED
EF_SWEEP = (10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512)
TARGETS = (0.90, 0.95, 0.99)
DATA_SETS = ("fashion-mnist", "synthetic", "sentences")
METRIC_OF = {"fashion-mnist": "L2", "synthetic": "L2", "sentences": "COSINE"}
SHARED_DATA = (bc.BENCH_DIR.parent.parent / "shared" / "data", Path("/work/shared/data"))
RESULTS_DIR = bc.BENCH_DIR / "results"
HNSWLIB = approx_bench.HNSWLIB
OURS = "zudarav"
OURS_INT8_BUILD = "zudarav int8 at build"
FAISS_FLAT, FAISS_SQ8 = "faiss HNSWFlat", "faiss HNSWSQ8"


def mmap_supported():
    try:
        return "mmap" in inspect.signature(zudarav.ApproxIndex.load).parameters
    except (TypeError, ValueError):
        return False


MAPPED = mmap_supported()

# Our contenders: label -> (quantize, mapped). All load the same saved graph.
OUR_MODES = {
    f"{OURS}{'' if q is None else ' ' + q}{' mapped' if mapped else ''}": (q, mapped)
    for mapped in ((False, True) if MAPPED else (False,))
    for q in (None, "int8", "int4")
}


@dataclass(frozen=True)
class Sizes:
    fashion: tuple  # (base, queries)
    synthetic: tuple
    sentences: tuple  # at most the made set's rows
    rounds: int


FULL = Sizes(fashion=(60_000, 1_000), synthetic=(100_000, 1_000), sentences=(100_000, 1_000), rounds=5)
QUICK = Sizes(fashion=(5_000, 200), synthetic=(10_000, 200), sentences=(10_000, 200), rounds=3)


# ---- the contenders -------------------------------------------------------------------------


def load_ours(path, prune, quantize, mapped):
    options = {"prune": prune, "quantize": quantize}
    if mapped:
        options["mmap"] = True
    return zudarav.ApproxIndex.load(str(path), **options)


def _faiss_sq8_build(metric, vectors, ids):
    kind = faiss.METRIC_L2 if metric == "L2" else faiss.METRIC_INNER_PRODUCT
    index = faiss.IndexHNSWSQ(vectors.shape[1], faiss.ScalarQuantizer.QT_8bit, M, kind)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    index.train(vectors)
    index.add(vectors)
    return index


def peers():
    """label -> approx_bench.Library of every installed peer."""
    found = {}
    if HNSWLIB in approx_bench.LIBRARIES:
        found[HNSWLIB] = approx_bench.LIBRARIES[HNSWLIB]
    if "faiss" in approx_bench.LIBRARIES:
        flat = approx_bench.LIBRARIES["faiss"]
        found[FAISS_FLAT] = replace(flat, name=FAISS_FLAT)
        found[FAISS_SQ8] = replace(flat, name=FAISS_SQ8, build=_faiss_sq8_build)
    return found


PEERS = peers()
OUR_LIBRARY = approx_bench.LIBRARIES[OURS]  # its search and set_ef serve every mode of ours


def builder(label, prune):
    """(build, save) of one build contender."""
    if label == OURS:
        return approx_bench.ours_builder(prune, None), lambda index, path: index.save(str(path))
    if label == OURS_INT8_BUILD:
        return approx_bench.ours_builder(prune, "int8"), lambda index, path: index.save(str(path))
    return PEERS[label].build, PEERS[label].save


def loader(label, prune, metric, dim):
    """path -> index, for one contender."""
    if label in OUR_MODES:
        quantize, mapped = OUR_MODES[label]
        return lambda path: load_ours(path, prune, quantize, mapped)
    return lambda path: PEERS[label].load(path, metric, dim)


# ---- child processes ------------------------------------------------------------------------


def rss_parts():
    """(RssAnon, RssFile) of this process in bytes."""
    parts = {}
    for line in Path("/proc/self/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("RssAnon", "RssFile"):
            parts[key] = int(value.split()[0]) * 1024
    return parts["RssAnon"], parts["RssFile"]


def build_child(label, metric, vectors_path, index_path, prune):
    """Build one index, save it, report time and resident growth as JSON."""
    build, save = builder(label, prune)
    vectors = np.load(vectors_path)
    ids = np.arange(len(vectors), dtype=np.uint64)
    gc.collect()
    load_start = os.getloadavg()[0]
    before = approx_bench.resident_bytes()
    wall, cpu = time.perf_counter(), time.process_time()
    index = build(metric, vectors, ids)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    gc.collect()
    resident = approx_bench.resident_bytes() - before
    save(index, index_path)
    report = {"wall": wall, "cpu": cpu, "resident": resident, "load_start": load_start, "load_end": os.getloadavg()[0]}
    print(json.dumps(report))


def memory_child(label, metric, dim, index_path, prune):
    """Load one saved index in this fresh process; report the growth of its
    anonymous and file-backed resident memory as JSON."""
    load = loader(label, prune, metric, int(dim))
    gc.collect()
    anon, file = rss_parts()
    index = load(index_path)
    gc.collect()
    anon_after, file_after = rss_parts()
    print(json.dumps({"anon": anon_after - anon, "file": file_after - file}))
    del index


def in_child(*argv):
    done = subprocess.run([sys.executable, __file__, *map(str, argv)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"child {' '.join(map(str, argv))} failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


# ---- data and ground truth ------------------------------------------------------------------


def sentences(n, nq):
    """(base, queries) of the sentence embeddings, or None when not made yet."""
    for folder in SHARED_DATA:
        if (folder / "make_sentences.py").exists():
            sys.path.insert(0, str(folder))
            break
    else:
        print(f"sentences: make_sentences.py not found under {' or '.join(map(str, SHARED_DATA))}; skipped")
        return None
    import make_sentences

    data = make_sentences.load()
    if data is None:
        print("sentences: not made yet (run python3 ../shared/data/make_sentences.py); skipped")
        return None
    base, queries = data
    return np.ascontiguousarray(base[:n]), np.ascontiguousarray(queries[:nq])


def load_data(sizes, name):
    if name == "fashion-mnist":
        return bc.fashion_mnist(*sizes.fashion)
    if name == "synthetic":
        return approx_bench.synthetic(*sizes.synthetic)
    return sentences(*sizes.sentences)


def ground_truth(metric, base, queries):
    flat = zudarav.FlatIndex(base.shape[1], metric=getattr(zudarav.Metric, metric))
    flat.add_batch(np.arange(len(base), dtype=np.uint64), base)
    ids, _ = flat.search_batch(queries, K)
    return ids.astype(np.int64)


# ---- one data set ---------------------------------------------------------------------------


def load_line(start):
    return f"load avg {start:.2f} -> {os.getloadavg()[0]:.2f}"


def quiet(args):
    waited = time.monotonic()
    load = bc.wait_for_quiet(args.quiet_load, args.max_wait)
    waited = time.monotonic() - waited
    note = f" after waiting {waited:.0f} s" if waited >= 1 else ""
    if load >= args.quiet_load:
        note += f" (still above {args.quiet_load}: timing anyway)"
    return load, note


def warm_file(path):
    """Read the file once so that its pages are in the page cache."""
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def run_set(args, sizes, name, workdir):
    data = load_data(sizes, name)
    if data is None:
        return None
    base, queries = data
    metric = METRIC_OF[name]
    n, dim = base.shape
    nq = len(queries)
    print(f"\n== {name} {n:,} x {dim}, {metric}, {nq:,} queries, prune={args.prune!r} ==", flush=True)

    started = os.getloadavg()[0]
    t0 = time.perf_counter()
    truth = ground_truth(metric, base, queries)
    print(f"ground truth: FlatIndex.search_batch, {time.perf_counter() - t0:.1f} s; {load_line(started)}")

    # Peers that take unit vectors for cosine (faiss) build from these.
    paths = {False: workdir / "raw.npy", True: workdir / "unit.npy"}
    np.save(paths[False], base)
    if metric != "L2":
        np.save(paths[True], approx_bench.normalised(base))

    # ---- builds
    print("build (1 thread, child process, each once the load is below the limit):")
    builds, files = {}, {}
    order = [OURS, *PEERS, OURS_INT8_BUILD]
    for label in order:
        vectors = paths[label in PEERS and PEERS[label].takes_normalised(metric)]
        files[label] = workdir / f"{label.replace(' ', '-')}.index"
        load, note = quiet(args)
        b = in_child("--build-child", label, metric, vectors, files[label], args.prune)
        builds[label] = b
        print(
            f"  {label:22} {b['cpu']:7.1f} s CPU ({b['wall']:6.1f} s wall), {b['resident'] / n:7,.0f} B/vector"
            f" resident growth; load avg {b['load_start']:.2f} -> {b['load_end']:.2f}{note}",
            flush=True,
        )
    identical = files[OURS].read_bytes() == files[OURS_INT8_BUILD].read_bytes()
    plain_b, coded_b = builds[OURS], builds[OURS_INT8_BUILD]
    print(
        f"  quantize='int8' at construction / without: {coded_b['cpu'] / plain_b['cpu']:.2f} CPU"
        f" ({coded_b['wall'] / plain_b['wall']:.2f} wall); saved files identical:"
        f" {'yes' if identical else 'NO'} ({files[OURS].stat().st_size:,} bytes)"
    )
    files[OURS_INT8_BUILD].unlink()
    paths[False].unlink()
    paths[True].unlink(missing_ok=True)
    graph = files[OURS]
    index_file = {label: graph for label in OUR_MODES} | {label: files[label] for label in PEERS}

    # ---- memory
    started = os.getloadavg()[0]
    if not MAPPED:
        print("mapped rows skipped: this build's ApproxIndex.load takes no mmap")
    memory = {}
    for label, path in index_file.items():
        warm_file(path)
        memory[label] = in_child("--memory-child", label, metric, dim, path, args.prune)
    print(f"memory per vector after loading the saved file, fresh child process; {load_line(started)}")
    hnsw_anon = memory[HNSWLIB]["anon"] if HNSWLIB in memory else None
    for label, mem in memory.items():
        ratio = f"x{mem['anon'] / hnsw_anon:.2f} hnswlib" if hnsw_anon else ""
        print(
            f"  {label:22} {mem['anon'] / n:7,.0f} B RssAnon  {mem['file'] / n:7,.0f} B RssFile  {ratio}"
        )

    # ---- speed
    unit_queries = approx_bench.normalised(queries) if metric != "L2" else queries
    saved, differs = graph.read_bytes(), []
    contenders = []
    for label, path in index_file.items():
        warm_file(path)
        index = loader(label, args.prune, metric, dim)(path)
        if label in OUR_MODES:
            if index.to_bytes() != saved:
                differs.append(label)
            contenders.append(approx_bench.Contender(label, OUR_LIBRARY, index, False, queries))
        else:
            lib = PEERS[label]
            asked = unit_queries if lib.takes_normalised(metric) else queries
            contenders.append(approx_bench.Contender(label, lib, index, False, asked))
    del saved
    print(
        f"to_bytes of every loaded mode of ours equals the saved file:"
        f" {'yes' if not differs else 'NO (' + ', '.join(differs) + ')'}"
    )
    for c in contenders:
        c.library.set_ef(c.index, EF_SWEEP[-1])
        c.answer(0, nq)  # every page the walks touch becomes resident
    started, note = quiet(args)
    t0 = time.perf_counter()
    table = approx_bench.sweep(contenders, truth, sizes.rounds)
    print(
        f"recall@10 and QPS (1 thread, single-query calls, queries per CPU second of the calling thread,"
        f" median of {sizes.rounds} rounds): {time.perf_counter() - t0:.0f} s; {load_line(started)}{note}"
    )
    labels = [c.label for c in contenders]
    width = max(15, *map(len, labels))
    print(f"{'ef':>4} " + " ".join(f"{label:>{width}}" for label in labels))
    for ef in EF_SWEEP:
        cells = " ".join(
            f"{table[label][ef]['recall']:.4f} {table[label][ef]['qps']:>8,.0f}".rjust(width) for label in labels
        )
        print(f"{ef:>4} {cells}")

    result = {"name": name, "metric": metric, "n": n, "dim": dim, "nq": nq, "prune": args.prune}
    result.update(builds=builds, identical=identical, memory=memory, table=table, labels=labels)
    print_summary(result)
    return result


def qps_at(curve, target):
    """(QPS at the target recall or None, whether the sweep's first point is
    already above it, so that the figure is only a lower bound)."""
    qps, ef, _ = approx_bench.qps_at_recall(curve, target)
    return qps, ef == EF_SWEEP[0] and curve[ef]["recall"] > target


def print_summary(r):
    table, builds, memory, n = r["table"], r["builds"], r["memory"], r["n"]
    hnsw = HNSWLIB in table

    def cell(value, peer, form, mark=" "):
        """A figure and its ratio to hnswlib's, 18 characters."""
        if value is None:
            return f"{'-':>11}{'':7}"
        ratio = f" x{value / peer:.2f}" if peer else ""
        return f"{mark}{value:{form}}".rjust(11) + ratio.ljust(7)

    print(
        f"summary, {r['name']} (x: over hnswlib; QPS interpolated at the recall, '-' not reached,"
        f" '>' the narrowest beam already above it, its QPS shown; B/vector: RssAnon growth of the load):"
    )
    head = "".join(f"{'QPS@' + format(t, '.2f'):>11}{'':7}" for t in TARGETS)
    print(f"  {'':22}{head}{'max recall':>11} {'build s CPU':>11}{'':7}{'B/vector':>11}")
    for label in r["labels"]:
        cells = []
        for target in TARGETS:
            mine, above = qps_at(table[label], target)
            peer = qps_at(table[HNSWLIB], target)[0] if hnsw else None
            cells.append(cell(mine, peer, ",.0f", ">" if above else " "))
        built = builds[OURS if label in OUR_MODES else label]["cpu"]
        cells.append(f"{approx_bench.max_recall(table[label]):11.4f} ")
        cells.append(cell(built, builds[HNSWLIB]["cpu"] if hnsw else None, ".1f"))
        cells.append(cell(memory[label]["anon"] / n, memory[HNSWLIB]["anon"] / n if hnsw else None, ",.0f"))
        print(f"  {label:22}" + "".join(cells).rstrip())
    coded, plain = builds[OURS_INT8_BUILD]["cpu"], builds[OURS]["cpu"]
    peer = f", x{coded / builds[HNSWLIB]['cpu']:.2f} hnswlib's" if hnsw else ""
    print(
        f"  {OURS_INT8_BUILD:22} build {coded:.1f} s CPU: x{coded / plain:.2f} the build without codes{peer};"
        f" same file: {'yes' if r['identical'] else 'NO'}"
    )
    print("  codes against the floats at the same ef_search (median over rounds of the QPS ratio; recall difference):")
    for label, (quantize, mapped) in OUR_MODES.items():
        if quantize is None:
            continue
        floats = f"{OURS} mapped" if mapped else OURS
        cells = " ".join(
            f"{ef}:x{approx_bench.paired_qps_ratio(table, label, floats, ef, 'cpu_rounds'):.2f}"
            f"({table[label][ef]['recall'] - table[floats][ef]['recall']:+.3f})"
            for ef in EF_SWEEP
        )
        print(f"    {label} / {floats}: {cells}")


# ---- plot -----------------------------------------------------------------------------------


def plot(results, path):
    """recall@10 (logit scale) against QPS (log scale), one line per contender, one panel per data set."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(results), figsize=(7 * len(results), 5.5), squeeze=False)
    colours = {None: "C0", "int8": "C1", "int4": "C2", HNSWLIB: "C3", FAISS_FLAT: "C4", FAISS_SQ8: "C5"}
    for ax, r in zip(axes.flat, results):
        # A perfect (or empty) recall is drawn half a neighbour inside, the
        # resolution of this query set.
        edge = 0.5 / (K * r["nq"])
        for label in r["labels"]:
            curve = r["table"][label]
            recalls = [min(max(curve[ef]["recall"], edge), 1 - edge) for ef in EF_SWEEP]
            qps = [curve[ef]["qps"] for ef in EF_SWEEP]
            if label in OUR_MODES:
                quantize, mapped = OUR_MODES[label]
                colour, style = colours[quantize], "--" if mapped else "-"
            else:
                colour, style = colours[label], ":"
            ax.plot(recalls, qps, style, marker="o", markersize=3, color=colour, label=label)
        title = f"{r['name']} {r['n']:,} x {r['dim']}, {r['metric']}, prune={r['prune']}"
        approx_bench.style_recall_axes(ax, title, TARGETS, 7)
    fig.suptitle(f"HNSW, M={M}, ef_construction={EF_CONSTRUCTION}, ef_search {EF_SWEEP[0]}..{EF_SWEEP[-1]}, k={K}")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---- main -----------------------------------------------------------------------------------


class Tee:
    """Writes to the terminal and to a report file."""

    def __init__(self, stream, path):
        self.stream, self.file = stream, open(path, "w")

    def write(self, text):
        self.stream.write(text)
        self.file.write(text)

    def flush(self):
        self.stream.flush()
        self.file.flush()


def commit_line():
    def git(*argv):
        done = subprocess.run(["git", *argv], cwd=bc.BENCH_DIR, capture_output=True, text=True)
        return done.stdout.strip() if done.returncode == 0 else ""

    head = git("rev-parse", "--short", "HEAD") or "unknown"
    dirty = git("status", "--porcelain", "--untracked-files=no")
    return head + (" with uncommitted changes" if dirty else "")


def header(args):
    from importlib.metadata import version

    print("command: python3 " + " ".join(sys.argv))
    print(f"date: {datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z}; commit {commit_line()}")
    print(bc.machine_line())
    print(f"{bc.python_line()}, numpy {np.__version__}; OPENBLAS_CORETYPE/OPENBLAS_L2_SIZE {bc.openblas_note()}")
    print(
        ", ".join(
            [
                f"hnswlib {version('hnswlib')}" if hnswlib is not None else "hnswlib not installed",
                f"faiss {faiss.__version__} (SIMD {faiss.SIMDConfig.get_level_name()}, 1 OpenMP thread)"
                if faiss is not None
                else "faiss not installed",
            ]
        )
    )
    print(f"zudarav {zudarav.__version__} from {zudarav.__file__}")
    print(
        f"M={M}, ef_construction={EF_CONSTRUCTION}, seed={SEED}, k={K}, prune={args.prune!r};"
        f" ef_search {' '.join(map(str, EF_SWEEP))}; mapped loads:"
        f" {'yes (ApproxIndex.load mmap=True)' if MAPPED else 'skipped (ApproxIndex.load takes no mmap)'}",
        flush=True,
    )


def data_list(text):
    names = [part.strip() for part in text.split(",") if part.strip()]
    unknown = [name for name in names if name not in DATA_SETS]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown data set {', '.join(unknown)}; choose from {','.join(DATA_SETS)}")
    return names


def main():
    global EF_SWEEP
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, 3 rounds: a check that it runs")
    parser.add_argument(
        "--data",
        type=data_list,
        default=list(DATA_SETS),
        help=f"comma-separated, of {','.join(DATA_SETS)} (default: all)",
    )
    parser.add_argument("--prune", choices=("nearest", "diverse"), default="diverse", help="our pruning rule")
    parser.add_argument("--ef", type=int, nargs="+", help=f"ef_search values (default: {' '.join(map(str, EF_SWEEP))})")
    parser.add_argument("--quiet-load", type=float, default=1.3, help="wait for a 1-minute load below this")
    parser.add_argument(
        "--max-wait", type=float, help="seconds to wait for it at most, before each timed part (600; --quick: 10)"
    )
    parser.add_argument("--build-child", nargs=5, help=argparse.SUPPRESS)
    parser.add_argument("--memory-child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.build_child:
        build_child(*args.build_child)
        return
    if args.memory_child:
        memory_child(*args.memory_child)
        return
    if args.max_wait is None:
        args.max_wait = 10 if args.quick else 600
    if args.ef:
        EF_SWEEP = tuple(sorted(set(args.ef)))
    # approx_bench's sweep and interpolation walk its EF_SEARCH.
    approx_bench.EF_SEARCH = EF_SWEEP
    sizes = QUICK if args.quick else FULL

    RESULTS_DIR.mkdir(exist_ok=True)
    if not args.quick:
        sys.stdout = Tee(sys.stdout, RESULTS_DIR / "graph_codes_bench.txt")
    started = time.perf_counter()
    header(args)
    load, note = quiet(args)
    print(f"load avg at the start: {load:.2f}{note}")
    results = []
    with tempfile.TemporaryDirectory(prefix="graph-codes-bench-") as workdir:
        for name in args.data:
            result = run_set(args, sizes, name, Path(workdir))
            if result is not None:
                results.append(result)
    if results:
        png = RESULTS_DIR / "graph_codes_bench.png"
        if args.quick:
            bc.CACHE_DIR.mkdir(exist_ok=True)
            png = bc.CACHE_DIR / "graph_codes_bench_quick.png"
        plot(results, png)
        print(f"\nplot: {png}")
    used = os.times()
    cpu = used.user + used.system + used.children_user + used.children_system
    print(
        f"total {time.perf_counter() - started:.0f} s wall, {cpu:.0f} s CPU with the children;"
        f" load avg at the end {os.getloadavg()[0]:.2f}"
    )
    if not args.quick:
        print(f"report: {RESULTS_DIR / 'graph_codes_bench.txt'}")


if __name__ == "__main__":
    main()
