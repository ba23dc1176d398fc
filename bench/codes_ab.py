#!/usr/bin/env python3
"""Two builds of zudarav side by side on what coding rows costs the exact
indexes, each build under its own Python interpreter (a virtual environment
per revision, say).

    python bench/codes_ab.py --a venv-old/bin/python --b venv-new/bin/python

Data: --n (1,000,000) x 128 normally distributed rows, L2, made once by
interpreter A and written as a DiskIndex file (read from the page cache
by every open) and as .npy; 1,000 queries.

- open: DiskIndex.open without codes and with quantize="int8", taking
  turns, three of each per round; per build, the median of each and of the
  int8 / plain ratio of every round;
- add_batch: FlatIndex(quantize="int8").add_batch of all the rows into an
  empty index; the median of three indexes per round;
- search_batch: search_batch(queries, 10, threads=1) over the first
  --batch-n rows in a FlatIndex without codes, which codes the rows on every
  call; the median of three calls per round.

Every measurement runs in a fresh child process, A and B taking turns (A
first in odd rounds, B first in even ones); figures are medians over rounds,
B/A both of the medians and round by round. The 1-minute load average is
printed with every measurement. The builds must agree, and so must the file
opened with and without codes: search_batch answers (ids and distance bits)
are compared.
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
import time
from pathlib import Path

import bench_common as bc

bc.reexec_without_openblas_overrides()  # before numpy loads OpenBLAS

K = 10
DIM = 128
N_QUERIES = 1000


def digest(ids, distances):
    return hashlib.sha256(ids.tobytes() + distances.view("uint32").tobytes()).hexdigest()[:16]


# ---- the child side: one measurement, one JSON line on stdout ------------------------------


def child_data(args):
    import numpy as np

    zudarav = bc.import_zudarav()
    rng = np.random.default_rng(7)
    base = rng.standard_normal((args.n, DIM), dtype=np.float32)
    work = Path(args.dir)
    np.save(work / "base.npy", base)
    np.save(work / "queries.npy", rng.standard_normal((N_QUERIES, DIM), dtype=np.float32))
    index = zudarav.FlatIndex(DIM, metric=zudarav.Metric.L2)
    index.add_batch(np.arange(args.n, dtype=np.uint64), base)
    index.save(work / "rows.zdi")
    return {}


def child_open(args):
    import numpy as np

    zudarav = bc.import_zudarav()
    path = Path(args.dir) / "rows.zdi"
    seconds = {"plain": [], "int8": []}
    for _ in range(3):
        for name, quantize in (("plain", None), ("int8", "int8")):
            t0 = time.perf_counter()
            index = zudarav.DiskIndex.open(path, quantize=quantize)
            seconds[name].append(time.perf_counter() - t0)
            index.close()
            del index
    queries = np.load(Path(args.dir) / "queries.npy")[:100]
    answers = {digest(*zudarav.DiskIndex.open(path, quantize=q).search_batch(queries, K, threads=1))
               for q in (None, "int8")}
    return {name: statistics.median(s) for name, s in seconds.items()} | {"answers": " / ".join(sorted(answers))}


def child_add(args):
    import numpy as np

    zudarav = bc.import_zudarav()
    base = np.load(Path(args.dir) / "base.npy")
    ids = np.arange(len(base), dtype=np.uint64)
    seconds = []
    for _ in range(3):
        index = zudarav.FlatIndex(DIM, metric=zudarav.Metric.L2, quantize="int8")
        t0 = time.perf_counter()
        index.add_batch(ids, base)
        seconds.append(time.perf_counter() - t0)
        del index
    return {"seconds": statistics.median(seconds)}


def child_batch(args):
    import numpy as np

    zudarav = bc.import_zudarav()
    base = np.load(Path(args.dir) / "base.npy")[: args.batch_n]
    queries = np.load(Path(args.dir) / "queries.npy")
    index = zudarav.FlatIndex(DIM, metric=zudarav.Metric.L2)
    index.add_batch(np.arange(len(base), dtype=np.uint64), base)
    seconds = []
    for _ in range(3):
        t0 = time.perf_counter()
        answers = index.search_batch(queries, K, threads=1)
        seconds.append(time.perf_counter() - t0)
    return {"seconds": statistics.median(seconds), "answers": digest(*answers)}


CHILDREN = {"data": child_data, "open": child_open, "add": child_add, "batch": child_batch}


# ---- the parent side --------------------------------------------------------------------


def run_child(python, mode, args):
    cmd = [python, str(Path(__file__).resolve()), "--child", mode, "--dir", args.dir,
           "--n", str(args.n), "--batch-n", str(args.batch_n)]
    # From the temporary directory, so that no source tree shadows the
    # interpreter's installed module.
    done = subprocess.run(cmd, capture_output=True, text=True, cwd=args.dir)
    if done.returncode != 0:
        sys.exit(f"{python} --child {mode} failed ({done.returncode}):\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def rounds(args, mode, pythons, title):
    load = bc.wait_for_quiet(args.quiet_load, args.max_wait)
    print(f"\n== {title} ==\n  load avg before: {load:.2f}", flush=True)
    samples = {label: [] for label in pythons}
    order = list(pythons)
    for r in range(args.rounds):
        for label in order if r % 2 == 0 else order[::-1]:
            before = os.getloadavg()[0]
            result = run_child(pythons[label], mode, args)
            samples[label].append(result)
            shown = ", ".join(f"{k} {bc.fmt_time(v).strip()}" for k, v in result.items()
                              if isinstance(v, float))
            print(f"  round {r + 1} {label:>6}: {shown}; load avg {before:.2f} -> "
                  f"{os.getloadavg()[0]:.2f}", flush=True)
    return samples


def summary(samples, a, b, key):
    med = {label: statistics.median(s[key] for s in samples[label]) for label in (a, b)}
    paired = statistics.median(sb[key] / sa[key] for sa, sb in zip(samples[a], samples[b]))
    print(f"  {key:<8} {a} {bc.fmt_time(med[a]).strip():>10}  {b} {bc.fmt_time(med[b]).strip():>10}"
          f"  B/A x{med[b] / med[a]:.3f} (paired x{paired:.3f})")


def open_ratios(samples, label):
    ratios = [s["int8"] / s["plain"] for s in samples[label]]
    return statistics.median(ratios), min(ratios), max(ratios)


def parent(args):
    a, b = args.label_a, args.label_b
    pythons = {a: args.a, b: args.b}
    print(bc.machine_line())
    print(f"{bc.python_line()} (driver)")
    print(f"command: {shlex.join([sys.executable, *sys.argv])}")
    print(f"A = {a}: {args.a}\nB = {b}: {args.b}")
    print(f"{args.n:,} x {DIM} rows (L2), {N_QUERIES:,} queries, k={K}; {args.rounds} rounds per "
          f"build and measurement; load avg at the start {os.getloadavg()[0]:.2f}", flush=True)
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="codes_ab-") as tmp:
        args.dir = tmp
        run_child(args.a, "data", args)

        opened = rounds(args, "open", pythons, "DiskIndex.open (page cache), without and with codes")
        for key in ("plain", "int8"):
            summary(opened, a, b, key)
        for label in (a, b):
            med, low, high = open_ratios(opened, label)
            print(f"  {label}: int8 / plain x{med:.2f} (rounds x{low:.2f} - x{high:.2f})")

        added = rounds(args, "add", pythons, f"FlatIndex(quantize='int8').add_batch of {args.n:,} rows")
        summary(added, a, b, "seconds")

        batch = rounds(args, "batch", pythons,
                       f"search_batch of {N_QUERIES:,} queries over {args.batch_n:,} rows without "
                       "stored codes, threads=1")
        summary(batch, a, b, "seconds")

        answers = {s["answers"] for label in pythons for s in batch[label]}
        from_file = {s["answers"] for label in pythons for s in opened[label]}
        same = len(answers) == 1 and len(from_file) == 1
        print(f"\nanswers: search_batch {', '.join(sorted(answers))}; DiskIndex without and with "
              f"codes {', '.join(sorted(from_file))} => {'the same' if same else 'DIFFERENT'}")
    print(f"load avg at the end: {os.getloadavg()[0]:.2f}; whole run {time.perf_counter() - started:.0f} s")
    return 0 if same else 1


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--a", help="Python interpreter of the first build (A)")
    p.add_argument("--b", help="Python interpreter of the second build (B)")
    p.add_argument("--label-a", default="before")
    p.add_argument("--label-b", default="after")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--n", type=int, default=1_000_000)
    p.add_argument("--batch-n", type=int, default=200_000)
    p.add_argument("--quiet-load", type=float, default=1.3)
    p.add_argument("--max-wait", type=float, default=300.0, help="seconds to wait for a quiet load, per measurement")
    p.add_argument("--child", choices=sorted(CHILDREN), help=argparse.SUPPRESS)
    p.add_argument("--dir", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        print(json.dumps(CHILDREN[args.child](args)))
        return 0
    if not args.a or not args.b:
        p.error("--a and --b are required")
    return parent(args)


if __name__ == "__main__":
    sys.exit(main())
