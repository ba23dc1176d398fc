#!/usr/bin/env python3
"""How soon Ctrl-C ends each stoppable call: the time from a SIGINT to the
call's end, rolled back or returned.

Run from the repository root with the module installed (or on PYTHONPATH):

    python bench/stop_latency.py [--rows N] [--points P] [--only NAME ...]

Every call is first timed whole; then, for P points spread over that time,
a timer thread sends SIGINT to the main thread while the call runs. A signal
the call heard ends it with KeyboardInterrupt; one that came after the call
had passed its last check is raised as soon as the call returns. Either way
the gap between the signal and the end of the call is what a user waits,
and the promise is at most 100 ms. A signal timed after the call ended is
not counted. Writes are made on a fresh index each time.

There is no peer in this measurement: hnswlib, faiss and usearch do not
check for signals inside their calls.
"""

import argparse
import os
import signal
import sys
import tempfile
import threading
import time

import bench_common as bc

import numpy as np

zudarav = bc.import_zudarav()

DIM = 128


def rows(n, seed):
    return np.random.default_rng(seed).standard_normal((n, DIM), dtype=np.float32)


def ids(first, stop):
    return np.arange(first, stop, dtype=np.uint64)


def flat_with(n):
    index = zudarav.FlatIndex(DIM)
    if n:
        index.add_batch(ids(10**9, 10**9 + n), rows(n, 1))
    return index


def graph_with(n):
    index = zudarav.ApproxIndex(DIM, m=16, ef_construction=100)
    index.add_batch(ids(0, n), rows(n, 1), threads=2)
    return index


def cases(n, folder):
    """(name, make, call): make() builds what call(made) works on."""
    batch = rows(n, 2)
    for stored in (0, n):
        yield (f"FlatIndex.add_batch {n:,} onto {stored:,}", lambda s=stored: flat_with(s),
               lambda index: index.add_batch(ids(0, n), batch))
    graph_rows = min(n, 20_000)
    graph_batch = rows(graph_rows, 3)
    for threads in (None, 2):
        yield (f"ApproxIndex.add_batch {graph_rows:,} onto {graph_rows:,}, threads={threads}",
               lambda: graph_with(graph_rows),
               lambda index, t=threads: index.add_batch(ids(10**9, 10**9 + graph_rows),
                                                         graph_batch, threads=t))
    yield ("ApproxIndex.compact threads=2", lambda: remove_one(graph_with(3 * graph_rows)),
           lambda index: index.compact(threads=2))
    flat = flat_with(n)
    queries = rows(3000, 4)
    for threads in (1, 2):
        yield (f"FlatIndex.search_batch 3,000 x {n:,}, threads={threads}", lambda: flat,
               lambda index, t=threads: index.search_batch(queries, 10, threads=t))
    flat_path = os.path.join(folder, "flat.zdi")
    flat.save(flat_path)
    flat_bytes = flat.to_bytes()
    yield (f"FlatIndex.load {n:,}", lambda: None, lambda _: zudarav.FlatIndex.load(flat_path))
    yield (f"FlatIndex.from_bytes {n:,}", lambda: None,
           lambda _: zudarav.FlatIndex.from_bytes(flat_bytes))
    yield (f"DiskIndex.open {n:,}", lambda: None, lambda _: zudarav.DiskIndex.open(flat_path))
    graph = zudarav.ApproxIndex(DIM, m=16, ef_construction=24)
    graph.add_batch(ids(0, n), rows(n, 5), threads=2)
    graph_path = os.path.join(folder, "graph.lrdb")
    graph.save(graph_path)
    graph_bytes = graph.to_bytes()
    del graph
    yield (f"ApproxIndex.load {n:,}", lambda: None,
           lambda _: zudarav.ApproxIndex.load(graph_path))
    yield (f"ApproxIndex.from_bytes {n:,}", lambda: None,
           lambda _: zudarav.ApproxIndex.from_bytes(graph_bytes))


def remove_one(index):
    index.remove(0)
    return index


def interrupted_at(delay, make, call):
    """Seconds from the signal to the call's end, or None when the signal
    came after it."""
    made = make()
    sent = []

    def fire():
        sent.append(time.perf_counter())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    timer = threading.Timer(delay, fire)
    timer.start()
    try:
        call(made)
    except KeyboardInterrupt:
        pass
    ended = time.perf_counter()
    try:  # a signal timed after the call lands here
        timer.join()
        time.sleep(0.05)
    except KeyboardInterrupt:
        pass
    if not sent or sent[0] > ended:
        return None
    return ended - sent[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--points", type=int, default=12)
    parser.add_argument("--only", nargs="*", help="names starting with these")
    args = parser.parse_args()
    print(bc.machine_line())
    print("command:", " ".join(sys.argv))
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as folder:
        print(f"{'call':58} {'takes':>8} {'worst':>8} {'median':>8}  signals heard")
        for name, make, call in cases(args.rows, folder):
            if args.only and not any(name.startswith(o) for o in args.only):
                continue
            made = make()
            started = time.perf_counter()
            call(made)
            duration = time.perf_counter() - started
            del made
            gaps = []
            for point in np.linspace(0.05, 0.95, args.points):
                gap = interrupted_at(point * duration, make, call)
                if gap is not None:
                    gaps.append(gap)
            worst = max(gaps) if gaps else float("nan")
            median = float(np.median(gaps)) if gaps else float("nan")
            print(f"{name:58} {duration * 1e3:6.0f}ms {worst * 1e3:6.0f}ms {median * 1e3:6.0f}ms"
                  f"  {len(gaps)}/{args.points}", flush=True)
    print(f"load average {load_before:.2f} before, {os.getloadavg()[0]:.2f} after")


if __name__ == "__main__":
    main()
