#!/usr/bin/env python3
"""Exact search through stored 8-bit codes (quantize="int8") against the float scan, faiss and the memory stream.

Run from the repository root with the module installed:

    pip install -r bench/requirements.txt   # once
    python bench/exact_codes_bench.py [--quick] [--quiet-load 1.3] [--max-wait 600]

Data: 1,000,000 x 128 random (the set of flat_bench.py) and clustered (the
synthetic set of approx_bench.py) vectors, and the 100,000 x 384 sentence
embeddings of ../shared/data/make_sentences.py when its cache holds them.
For each set and metric (L2, DOT, COSINE), one thread, k = 10:

- one query at a time: FlatIndex(quantize="int8").search against the same
  index without codes, faiss IndexFlatL2 / IndexFlatIP (COSINE: inner
  product over unit vectors made before the timing), and a streaming read of
  the floats (bench/stream_sum.c): "x stream" is the stream's time over
  ours, the floats' bytes read at that multiple of the memory stream;
- 1,000-query batches: search_batch with stored codes against the same call
  without them (which codes the rows afresh every call);
- DiskIndex.open with and without codes (file in the page cache);
- memory: the resident growth of building an index with codes less that of
  building one without, over the floats' bytes.

Every answer of the coded index is checked against the plain one (ids and
distance bits). Contenders take turns over rounds; times are medians, ratios
medians of per-round ratios (above 1.0: the coded index is faster).
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import bench_common as bc

bc.reexec_without_openblas_overrides()  # before numpy loads OpenBLAS

import faiss  # noqa: E402
import numpy as np  # noqa: E402

import approx_bench  # noqa: E402  (its clustered synthetic set)
import flat_bench  # noqa: E402  (its random set and faiss searches)

zudarav = bc.import_zudarav()

K = 10
METRICS = ("L2", "DOT", "COSINE")
SENTENCES = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "zudarav-data"


def data_sets(quick):
    n = 100_000 if quick else 1_000_000
    rng = np.random.default_rng(7)
    random_base = flat_bench.dataset(n, 128)
    yield "random", random_base, rng.standard_normal((1000, 128), dtype=np.float32)
    yield ("clustered", *approx_bench.synthetic(n, 1000))
    base, queries = SENTENCES / "sentences-base.npy", SENTENCES / "sentences-queries.npy"
    if base.exists() and queries.exists():
        yield "sentences", np.load(base), np.load(queries)
    else:
        print(f"\n(no sentence embeddings under {SENTENCES}: run ../shared/data/make_sentences.py)")


def built(metric, base, quantize):
    index = zudarav.FlatIndex(base.shape[1], metric=getattr(zudarav.Metric, metric), quantize=quantize)
    index.add_batch(np.arange(len(base), dtype=np.uint64), base)
    return index


def same_answers(coded, plain, queries):
    for q in queries[:20]:
        assert coded.search(q, K) == plain.search(q, K)
    a, b = coded.search_batch(queries, K, threads=1), plain.search_batch(queries, K, threads=1)
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1].view(np.uint32), b[1].view(np.uint32))


def layout_share(dim):
    """The codes' bytes over the floats' by their layout: a byte per dimension
    (whole fours) and four floats per row."""
    return ((dim + 3) // 4 * 4 + 16) / (4 * dim)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def single_and_batch(plan, name, metric, base, queries, stream_sum):
    # What the codes cost: the growth of the coded index over the plain one's.
    start = resident_bytes()
    plain = built(metric, base, None)
    middle = resident_bytes()
    coded = built(metric, base, "int8")
    codes_bytes = (resident_bytes() - middle) - (middle - start)
    same_answers(coded, plain, queries)
    faiss_search = flat_bench.faiss_search(metric, base, flat_bench.normalised(base))
    inputs = [(q, K) for q in queries[:64]]
    single = bc.race(
        {
            "int8": bc.Calls(coded.search, inputs),
            "plain": bc.Calls(plain.search, inputs),
            "faiss": bc.Calls(faiss_search, inputs, lambda: flat_bench.faiss_threads(1)),
            "stream": bc.Calls(stream_sum, [(base.ctypes.data, base.size)]),
        },
        plan["reps"],
        plan["rep_seconds"],
    )
    batch = bc.race(
        {
            "int8": bc.Run(lambda: None, lambda _: coded.search_batch(queries, K, threads=1)),
            "plain": bc.Run(lambda: None, lambda _: plain.search_batch(queries, K, threads=1)),
        },
        plan["batch_reps"],
        0,
    )
    median = bc.median
    print(
        f"{name:10} {metric:7} {bc.fmt_time(median(single['int8']))} "
        f"{bc.paired_ratio(single, 'plain', 'int8'):6.2f} {bc.paired_ratio(single, 'faiss', 'int8'):6.2f} "
        f"{bc.paired_ratio(single, 'stream', 'int8'):6.2f} | "
        f"{bc.fmt_time(median(batch['int8']))} {bc.paired_ratio(batch, 'plain', 'int8'):6.2f} | "
        f"{codes_bytes / base.nbytes:5.2f} ({layout_share(base.shape[1]):.2f})  load {os.getloadavg()[0]:.2f}",
        flush=True,
    )


def open_block(plan, base):
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "rows.zdi"
        built("L2", base, None).save(path)
        plain, coded = zudarav.DiskIndex.open(path), zudarav.DiskIndex.open(path, quantize="int8")
        same_answers(coded, plain, base[:50] + np.float32(0.01))
        del plain, coded
        samples = bc.race(
            {
                "int8": bc.Run(lambda: None, lambda _: zudarav.DiskIndex.open(path, quantize="int8")),
                "plain": bc.Run(lambda: None, lambda _: zudarav.DiskIndex.open(path)),
            },
            plan["batch_reps"],
            0,
        )
    print(
        f"\nDiskIndex.open of {len(base):,} x {base.shape[1]} (page cache): "
        f"{bc.fmt_time(bc.median(samples['plain'])).strip()} without codes, "
        f"{bc.fmt_time(bc.median(samples['int8'])).strip()} with them: "
        f"{bc.paired_ratio(samples, 'int8', 'plain'):.2f}x the time; load {os.getloadavg()[0]:.2f}"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="100,000 rows, few rounds: a check that it runs")
    parser.add_argument("--quiet-load", type=float, default=1.3, help="wait for a 1-minute load below this")
    parser.add_argument("--max-wait", type=float, default=600, help="seconds to wait for it at most")
    args = parser.parse_args()
    plan = (
        {"reps": 3, "rep_seconds": 0.05, "batch_reps": 2}
        if args.quick
        else {"reps": 7, "rep_seconds": 0.3, "batch_reps": 5}
    )
    started = time.perf_counter()
    print(bc.machine_line())
    print(f"{bc.python_line()}, numpy {np.__version__}, faiss {faiss.__version__}")
    print(f"zudarav {zudarav.__version__} from {zudarav.__file__}")
    print("command: python " + " ".join(sys.argv))
    load = bc.wait_for_quiet(args.quiet_load, args.max_wait)
    print(f"load average at the start: {load:.2f}")
    stream_sum = bc.load_stream_sum()
    print(
        "\none thread, k = 10; single: int8 search time and the time of plain / faiss / stream over it;"
        "\nbatch: 1,000 queries, int8 time and plain over it; codes: their resident bytes over the floats'"
        " (by their layout)"
    )
    print(f"{'set':10} {'metric':7} {'single':>11} {'plain':>6} {'faiss':>6} {'stream':>6} | "
          f"{'batch':>11} {'plain':>6} | codes")
    first = None
    for name, base, queries in data_sets(args.quick):
        first = base if first is None else first
        for metric in METRICS:
            single_and_batch(plan, name, metric, base, queries, stream_sum)
    open_block(plan, first)
    print(f"\ntotal {time.perf_counter() - started:.0f} s, load avg now {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
