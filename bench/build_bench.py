#!/usr/bin/env python3
"""Graph build benchmark: ApproxIndex.add_batch one vector at a time (the
default) and on threads (threads=), against hnswlib's add_items.

Run from the repository root with the built module on the path:

    apt-get install dataset-fashion-mnist   # once: the Fashion-MNIST image files
    pip install -r bench/requirements.txt   # once
    PYTHONPATH=build-bench/python python bench/build_bench.py [--quick]

Data as in approx_bench.py: Fashion-MNIST (60,000 x 784, 10,000 test images
as queries) and 100,000 x 128 synthetic vectors of low intrinsic dimension,
both L2; M=16, ef_construction=200 for every build. Each round builds every
contender once, in an order that rotates from round to round, after waiting
for the 1-minute load average to fall below --quiet-load; the figures are
the medians of wall time and of the process's CPU time (on a shared
machine whose hypervisor takes CPU time away, CPU time per wall second
shows how many cores a build had). Our builds: "serial" (no threads), "threads=1" and
"threads=2" (the parallel algorithm, whose graph is the same for both), all
with --prune (default nearest); hnswlib's: num_threads=1 and 2. With
--both-rules, a serial build with the other pruning rule joins each round,
and the ratio of the two rules' build times is taken round by round.

The serial and the parallel graph of the last round are then searched with
search_batch on one thread, rounds alternating between the two graphs:
recall@10 and QPS (CPU time of the calling thread, median over rounds) per
ef_search, and the bytes per vector of their saved files. For scale, the
recall of one more serial graph, built untimed with the next seed, shows how
far two serial graphs of the same data differ. The parallel
phase's share follows from the one- and two-thread times (Amdahl: t1 = s + p,
t2 = s + p / 2), which gives the projected time on 8 and 32 cores.

With --seeds N, N serial and N parallel graphs (seeds 42, 43, ...) are
built untimed afterwards and their recall per ef_search compared seed by
seed: two serial graphs of different seeds differ by more than a single
seed's serial-to-parallel difference can show, while the mean over seeds
tells whether the parallel build makes graphs better or worse.
"""

import argparse
import os
import statistics
import sys
import time

import bench_common as bc

bc.reexec_without_openblas_overrides()  # before numpy loads OpenBLAS

import numpy as np  # noqa: E402

from approx_bench import ground_truth, recall, synthetic  # noqa: E402

zudarav = bc.import_zudarav()
hnswlib = bc.optional_import("hnswlib")

M, EF_CONSTRUCTION, SEED, K = 16, 200, 42, 10
EFS = (10, 20, 40, 80, 160, 320)


def ours(threads, prune, seed=SEED):
    def build(base, ids):
        index = zudarav.ApproxIndex(base.shape[1], capacity=len(base), m=M,
                                    ef_construction=EF_CONSTRUCTION, seed=seed, prune=prune)
        if threads is None:
            index.add_batch(ids, base)
        else:
            index.add_batch(ids, base, threads=threads)
        return index
    return build


def peer(threads):
    def build(base, ids):
        index = hnswlib.Index("l2", base.shape[1])
        index.init_index(len(base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=SEED)
        index.add_items(base, ids, num_threads=threads)
        return index
    return build


def other_rule(prune):
    return "diverse" if prune == "nearest" else "nearest"


def contenders(prune, both_rules):
    builders = {
        "ours serial": ours(None, prune),
        "ours threads=1": ours(1, prune),
        "ours threads=2": ours(2, prune),
        "hnswlib 1 thread": peer(1),
        "hnswlib 2 threads": peer(2),
    }
    if both_rules:
        builders[f"ours serial {other_rule(prune)}"] = ours(None, other_rule(prune))
    return builders


def build_rounds(base, args):
    ids = np.arange(len(base), dtype=np.uint64)
    builders = contenders(args.prune, args.both_rules)
    names = [n for n in builders if hnswlib is not None or not n.startswith("hnswlib")]
    seconds = {n: [] for n in names}
    cpu = {n: [] for n in names}
    built = {}
    for r in range(args.rounds):
        load = bc.wait_for_quiet(args.quiet_load, args.max_wait)
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            built.pop(name, None)  # the previous round's index goes first
            started, started_cpu = time.perf_counter(), time.process_time()
            built[name] = builders[name](base, ids)
            seconds[name].append(time.perf_counter() - started)
            cpu[name].append(time.process_time() - started_cpu)
        print(f"  build round {r + 1}: load avg {load:.2f} at the start, "
              f"{os.getloadavg()[0]:.2f} at the end", flush=True)
    medians = {n: (statistics.median(seconds[n]), statistics.median(cpu[n])) for n in names}
    return medians, built, cpu


def search_rounds(graphs, queries, truth, args):
    """Recall and median single-thread QPS per ef for each graph."""
    table = {}
    for ef in EFS:
        cpu = {name: [] for name in graphs}
        found = {}
        for r in range(args.search_rounds):
            for name in (list(graphs) if r % 2 == 0 else list(graphs)[::-1]):
                started = time.thread_time()
                ids, _ = graphs[name].search_batch(queries, K, ef_search=ef, threads=1)
                cpu[name].append(time.thread_time() - started)
                found[name] = ids
        table[ef] = {name: (recall(found[name], truth), len(queries) / statistics.median(cpu[name]))
                     for name in graphs}
    return table


def report(name, base, queries, truth, args):
    print(f"\n== {name}: {len(base):,} x {base.shape[1]}, L2, {len(queries):,} queries; "
          f"load avg {os.getloadavg()[0]:.2f} ==", flush=True)
    medians, built, cpu_rounds = build_rounds(base, args)
    times = {who: wall for who, (wall, _) in medians.items()}
    serial = times["ours serial"]
    print(f"\n  {'build':<20} {'median s':>9}  {'vs ours serial':>15}  {'CPU s':>7}  {'cores busy':>10}")
    for who, (wall, cpu) in medians.items():
        print(f"  {who:<20} {wall:9.1f}  {serial / wall:14.2f}x  {cpu:7.1f}  {cpu / wall:10.2f}")
    if hnswlib is not None:
        print(f"  serial vs hnswlib 1 thread: x{times['hnswlib 1 thread'] / serial:.2f} "
              f"(above 1: ours faster)")
        print(f"  threads=2 vs hnswlib 2 threads: x{times['hnswlib 2 threads'] / times['ours threads=2']:.2f}")
    if args.both_rules:
        named = {args.prune: "ours serial", other_rule(args.prune): f"ours serial {other_rule(args.prune)}"}
        # Paired within each round, so that load which comes and goes falls
        # on both builds of a ratio alike.
        ratios = [d / n for n, d in zip(cpu_rounds[named["nearest"]], cpu_rounds[named["diverse"]])]
        print(f"  serial build, prune=diverse / prune=nearest, CPU time: median"
              f" x{statistics.median(ratios):.3f} (rounds: {', '.join(f'{r:.3f}' for r in ratios)})")
    t1, t2 = times["ours threads=1"], times["ours threads=2"]
    print(f"  threads 1 -> 2: x{t1 / t2:.2f}; threads=2 vs serial: x{serial / t2:.2f}")
    parallel = min(1.0, max(0.0, 2 * (t1 - t2) / t1))
    for cores in (8, 32):
        projected = t1 * ((1 - parallel) + parallel / cores)
        print(f"  projected on {cores} cores (parallel share {parallel:.3f}, from wall times: CPU"
              f" the machine lacked counts as serial): {projected:6.1f} s, x{t1 / projected:.1f}")

    graphs = {"serial": built["ours serial"], "threads=2": built["ours threads=2"]}
    for label, graph in graphs.items():
        print(f"  {label} graph file: {len(graph.to_bytes()) / len(base):,.0f} B per vector")
    other_seed = ours(None, args.prune, SEED + 1)(base, np.arange(len(base), dtype=np.uint64))
    table = search_rounds(graphs | {"other seed": other_seed}, queries, truth, args)
    print(f"\n  {'ef':>5} {'recall serial':>14} {'recall threads=2':>17} {'diff':>8}"
          f" {'QPS serial':>11} {'QPS threads=2':>14} {'ratio':>6}"
          f" | {f'serial seed {SEED + 1}':>15} {'diff':>8}")
    for ef, row in table.items():
        (rs, qs), (rp, qp), (ro, _) = row["serial"], row["threads=2"], row["other seed"]
        print(f"  {ef:>5} {rs:14.4f} {rp:17.4f} {rp - rs:+8.4f} {qs:11,.0f} {qp:14,.0f} {qp / qs:6.2f}"
              f" | {ro:15.4f} {ro - rs:+8.4f}")


def seed_study(base, queries, truth, args):
    """Recall per ef of the serial and the threads=2 graph of each of
    args.seeds seeds, and their differences seed by seed."""
    ids = np.arange(len(base), dtype=np.uint64)
    seeds = range(SEED, SEED + args.seeds)
    recalls = {"serial": {ef: [] for ef in EFS}, "threads=2": {ef: [] for ef in EFS}}
    for seed in seeds:
        for label, threads in (("serial", None), ("threads=2", 2)):
            graph = ours(threads, args.prune, seed)(base, ids)
            for ef in EFS:
                found, _ = graph.search_batch(queries, K, ef_search=ef, threads=2)
                recalls[label][ef].append(recall(found, truth))
            del graph
        print(f"  seed {seed} built and searched; load avg {os.getloadavg()[0]:.2f}", flush=True)
    print(f"\n  recall@10 over seeds {seeds.start}-{seeds.stop - 1} (threads=2 minus serial,"
          f" seed by seed; serial spread: largest minus smallest serial recall)")
    print(f"  {'ef':>5} {'mean serial':>12} {'mean threads=2':>15} {'mean diff':>10}"
          f" {'diff min':>9} {'diff max':>9} {'serial spread':>14}")
    for ef in EFS:
        serial, parallel = recalls["serial"][ef], recalls["threads=2"][ef]
        diffs = [p - s for s, p in zip(serial, parallel)]
        print(f"  {ef:>5} {statistics.mean(serial):12.4f} {statistics.mean(parallel):15.4f}"
              f" {statistics.mean(diffs):+10.4f} {min(diffs):+9.4f} {max(diffs):+9.4f}"
              f" {max(serial) - min(serial):14.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a fifth of the data, one round")
    parser.add_argument("--rounds", type=int, default=3, help="build rounds (default 3)")
    parser.add_argument("--search-rounds", type=int, default=5)
    parser.add_argument("--data", choices=("fashion-mnist", "synthetic"), help="one data set only")
    parser.add_argument("--prune", choices=("nearest", "diverse"), default="nearest",
                        help="our pruning rule (default nearest)")
    parser.add_argument("--both-rules", action="store_true",
                        help="also build one-at-a-time with the other pruning rule, and report"
                             " diverse / nearest build time paired round by round")
    parser.add_argument("--seeds", type=int, default=1,
                        help="also compare the recall of serial and threads=2 graphs over this many seeds")
    parser.add_argument("--quiet-load", type=float, default=1.3)
    parser.add_argument("--max-wait", type=float, default=300.0)
    args = parser.parse_args()
    if args.quick:
        args.rounds = 1
    started = time.perf_counter()
    print(bc.machine_line())
    print(f"{bc.python_line()}, numpy {np.__version__}; zudarav from {zudarav.__file__}")
    print(f"command: {' '.join([os.path.basename(sys.executable)] + sys.argv)}")
    scale = 5 if args.quick else 1
    if args.data in (None, "fashion-mnist"):
        base, queries = bc.fashion_mnist(60_000 // scale, 10_000 // scale)
        truth, _ = ground_truth("fashion-mnist", "L2", base, queries)
        report("Fashion-MNIST", base, queries, truth, args)
        if args.seeds > 1:
            seed_study(base, queries, truth, args)
    if args.data in (None, "synthetic"):
        base, queries = synthetic(100_000 // scale, 10_000 // scale)
        truth, _ = ground_truth("synthetic", "L2", base, queries)
        report("synthetic", base, queries, truth, args)
        if args.seeds > 1:
            seed_study(base, queries, truth, args)
    print(f"\ntotal {time.perf_counter() - started:.0f} s, load avg now {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
