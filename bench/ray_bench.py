#!/usr/bin/env python3
"""ShardedIndex on a local Ray instance against one ApproxIndex.

Run from the repository root with the built module and Ray installed:

    pip install '.[ray]'                      # or PYTHONPATH=build/dev/python:python
    python bench/ray_bench.py                 # 1M x 128, 2 shards (an hour or more on 2 cores)
    python bench/ray_bench.py --n 20000       # a check that everything runs

Data: the clustered synthetic set of approx_bench.py (L2), 1,000 queries,
exact top-10 from FlatIndex. Both sides use M=16, ef_construction=200.

- Build: one `add_batch` of every vector into one ApproxIndex (one thread,
  in this process) and into the sharded index (its checks, the transfer to
  the actors and the shards' builds, which run in parallel, one per actor).
  With --build-rounds above 1 the two alternate and the medians are shown.
- Search: for each ef_search, `search_batch` of the 1,000 queries as one
  call, the single index on every core and each shard on cores/shards
  threads, alternating over rounds; medians of wall time. Recall@10 and QPS
  at recall 0.95 (interpolated as approx_bench.py does).
- Merge share: the driver's merge of the shards' answers (fetched straight
  from the actors) over the whole sharded call, median over rounds.
- Ray per-call overhead: the round trip of a call that does nothing but
  count the shard's vectors, and of a one-query search_batch.
- Memory per vector: growth of anonymous resident memory (RssAnon, so Ray's
  shared object store is left out) of this process over the first single
  build, and of the shard actors' processes over the sharded build (median).

Before each timed phase the script waits (up to --max-wait seconds) for the
1-minute load average to fall below --quiet-load.
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import bench_common as bc

bc.reexec_without_openblas_overrides()  # before numpy loads OpenBLAS

import numpy as np  # noqa: E402

zudarav = bc.import_zudarav()
try:
    import ray  # noqa: E402
    import zudarav_ray  # noqa: E402
    from zudarav_ray.merge import merge_rows  # noqa: E402
except ImportError as exc:
    sys.exit(f"cannot import ray or zudarav_ray ({exc}); pip install '.[ray]'")

from approx_bench import EF_CONSTRUCTION, K, M, SEED, TARGET_RECALL, qps_at_recall, synthetic  # noqa: E402

EF_SEARCH = (10, 20, 40, 80, 160, 320, 640)


def rss_anon(pid="self"):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("RssAnon:"):
            return int(line.split()[1]) * 1024
    return 0


def actor_pids(index):
    return ray.get([a.__ray_call__.remote(lambda _self: os.getpid()) for a in index.actors])


def exact_top(base, queries):
    flat = zudarav.FlatIndex(base.shape[1], zudarav.Metric.L2)
    flat.add_batch(np.arange(len(base), dtype=np.uint64), base)
    return flat.search_batch(queries, K)[0]


def recall(found, truth):
    return sum(len(set(f) & set(t)) for f, t in zip(found.tolist(), truth.tolist())) / truth.size


def build_single(base, ids, prune):
    before = rss_anon()
    started = time.perf_counter()
    index = zudarav.ApproxIndex(base.shape[1], zudarav.Metric.L2, capacity=len(base), m=M,
                                ef_construction=EF_CONSTRUCTION, seed=SEED, prune=prune)
    index.add_batch(ids, base)
    return index, time.perf_counter() - started, rss_anon() - before


def build_sharded(base, ids, shards, prune):
    index = zudarav_ray.ShardedIndex(base.shape[1], zudarav.Metric.L2, shards,
                                     capacity=len(base) // shards + 1, m=M,
                                     ef_construction=EF_CONSTRUCTION, seed=SEED, prune=prune)
    # A first search brings numpy into the actors, so its memory is not
    # counted as the index's.
    index.search_batch(base[:1], 1)
    pids = actor_pids(index)
    before = [rss_anon(p) for p in pids]
    started = time.perf_counter()
    index.add_batch(ids, base)
    elapsed = time.perf_counter() - started
    return index, elapsed, sum(rss_anon(p) - b for p, b in zip(pids, before))


def timed(call):
    started = time.perf_counter()
    result = call()
    return time.perf_counter() - started, result


def search_sweep(single, sharded, queries, truth, rounds, args):
    cores = len(os.sched_getaffinity(0))
    shard_threads = max(1, cores // sharded.shards)
    rows = {}
    for ef in EF_SEARCH:
        single.ef_search = ef
        sharded.ef_search = ef
        contenders = {
            "one index": lambda: single.search_batch(queries, K, threads=cores),
            "sharded": lambda: sharded.search_batch(queries, K, threads=shard_threads),
        }
        seconds = {name: [] for name in contenders}
        found = {}
        bc.wait_for_quiet(args.quiet_load, args.max_wait)
        for r in range(rounds):
            names = list(contenders)[r % 2 :] + list(contenders)[: r % 2]
            for name in names:
                elapsed, (ids, _) = timed(contenders[name])
                seconds[name].append(elapsed)
                found[name] = ids
        rows[ef] = {
            name: {"recall": recall(found[name], truth),
                   "qps": len(queries) / statistics.median(seconds[name])}
            for name in contenders
        }
    return rows, shard_threads


def merge_share(sharded, queries, shard_threads, rounds):
    """Median over rounds of merge time / sharded search_batch time."""
    ref = ray.put(queries)
    options = {"threads": shard_threads}
    shares, merges = [], []
    for _ in range(rounds):
        whole, _ = timed(lambda: sharded.search_batch(queries, K, threads=shard_threads))
        parts = ray.get([a.search_batch.remote(ref, K, options) for a in sharded.actors])
        merge, _ = timed(lambda: merge_rows(parts, K))
        shares.append(merge / whole)
        merges.append(merge)
    return statistics.median(shares), statistics.median(merges)


def call_overhead(sharded, query, rounds=200):
    actor = sharded.actors[0]
    ray.get(actor.size.remote())
    trivial = [timed(lambda: ray.get(actor.size.remote()))[0] for _ in range(rounds)]
    one = [timed(lambda: sharded.search_batch(query, K, threads=1))[0] for _ in range(rounds // 4)]
    return statistics.median(trivial), statistics.median(one)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="base vectors (default 1M)")
    parser.add_argument("--queries", type=int, default=1_000)
    parser.add_argument("--shards", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=5, help="search rounds per ef_search")
    parser.add_argument("--build-rounds", type=int, default=1)
    parser.add_argument("--prune", choices=("nearest", "diverse"), default="nearest",
                        help="the pruning rule of every index (diverse lifts the recall ceiling"
                             " of the clustered set at 1M)")
    parser.add_argument("--quiet-load", type=float, default=1.0)
    parser.add_argument("--max-wait", type=float, default=120.0)
    args = parser.parse_args()

    started = time.perf_counter()
    print(bc.machine_line())
    print(f"{bc.python_line()}, numpy {np.__version__}, ray {ray.__version__}; zudarav from {zudarav.__file__}")
    print(f"M={M}, ef_construction={EF_CONSTRUCTION}, seed={SEED}, prune={args.prune}, k={K},"
          f" {args.shards} shards", flush=True)
    base, queries = synthetic(args.n, args.queries)
    ids = np.arange(args.n, dtype=np.uint64)
    truth = exact_top(base, queries)
    os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
    ray.init(num_cpus=len(os.sched_getaffinity(0)), include_dashboard=False, log_to_driver=False)

    single_builds, sharded_builds = [], []
    for r in range(args.build_rounds):
        load = bc.wait_for_quiet(args.quiet_load, args.max_wait)
        order = ["one", "sharded"] if r % 2 == 0 else ["sharded", "one"]
        single = sharded = None  # the previous round's indexes go first
        for side in order:
            if side == "one":
                single, seconds, memory = build_single(base, ids, args.prune)
                single_builds.append((seconds, memory))
            else:
                sharded, seconds, memory = build_sharded(base, ids, args.shards, args.prune)
                sharded_builds.append((seconds, memory))
        print(f"build round {r + 1}: load avg {load:.2f} at the start", flush=True)
    one_s = statistics.median(s for s, _ in single_builds)
    sharded_s = statistics.median(s for s, _ in sharded_builds)
    # Later single builds reuse the heap an earlier one freed: the first tells.
    one_mem = single_builds[0][1] / args.n
    sharded_mem = statistics.median(m for _, m in sharded_builds) / args.n
    print(f"\nbuild {args.n:,} x {base.shape[1]}:")
    print(f"  one ApproxIndex     {one_s:8.1f} s   memory per vector {one_mem:6,.0f} B")
    print(f"  {args.shards} shards            {sharded_s:8.1f} s   memory per vector {sharded_mem:6,.0f} B"
          f"   speed-up x{one_s / sharded_s:.2f}")

    table, shard_threads = search_sweep(single, sharded, queries, truth, args.rounds, args)
    print(f"\nsearch_batch of {len(queries):,} queries (one index: {len(os.sched_getaffinity(0))} threads;"
          f" each shard: {shard_threads}); load avg {os.getloadavg()[0]:.2f}")
    print(f"{'ef':>5} {'recall one':>11} {'QPS one':>10} {'recall sharded':>15} {'QPS sharded':>12}")
    for ef, row in table.items():
        print(f"{ef:>5} {row['one index']['recall']:11.4f} {row['one index']['qps']:10,.0f}"
              f" {row['sharded']['recall']:15.4f} {row['sharded']['qps']:12,.0f}")
    for name in ("one index", "sharded"):
        curve = {ef: table[ef][name] for ef in EF_SEARCH}
        qps, ef, _ = qps_at_recall(curve, TARGET_RECALL)
        shown = f"{qps:,.0f} (first reached at ef_search {ef})" if qps else "not reached"
        print(f"  QPS at recall {TARGET_RECALL}, {name}: {shown}")
        if name == "sharded" and ef:
            sharded.ef_search = ef
            per_shard = args.n / args.shards
            # The per-shard figures bench/README.md carries over to a cluster.
            print(f"  per shard of {per_shard:,.0f}: insertion {bc.fmt_time(sharded_s / per_shard)}"
                  f" a vector (t_ins), search {bc.fmt_time(shard_threads / qps)} a query"
                  f" on one core (t_q)")

    share, merge = merge_share(sharded, queries, shard_threads, args.rounds)
    trivial, one_query = call_overhead(sharded, queries[:1])
    print(f"\nmerge of {args.shards} x {len(queries):,} x {K} answers: {bc.fmt_time(merge)},"
          f" {100 * share:.1f}% of the sharded call (must stay under 10%)")
    print(f"Ray round trip of a call that does nothing: {bc.fmt_time(trivial)};"
          f" a one-query search_batch over {args.shards} shards: {bc.fmt_time(one_query)}")
    print(f"\ntotal {time.perf_counter() - started:.0f} s, load avg now {os.getloadavg()[0]:.2f}")
    ray.shutdown()


if __name__ == "__main__":
    main()
