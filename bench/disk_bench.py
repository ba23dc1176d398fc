#!/usr/bin/env python3
"""DiskIndex benchmark: open, search and resident memory against reading the
file, FlatIndex, faiss's memory-mapped flat index and usearch's file view.

Run from the repository root with the built module on the path:

    PYTHONPATH=build-bench/python python bench/disk_bench.py [--quick] [--dir DIR]

The index files are written to a fresh directory under DIR (default: the
system's temporary directory) and removed at the end. Every timing runs with
the files in the page cache: each file is read once before the first timed
run. The contenders of a table take turns over several rounds; times are
medians over rounds and ratios medians of the per-round ratios, so a change in
machine load moves both sides alike. Resident memory is measured in a fresh
child process per contender, as growth over the child's footprint after its
imports. All searches are one query at a time on one thread; all data comes
from fixed seeds.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import bench_common as bc
import faiss
import numpy as np
import usearch
from usearch.index import Index as UsearchIndex

try:
    import zudarav
except ImportError as exc:
    sys.exit(
        f"cannot import zudarav ({exc}); build it with -DZUDARAV_BUILD_PYTHON=ON and run "
        "with PYTHONPATH=<build dir>/python"
    )

K = 10
DATA_SEED = 2718
QUERY_SEED = 3141
N_QUERIES = 64
RSS_SEARCHES = 100
READ_CHUNK = 4 << 20
# usearch is only searched exhaustively (exact=True), so its graph just has to
# exist; the smallest one keeps the build to seconds.
USEARCH_GRAPH = {"connectivity": 2, "expansion_add": 2}
FILES = {"ours": "index.disk", "faiss": "index.faiss", "usearch": "index.usearch"}
OURS, FLAT = "DiskIndex", "FlatIndex"
# Opened from a file: faiss.read_index with either flag, usearch's Index.restore.
FILE_PEERS = ("faiss IO_FLAG_MMAP", "faiss IO_FLAG_MMAP_IFC", "usearch view=True")


@dataclass(frozen=True)
class Plan:
    n: int
    dim: int
    reps: int
    rep_seconds: float


FULL = Plan(n=1_000_000, dim=128, reps=9, rep_seconds=0.3)
QUICK = Plan(n=100_000, dim=128, reps=5, rep_seconds=0.05)


def dataset(n, dim):
    rng = np.random.default_rng([DATA_SEED, n, dim])
    return rng.standard_normal((n, dim), dtype=np.float32)


def queries(dim):
    rng = np.random.default_rng([QUERY_SEED, dim])
    return list(rng.standard_normal((N_QUERIES, dim), dtype=np.float32))


def flat_index(data):
    index = zudarav.FlatIndex(data.shape[1])
    index.add_batch(np.arange(len(data), dtype=np.uint64), data)
    return index


def faiss_search(index, q):
    return index.search(q.reshape(1, -1), K)


def usearch_search(index, q):
    return index.search(q, K, exact=True, threads=1)


def indexes(directory, n, dim):
    """name -> (make(), search(index, query)) for every contender. FlatIndex is
    built from the rows themselves; the others come from their files."""
    path = {key: str(directory / name) for key, name in FILES.items()}
    return {
        OURS: (lambda: zudarav.DiskIndex.open(path["ours"]), lambda ix, q: ix.search(q, K)),
        FLAT: (lambda: flat_index(dataset(n, dim)), lambda ix, q: ix.search(q, K)),
        "faiss IO_FLAG_MMAP": (lambda: faiss.read_index(path["faiss"], faiss.IO_FLAG_MMAP), faiss_search),
        "faiss IO_FLAG_MMAP_IFC": (lambda: faiss.read_index(path["faiss"], faiss.IO_FLAG_MMAP_IFC), faiss_search),
        "usearch view=True": (lambda: UsearchIndex.restore(path["usearch"], view=True), usearch_search),
    }


def peer_ids(index, q):
    """The top-k ids of a faiss or usearch index, as a set (ties may order differently)."""
    if isinstance(index, UsearchIndex):
        return {int(i) for i in usearch_search(index, q).keys}
    return {int(i) for i in faiss_search(index, q)[1][0]}


def write_files(directory, data):
    """Writes the three index files of the same rows (ids 0..n-1, L2)."""
    n, dim = data.shape
    print(f"\n== writing {n:,} x {dim} float32 rows, ids 0..{n - 1:,}, L2 ==")

    t0 = time.perf_counter()
    builder = zudarav.DiskIndexBuilder(dim)
    add = builder.add
    for i, row in enumerate(data):
        add(i, row)
    t1 = time.perf_counter()
    builder.save(directory / FILES["ours"])
    t2 = time.perf_counter()
    del builder
    print(f"DiskIndexBuilder: {n:,} add calls {t1 - t0:.1f} s, save {t2 - t1:.1f} s")

    index = faiss.IndexFlatL2(dim)
    index.add(data)
    faiss.write_index(index, str(directory / FILES["faiss"]))
    del index
    index = UsearchIndex(ndim=dim, metric="l2sq", dtype="f32", **USEARCH_GRAPH)
    index.add(np.arange(n), data, threads=os.cpu_count())
    index.save(str(directory / FILES["usearch"]))
    del index
    print(f"faiss IndexFlatL2 and usearch Index written in {time.perf_counter() - t2:.1f} s")
    for name in FILES.values():
        print(f"  {name:14} {os.path.getsize(directory / name) / 1e6:8,.1f} MB")


def touched_buffer():
    """A read buffer whose pages are already faulted in, so the timed read
    pays only for the copies."""
    return bytearray(b"\xff" * READ_CHUNK)


def read_file(path, buffer):
    """Reads the whole file through one reused buffer; the reference for open."""
    view = memoryview(buffer)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(view):
            pass


def open_block(plan, directory, table):
    ours_file = directory / FILES["ours"]
    mb = os.path.getsize(ours_file) / 1e6
    print(
        f"\n== open (DiskIndex.open, faiss.read_index, usearch Index.restore), page cache warm:"
        f" {mb:,.0f} MB file; load avg {os.getloadavg()[0]:.2f} =="
    )
    reference = f"read the file ({READ_CHUNK >> 20} MiB reads)"
    contenders = {reference: bc.Run(touched_buffer, lambda buf: read_file(ours_file, buf))}
    for name in (OURS, *FILE_PEERS):
        make = table[name][0]
        contenders[name] = bc.Run(lambda: None, lambda _, make=make: make())
    samples = bc.race(contenders, plan.reps, plan.rep_seconds)
    print(f"{'':30} {'time':>11} {'/ read':>7} {'peer/ours':>9}")
    print(f"{reference:30} {bc.fmt_time(bc.median(samples[reference]))}")
    for name in (OURS, *FILE_PEERS):
        peer = "" if name == OURS else f"{bc.paired_ratio(samples, name, OURS):9.3f}"
        over_read = bc.paired_ratio(samples, name, reference)
        print(f"{name:30} {bc.fmt_time(bc.median(samples[name]))} {over_read:7.2f} {peer}")
    print(f"target: DiskIndex.open within 2x of the read: {bc.paired_ratio(samples, OURS, reference):.2f}x")


def search_block(plan, opened):
    qs = queries(plan.dim)
    print(f"\n== search k={K}, one query at a time, pages cached; load avg {os.getloadavg()[0]:.2f} ==")
    ours_ix, ours_search = opened[OURS]
    flat_ix, flat_search = opened[FLAT]
    same = sum(ours_search(ours_ix, q) == flat_search(flat_ix, q) for q in qs[:16])
    print(f"DiskIndex results identical to FlatIndex (ids and distances): {same}/16 queries")
    mine = [{i for i, _ in ours_search(ours_ix, q)} for q in qs[:8]]
    contenders = {}
    for name, (index, search) in opened.items():
        contenders[name] = bc.Calls(lambda q, index=index, search=search: search(index, q), [(q,) for q in qs])
    samples = bc.race(contenders, plan.reps, plan.rep_seconds)
    print(f"{'':30} {'per query':>11} {'peer/ours':>9}  top-{K} ids equal ours")
    for name in opened:
        peer = "" if name == OURS else f"{bc.paired_ratio(samples, name, OURS):9.3f}"
        ids = ""
        if name in FILE_PEERS:
            ids = f"{sum(peer_ids(opened[name][0], q) == m for q, m in zip(qs, mine))}/{len(mine)}"
        print(f"{name:30} {bc.fmt_time(bc.median(samples[name]))} {peer:>9}  {ids}")
    ratio = bc.paired_ratio(samples, OURS, FLAT)
    print(f"target: DiskIndex search within 10% of FlatIndex: DiskIndex / FlatIndex = {ratio:.3f}")


def open_search_block(plan, table, q):
    print(f"\n== open + first search (k={K}), page cache warm; load avg {os.getloadavg()[0]:.2f} ==")
    contenders = {}
    for name in (OURS, *FILE_PEERS):
        make, search = table[name]

        def run(_, make=make, search=search):
            index = make()
            return index, search(index, q)  # freed after the clock stops

        contenders[name] = bc.Run(lambda: None, run)
    samples = bc.race(contenders, plan.reps, plan.rep_seconds)
    print(f"{'':30} {'time':>11} {'peer/ours':>9}")
    for name in (OURS, *FILE_PEERS):
        peer = "" if name == OURS else f"{bc.paired_ratio(samples, name, OURS):9.3f}"
        print(f"{name:30} {bc.fmt_time(bc.median(samples[name]))} {peer}")


def memory_status():
    """Resident set and its private and file-backed parts, in bytes."""
    fields = {}
    for line in Path("/proc/self/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "RssAnon", "RssFile"):
            fields[key] = int(value.split()[0]) * 1024
    return fields


def rss_child(name, directory, n, dim):
    """Runs in a fresh process: memory before and after make, and after searches."""
    make, search = indexes(Path(directory), n, dim)[name]
    qs = queries(dim)
    before = memory_status()
    index = make()
    opened = memory_status()
    for i in range(RSS_SEARCHES):
        search(index, qs[i % len(qs)])
    searched = memory_status()
    print(json.dumps({"before": before, "opened": opened, "searched": searched}))


def measure_in_child(name, directory, plan):
    argv = [sys.executable, __file__, "--rss-child", name, str(directory), str(plan.n), str(plan.dim)]
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    report = json.loads(out.splitlines()[-1])
    grown = {
        stage: {key: report[stage][key] - report["before"][key] for key in report["before"]}
        for stage in ("opened", "searched")
    }
    return report["before"]["VmRSS"], grown


def memory_block(plan, directory, names):
    file_size = os.path.getsize(directory / FILES["ours"])
    print(
        f"\n== resident memory, one fresh process each, growth over its footprint after imports;"
        f" {RSS_SEARCHES} searches; file {file_size / 1e6:,.0f} MB =="
    )
    grown = {}
    for name in names:
        base, grown[name] = measure_in_child(name, directory, plan)
    flat = grown[FLAT]
    print(
        f"{'':30} {'after open: RSS':>15} {'private':>8} {'file':>8} {'/file':>6} {'/Flat':>6} |"
        f" {'after searches: RSS':>19} {'private':>8} {'file':>8} {'/file':>6} {'/Flat':>6}"
    )

    def cells(g, f, wide):
        return (
            f"{g['VmRSS'] / 1e6:{wide},.1f} {g['RssAnon'] / 1e6:8,.1f} {g['RssFile'] / 1e6:8,.1f}"
            f" {g['VmRSS'] / file_size:6.3f} {g['VmRSS'] / f['VmRSS']:6.3f}"
        )

    for name in names:
        g = grown[name]
        print(f"{name:30} {cells(g['opened'], flat['opened'], 15)} | {cells(g['searched'], flat['searched'], 19)}")
    print(
        f"(MB; private = RssAnon, file = RssFile: mapped page-cache pages, clean and shared;"
        f" FlatIndex is measured after add_batch with its source rows freed;"
        f" a child's footprint after imports was {base / 1e6:.0f} MB)"
    )


def filesystem_of(path):
    """Type of the filesystem holding path (ext4, tmpfs, ...): on tmpfs the
    file is memory already, which changes what the figures mean."""
    path = os.path.realpath(path)
    longest, kind = "", "?"
    for line in Path("/proc/self/mounts").read_text().splitlines():
        _, mount, fs_type, *_ = line.split()
        inside = path == mount or path.startswith(mount.rstrip("/") + "/")
        if inside and len(mount) >= len(longest):
            longest, kind = mount, fs_type
    return kind


def header(mode, directory):
    print(bc.machine_line())
    print(f"{bc.python_line()}, numpy {np.__version__}")
    print(
        f"faiss {faiss.__version__} (SIMD {faiss.SIMDConfig.get_level_name()}), usearch {usearch.__version__};"
        f" peers run on 1 thread like ours"
    )
    print(f"zudarav {zudarav.__version__} from {zudarav.__file__}")
    print(f"files in {directory} ({filesystem_of(directory)})")
    print(f"mode: {mode}; peer/ours = peer time / our time (> 1.0: we are faster)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="100,000 rows, few repetitions (< 1 minute)")
    parser.add_argument("--dir", type=Path, default=None, help="where to write the index files")
    parser.add_argument("--rss-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rss_child:
        name, directory, n, dim = args.rss_child
        rss_child(name, directory, int(n), int(dim))
        return
    plan = QUICK if args.quick else FULL
    faiss.omp_set_num_threads(1)

    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="disk_bench-", dir=args.dir) as tmp:
        directory = Path(tmp)
        header("quick" if args.quick else "full", directory)
        data = dataset(plan.n, plan.dim)
        write_files(directory, data)
        for name in FILES.values():
            read_file(directory / name, touched_buffer())  # into the page cache
        table = indexes(directory, plan.n, plan.dim)
        open_block(plan, directory, table)

        # FlatIndex from the rows at hand rather than from a second copy of them
        opened = {
            name: (flat_index(data) if name == FLAT else make(), search) for name, (make, search) in table.items()
        }
        search_block(plan, opened)
        del opened
        open_search_block(plan, table, queries(plan.dim)[0])
        del data
        memory_block(plan, directory, list(table))
    print(f"\ntotal {time.perf_counter() - started:.0f} s, load avg now {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
