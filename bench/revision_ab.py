#!/usr/bin/env python3
"""Two builds of zudarav, side by side: single-query ApproxIndex search and a
threaded build, timed under two Python interpreters that each import their own
build (two virtual environments, say one per revision).

    python bench/revision_ab.py --a venv-old/bin/python --b venv-new/bin/python

Every measurement runs in a fresh child process of one interpreter; rounds go
A, B, A, B, ... so that load from the machine's other tenants falls on both
alike, and the figures are medians over rounds, with the ratio B/A taken both
of the medians and round by round.

Data: the clustered synthetic set of approx_bench.py (100,000 x 128, L2,
1,000 queries), made once by interpreter A and handed to every child as .npy
files. Each interpreter first builds its own graph (one vector at a time,
M=16, ef_construction=200, seed 42), saves it and answers every query once;
the timed rounds then load that file.

- search: `search(q, 10)` one query per call from Python, at the index's
  default ef_search, over the 1,000 queries; a round warms up with one pass
  and times --passes (10) more, keeping the median pass. QPS from wall time and
  from the calling thread's CPU time.
- build: `add_batch(ids, vectors, threads=2)` of the first 50,000 base
  vectors into an empty ApproxIndex (M=16, ef_construction=200, seed 42);
  wall time and the process's CPU time of that one call.

Before each measurement the run waits for the 1-minute load average to fall below
--quiet-load (at most --max-wait seconds over the whole run). The load is sampled every two
seconds throughout and printed before, during and after each measurement.

The two builds must answer alike: the graph files, every query's ids and
distances (each build on its own graph, and B on A's file), and the threaded
graphs (compared as their to_bytes digests) are checked for equality.
"""

import argparse
import hashlib
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import bench_common as bc

bc.reexec_without_openblas_overrides()  # before numpy loads OpenBLAS

K, M, EF_CONSTRUCTION, SEED = 10, 16, 200, 42


# ---- the child side: one measurement, one JSON line on stdout ------------------------------


def _digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def _new_index(zudarav, dim, capacity):
    return zudarav.ApproxIndex(dim, capacity=capacity, m=M, ef_construction=EF_CONSTRUCTION, seed=SEED)


def child_data(args):
    """Writes the base vectors, the queries and their exact top-K."""
    import numpy as np

    from approx_bench import ground_truth, synthetic

    base, queries = synthetic(args.n, args.queries)
    truth, how = ground_truth("synthetic", "L2", base, queries)
    work = Path(args.dir)
    np.save(work / "base.npy", base)
    np.save(work / "queries.npy", queries)
    np.save(work / "truth.npy", truth)
    return {"truth": how}


def _answer_all(index, queries):
    import numpy as np

    rows = [index.search(q, K) for q in queries]
    return (np.array([[i for i, _ in r] for r in rows], dtype=np.uint64),
            np.array([[d for _, d in r] for r in rows], dtype=np.float64))


def child_graph(args):
    """Builds this interpreter's graph, saves it, answers every query once."""
    import numpy as np

    zudarav = bc.import_zudarav()
    work = Path(args.dir)
    base = np.load(work / "base.npy")
    queries = np.load(work / "queries.npy")
    index = _new_index(zudarav, base.shape[1], len(base))
    started = time.perf_counter()
    index.add_batch(np.arange(len(base), dtype=np.uint64), base)
    seconds = time.perf_counter() - started
    path = work / f"graph-{args.label}.zv"
    index.save(str(path))
    ids, dists = _answer_all(index, queries)
    np.savez(work / f"answers-{args.label}.npz", ids=ids, dists=dists)
    return {
        "module": zudarav.__file__,
        "version": getattr(zudarav, "__version__", "?"),
        "build_s": seconds,
        "ef_search": index.ef_search,
        "file_digest": _digest(path.read_bytes()),
        "file_bytes": path.stat().st_size,
    }


def child_cross(args):
    """Loads another interpreter's graph file and answers every query once."""
    import numpy as np

    zudarav = bc.import_zudarav()
    work = Path(args.dir)
    index = zudarav.ApproxIndex.load(str(work / f"graph-{args.graph}.zv"))
    ids, dists = _answer_all(index, np.load(work / "queries.npy"))
    np.savez(work / f"answers-{args.label}-on-{args.graph}.npz", ids=ids, dists=dists)
    return {"ef_search": index.ef_search}


def child_search(args):
    """Single-query search over every query: one warm-up pass, then
    args.passes timed passes; the median pass's wall and thread CPU time."""
    import gc

    import numpy as np

    zudarav = bc.import_zudarav()
    work = Path(args.dir)
    index = zudarav.ApproxIndex.load(str(work / f"graph-{args.label}.zv"))
    rows = list(np.load(work / "queries.npy"))
    search = index.search
    for q in rows:
        search(q, K)
    walls, cpus = [], []
    for _ in range(args.passes):
        time.sleep(0.15)  # let whatever ran before settle
        gc.disable()
        try:
            c0, t0 = time.thread_time_ns(), time.perf_counter_ns()
            for q in rows:
                search(q, K)
            t1, c1 = time.perf_counter_ns(), time.thread_time_ns()
        finally:
            gc.enable()
        walls.append((t1 - t0) * 1e-9)
        cpus.append((c1 - c0) * 1e-9)
    return {"wall": statistics.median(walls), "cpu": statistics.median(cpus),
            "queries": len(rows), "module": zudarav.__file__}


def child_build(args):
    """One add_batch(threads=args.threads) into an empty index."""
    import gc

    import numpy as np

    zudarav = bc.import_zudarav()
    base = np.ascontiguousarray(np.load(Path(args.dir) / "base.npy")[: args.build_n])
    ids = np.arange(len(base), dtype=np.uint64)
    index = _new_index(zudarav, base.shape[1], len(base))
    gc.collect()
    time.sleep(0.15)
    c0, t0 = time.process_time_ns(), time.perf_counter_ns()
    index.add_batch(ids, base, threads=args.threads)
    t1, c1 = time.perf_counter_ns(), time.process_time_ns()
    return {"wall": (t1 - t0) * 1e-9, "cpu": (c1 - c0) * 1e-9, "size": len(index),
            "digest": _digest(index.to_bytes()), "module": zudarav.__file__}


CHILDREN = {"data": child_data, "graph": child_graph, "cross": child_cross,
            "search": child_search, "build": child_build}


# ---- the parent side --------------------------------------------------------------------


class LoadSampler:
    """The 1-minute load average every two seconds, in a thread."""

    def __init__(self):
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.samples.append(os.getloadavg()[0])
            self._stop.wait(2.0)

    def since(self, start):
        return self.samples[start:]

    def stop(self):
        self._stop.set()
        self._thread.join()


def load_summary(values):
    if not values:
        return "-"
    return f"min {min(values):.2f}, median {statistics.median(values):.2f}, max {max(values):.2f}"


def run_child(python, mode, args, **extra):
    cmd = [python, str(Path(__file__).resolve()), "--child", mode, "--dir", args.dir,
           "--n", str(args.n), "--queries", str(args.queries), "--build-n", str(args.build_n),
           "--threads", str(args.threads), "--passes", str(args.passes)]
    for key, value in extra.items():
        cmd += [f"--{key.replace('_', '-')}", str(value)]
    # Run from the temporary directory, so that no source tree shadows the
    # interpreter's installed module.
    done = subprocess.run(cmd, capture_output=True, text=True, cwd=args.dir)
    if done.returncode != 0:
        sys.exit(f"{python} --child {mode} failed ({done.returncode}):\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def fmt_ratio(b, a):
    return f"x{b / a:.3f}"


def timed_rounds(args, mode, pythons, sampler, title):
    # --max-wait is one budget for the whole run, not one per measurement.
    waited = time.monotonic()
    load_at = bc.wait_for_quiet(args.quiet_load, args.wait_left)
    waited = time.monotonic() - waited
    args.wait_left = max(0.0, args.wait_left - waited)
    start = len(sampler.samples)
    print(f"\n== {title} ==", flush=True)
    print(f"  load avg before: {load_at:.2f} (waited {waited:.0f} s for < {args.quiet_load}; "
          f"{args.wait_left:.0f} s of the --max-wait budget left)", flush=True)
    samples = {label: [] for label in pythons}
    for r in range(args.rounds):
        for label, python in pythons.items():
            before = os.getloadavg()[0]
            result = run_child(python, mode, args, label=label)
            samples[label].append(result)
            extra = f", graph {result['digest']}" if "digest" in result else ""
            print(f"  round {r + 1} {label:>8}: wall {bc.fmt_time(result['wall'])}, "
                  f"CPU {bc.fmt_time(result['cpu'])}{extra}; load avg {before:.2f} -> "
                  f"{os.getloadavg()[0]:.2f}", flush=True)
    during = sampler.since(start)
    print(f"  load avg during: {load_summary(during)}; after: {os.getloadavg()[0]:.2f}", flush=True)
    return samples


def _number(shown):
    return float(shown.split()[0].replace(",", ""))


def summarise(samples, a, b, per, unit_name):
    """Median per interpreter and B/A, of the medians and paired by round.
    `per` turns a time into the reported figure (QPS or seconds)."""
    rows = []
    for key in ("wall", "cpu"):
        med = {label: statistics.median(s[key] for s in samples[label]) for label in (a, b)}
        paired = statistics.median(
            sb[key] / sa[key] for sa, sb in zip(samples[a], samples[b]))
        spread = {label: sorted((per(min(s[key] for s in samples[label])).strip(),
                                 per(max(s[key] for s in samples[label])).strip()), key=_number)
                  for label in (a, b)}
        rows.append((key, med, paired, spread))
    print(f"\n  {'':<6} {a + ' median':>16} {b + ' median':>16} {'B/A time':>9} "
          f"{'B/A paired':>11}   range {a} | range {b} ({unit_name})")
    for key, med, paired, spread in rows:
        print(f"  {key:<6} {per(med[a]):>16} {per(med[b]):>16} {fmt_ratio(med[b], med[a]):>9} "
              f"{'x' + format(paired, '.3f'):>11}   "
              f"{' - '.join(spread[a])} | {' - '.join(spread[b])}")


def compare_answers(work, left, right):
    import numpy as np

    x, y = np.load(work / f"{left}.npz"), np.load(work / f"{right}.npz")
    same_ids = np.array_equal(x["ids"], y["ids"])
    same_dists = np.array_equal(x["dists"], y["dists"])
    rows = int(np.sum(np.any(x["ids"] != y["ids"], axis=1) | np.any(x["dists"] != y["dists"], axis=1)))
    return same_ids and same_dists, f"ids {'equal' if same_ids else 'DIFFER'}, distances " \
        f"{'equal' if same_dists else 'DIFFER'} ({rows} of {len(x['ids'])} queries differ)"


def recall(found, truth):
    """Share of the exact top-K found, over all queries."""
    return sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found, truth)) / truth.size


def parent(args):
    import numpy as np

    command = shlex.join([sys.executable, *sys.argv])
    a, b = args.label_a, args.label_b
    pythons = {a: args.a, b: args.b}
    print(bc.machine_line())
    print(f"{bc.python_line()} (driver); OpenBLAS overrides {bc.openblas_note()}")
    print(f"command: {command}")
    print(f"A = {a}: {args.a}\nB = {b}: {args.b}")
    print(f"rounds {args.rounds} per interpreter, A and B alternating; search: {args.n:,} x 128 "
          f"synthetic (L2), {args.queries:,} queries, k={K}, {args.passes} timed passes a round; "
          f"build: add_batch of {args.build_n:,} x 128 with threads={args.threads}; "
          f"M={M}, ef_construction={EF_CONSTRUCTION}, seed {SEED}", flush=True)

    args.wait_left = args.max_wait
    sampler = LoadSampler()
    with tempfile.TemporaryDirectory(prefix="revision_ab-") as tmp:
        args.dir = tmp
        work = Path(tmp)
        started = time.perf_counter()
        data = run_child(args.a, "data", args)
        truth = np.load(work / "truth.npy")
        print(f"\ndata made by A; exact top-{K}: {data['truth']}", flush=True)

        print("\n== one graph per interpreter (untimed but for the note) ==", flush=True)
        graphs = {}
        for label, python in pythons.items():
            graphs[label] = g = run_child(python, "graph", args, label=label)
            got = np.load(work / f"answers-{label}.npz")["ids"]
            print(f"  {label:>8}: module {g['module']} ({g['version']})\n"
                  f"            one-at-a-time build {g['build_s']:.1f} s, file {g['file_bytes']:,} B "
                  f"sha256 {g['file_digest']}, ef_search {g['ef_search']}, "
                  f"recall@{K} {recall(got, truth):.4f}; load avg {os.getloadavg()[0]:.2f}", flush=True)
        run_child(args.b, "cross", args, label=b, graph=a)

        checks = []
        same_file = graphs[a]["file_digest"] == graphs[b]["file_digest"]
        checks.append(("graph files (one-at-a-time build)", same_file,
                       "byte-identical" if same_file else "DIFFER"))
        same_ef = graphs[a]["ef_search"] == graphs[b]["ef_search"]
        checks.append(("default ef_search", same_ef, f"{graphs[a]['ef_search']} / {graphs[b]['ef_search']}"))
        ok, note = compare_answers(work, f"answers-{a}", f"answers-{b}")
        checks.append((f"search(q, {K}) answers, each on its own graph", ok, note))
        ok, note = compare_answers(work, f"answers-{a}", f"answers-{b}-on-{a}")
        checks.append((f"search(q, {K}) answers, {b} on {a}'s file", ok, note))

        search = timed_rounds(args, "search", pythons, sampler,
                              f"single-query search(q, {K}), {args.queries:,} queries a pass")
        nq = args.queries
        summarise(search, a, b, lambda s: f"{nq / s:,.0f} QPS", "QPS; B/A is of the time, below 1: B faster")

        build = timed_rounds(args, "build", pythons, sampler,
                             f"add_batch of {args.build_n:,} vectors, threads={args.threads}")
        summarise(build, a, b, lambda s: f"{s:.2f} s", "seconds; B/A below 1: B faster")
        digests = {label: sorted({s["digest"] for s in build[label]}) for label in pythons}
        same_threaded = digests[a] == digests[b] and len(digests[a]) == 1
        checks.append((f"threads={args.threads} graphs (to_bytes sha256, every round)", same_threaded,
                       f"{a} {', '.join(digests[a])}; {b} {', '.join(digests[b])}"))

        print("\n== identical behaviour ==")
        for what, ok, note in checks:
            print(f"  {'SAME' if ok else 'DIFFERENT':>9}  {what}: {note}")
        verdict = all(ok for _, ok, _ in checks)
        print(f"  => {'identical' if verdict else 'NOT identical'}")
        print(f"\nload avg at the end: {os.getloadavg()[0]:.2f}; whole run "
              f"{time.perf_counter() - started:.0f} s")
    sampler.stop()
    return 0 if verdict else 1


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--a", help="Python interpreter of the first build (A)")
    p.add_argument("--b", help="Python interpreter of the second build (B)")
    p.add_argument("--label-a", default="before")
    p.add_argument("--label-b", default="after")
    p.add_argument("--rounds", type=int, default=7, help="timed rounds per interpreter and measurement")
    p.add_argument("--n", type=int, default=100_000, help="vectors in the searched graph")
    p.add_argument("--queries", type=int, default=1_000)
    p.add_argument("--build-n", type=int, default=50_000, help="vectors of the threaded build")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--passes", type=int, default=10, help="timed search passes a round")
    p.add_argument("--quiet-load", type=float, default=1.3)
    p.add_argument("--max-wait", type=float, default=900.0)
    p.add_argument("--child", choices=sorted(CHILDREN), help=argparse.SUPPRESS)
    p.add_argument("--dir", help=argparse.SUPPRESS)
    p.add_argument("--label", help=argparse.SUPPRESS)
    p.add_argument("--graph", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child](args)))
        return 0
    if not args.a or not args.b:
        p.error("--a and --b are required")
    return parent(args)


if __name__ == "__main__":
    sys.exit(main())
