#!/usr/bin/env python3
"""ApproxIndex save/load benchmark against hnswlib and a plain read of the file.

Run from the repository root with the built module on the path:

    PYTHONPATH=build-bench/python python bench/persistence_bench.py [--n N] [--quick]

Both libraries build the same vectors (fixed seed, ids 0..n-1, L2) with M=16,
ef_construction=200 and one thread, each in a child process that saves its
index under bench/.cache/ with the answers to a few queries; a rerun with the
same size skips the builds. This process then times, over interleaved rounds
(median reported): our save and load, hnswlib's save_index and load_index,
and one read of each file's bytes in 4 MiB chunks with the page cache warm.
Our save ends with a full sync of the file and its directory, which hnswlib's
does not do, so hnswlib's save is also shown followed by an fsync.

The load target is at most 2x (raw read + level-generator replay); the replay
(one level draw per slot from the seed) is timed by a small C++ program built
from the engine's generator. A loaded index owns its memory, which the kernel
must supply page by page on first touch, so the race also times the first
touch of a fresh anonymous mapping as large as the memory a load adds to this
process: no loader that builds the index in memory can go below that. Ratios
are peer time / our time unless stated.
"""

import argparse
import hashlib
import json
import mmap
import os
import subprocess
import sys
import time
from pathlib import Path

import bench_common as bc

import hnswlib
import numpy as np

try:
    import zudarav
except ImportError as exc:
    sys.exit(
        f"cannot import zudarav ({exc}); build it with -DZUDARAV_BUILD_PYTHON=ON and run "
        "with PYTHONPATH=<build dir>/python"
    )

M = 16
EF_CONSTRUCTION = 200
DATA_SEED = 1729
QUERY_SEED = 4104
N_QUERIES = 16
K = 10
EF_SEARCH = 64
CHUNK = 4 << 20
ENGINE_SRC = bc.BENCH_DIR.parent / "engine" / "src"

# Times the replay a load performs: one level draw per stored slot.
REPLAY_SOURCE = r"""
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include "approx/level_generator.h"

int main(int argc, char** argv) {
  const long n = std::atol(argv[1]);
  const double mult = 1.0 / std::log(16.0);
  std::vector<double> seconds;
  long sink = 0;
  for (int round = 0; round < 7; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    zudarav::StdRng rng(12345);
    for (long i = 0; i < n; ++i) sink += zudarav::get_level(rng, mult);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.9f %ld\n", seconds[seconds.size() / 2], sink);
}
"""


def dataset(n, dim):
    rng = np.random.default_rng([DATA_SEED, n, dim])
    return rng.standard_normal((n, dim), dtype=np.float32)


def queries(dim):
    rng = np.random.default_rng([QUERY_SEED, dim])
    return rng.standard_normal((N_QUERIES, dim), dtype=np.float32)


def our_answers(index, qs):
    return [[[int(i), float(d)] for i, d in index.search(q, K, ef_search=EF_SEARCH)] for q in qs]


def hnswlib_answers(index, qs):
    index.set_ef(EF_SEARCH)
    labels, dists = index.knn_query(qs, k=K, num_threads=1)
    return [[[int(i), float(d)] for i, d in zip(row_l, row_d)] for row_l, row_d in zip(labels, dists)]


def cache_paths(n, dim):
    stem = bc.CACHE_DIR / f"persist-{n}x{dim}-m{M}-ef{EF_CONSTRUCTION}"
    return {lib: (Path(f"{stem}-{lib}.bin"), Path(f"{stem}-{lib}.answers.json")) for lib in ("ours", "hnswlib")}


def build_child(lib, n, dim, path, answers_path):
    """Build one library's index, record its answers, save it (atomically here)."""
    data = dataset(n, dim)
    ids = np.arange(n, dtype=np.uint64)
    t0 = time.perf_counter()
    if lib == "ours":
        index = zudarav.ApproxIndex(dim, m=M, ef_construction=EF_CONSTRUCTION)
        index.add_batch(ids, data)
        answers = our_answers(index, queries(dim))
    else:
        index = hnswlib.Index(space="l2", dim=dim)
        index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
        index.set_num_threads(1)
        index.add_items(data, ids)
        answers = hnswlib_answers(index, queries(dim))
    built = time.perf_counter() - t0
    partial = path.with_suffix(f".{os.getpid()}.tmp")
    if lib == "ours":
        index.save(partial)
    else:
        index.save_index(str(partial))
    answers_path.write_text(json.dumps({"build_seconds": built, "answers": answers}))
    partial.replace(path)


def ensure_built(n, dim):
    """Build the missing indexes, both children at once (build time is not measured)."""
    children = []
    for lib, (path, answers_path) in cache_paths(n, dim).items():
        if path.exists() and answers_path.exists():
            continue
        bc.CACHE_DIR.mkdir(exist_ok=True)
        print(f"building {lib} {n:,} x {dim} in a child process ...", flush=True)
        args = [sys.executable, __file__, "--build-child", lib, "--n", str(n), "--dim", str(dim)]
        children.append((lib, subprocess.Popen(args)))
    for lib, child in children:
        if child.wait() != 0:
            sys.exit(f"building {lib} failed")
    for lib, (_, answers_path) in cache_paths(n, dim).items():
        seconds = json.loads(answers_path.read_text())["build_seconds"]
        print(f"{lib} build (cached or fresh, one thread): {seconds:.0f} s")


def replay_seconds(n):
    """Median time of n level draws from the seed, from a cached -O2 build."""
    sources = (ENGINE_SRC / "approx" / "level_generator.cpp", ENGINE_SRC / "approx" / "level_generator.h")
    digest = hashlib.sha256(REPLAY_SOURCE.encode() + b"".join(p.read_bytes() for p in sources)).hexdigest()[:16]
    program = bc.CACHE_DIR / f"replay_levels-{digest}"
    if not program.exists():
        main_cpp = bc.CACHE_DIR / f"replay_levels-{digest}.cpp"
        main_cpp.write_text(REPLAY_SOURCE)
        partial = program.with_suffix(f".{os.getpid()}.tmp")
        subprocess.run(
            ["c++", "-O2", "-std=c++20", "-ffp-contract=off", f"-I{ENGINE_SRC}",
             "-o", str(partial), str(main_cpp), str(sources[0])],
            check=True,
        )
        partial.replace(program)
    out = subprocess.run([str(program), str(n)], check=True, capture_output=True, text=True).stdout
    return float(out.split()[0])


def read_once(path):
    """Every byte of the file into one reused 4 MiB buffer."""
    buffer = bytearray(CHUNK)
    view = memoryview(buffer)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(view):
            pass


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def loaded_bytes(path):
    """Resident memory one load of our file adds to this process."""
    before = rss_bytes()
    index = zudarav.ApproxIndex.load(path)
    added = rss_bytes() - before
    del index
    return added


def touch_fresh(size):
    """Writes every byte of a fresh anonymous mapping (ordinary pages)."""
    region = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    np.frombuffer(region, dtype=np.uint8)[:] = 1
    return region


def save_and_sync(index, path):
    index.save_index(str(path))
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def unlink(path):
    path.unlink(missing_ok=True)
    return None


def check_answers(label, got, expected):
    same = sum(g == e for g, e in zip(got, expected))
    ok = same == len(expected)
    print(f"{label}: {same}/{len(expected)} queries give identical ids and distances {'(ok)' if ok else '(MISMATCH)'}")
    return ok


def header(mode):
    from importlib.metadata import version

    print(bc.machine_line())
    print(f"{bc.python_line()}, numpy {np.__version__}, hnswlib {version('hnswlib')}")
    print(f"zudarav {zudarav.__version__} from {zudarav.__file__}")
    print(f"mode: {mode}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="vectors (default 1,000,000)")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--quick", action="store_true", help="100,000 vectors, fewer rounds")
    parser.add_argument("--rounds", type=int, default=None, help="timed rounds (default 7, quick 3)")
    parser.add_argument("--build-child", choices=("ours", "hnswlib"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    n = 100_000 if args.quick else args.n
    dim = args.dim
    if args.build_child:
        build_child(args.build_child, n, dim, *cache_paths(n, dim)[args.build_child])
        return
    rounds = args.rounds or (3 if args.quick else 7)

    started = time.perf_counter()
    header(f"{n:,} x {dim} float32, M={M}, ef_construction={EF_CONSTRUCTION}, {rounds} rounds")
    ensure_built(n, dim)
    paths = cache_paths(n, dim)
    ours_file, ours_answers = paths["ours"]
    peer_file, peer_answers = paths["hnswlib"]
    qs = queries(dim)

    ours = zudarav.ApproxIndex.load(ours_file)
    peer = hnswlib.Index(space="l2", dim=dim)
    peer.load_index(str(peer_file))
    ok = check_answers("ours loaded vs before saving", our_answers(ours, qs), json.loads(ours_answers.read_text())["answers"])
    ok &= check_answers(
        "hnswlib loaded vs before saving", hnswlib_answers(peer, qs), json.loads(peer_answers.read_text())["answers"]
    )

    scratch = bc.CACHE_DIR / f"persist-scratch-{os.getpid()}"
    scratch.mkdir()
    ours_out, peer_out = scratch / "ours.bin", scratch / "hnswlib.bin"
    ours.save(ours_out)
    same_bytes = ours_out.read_bytes() == ours_file.read_bytes()
    print(f"ours load -> save gives the loaded file's bytes: {'yes (ok)' if same_bytes else 'NO (MISMATCH)'}", flush=True)
    ok &= same_bytes
    for path in (ours_file, peer_file):
        read_once(path)  # into the page cache
    index_bytes = loaded_bytes(ours_file)

    def peer_load(_):
        index = hnswlib.Index(space="l2", dim=dim)
        index.load_index(str(peer_file))
        return index

    print(f"timing {rounds} interleaved rounds; load avg {os.getloadavg()[0]:.2f}", flush=True)
    try:
        samples = bc.race(
            {
                "ours load": bc.Run(lambda: None, lambda _: zudarav.ApproxIndex.load(ours_file)),
                "hnswlib load_index": bc.Run(lambda: None, peer_load),
                "read our file": bc.Run(lambda: None, lambda _: read_once(ours_file)),
                "read hnswlib file": bc.Run(lambda: None, lambda _: read_once(peer_file)),
                "first touch, index size": bc.Run(lambda: None, lambda _: touch_fresh(index_bytes)),
                "ours save": bc.Run(lambda: unlink(ours_out), lambda _: ours.save(ours_out)),
                "hnswlib save_index": bc.Run(lambda: unlink(peer_out), lambda _: peer.save_index(str(peer_out))),
                "hnswlib save_index + fsync": bc.Run(lambda: unlink(peer_out), lambda _: save_and_sync(peer, peer_out)),
            },
            rounds,
            0.0,
        )
    finally:
        for path in (ours_out, peer_out):
            path.unlink(missing_ok=True)
        scratch.rmdir()
    replay = replay_seconds(n)

    med = {name: bc.median(s) for name, s in samples.items()}
    ours_size, peer_size = ours_file.stat().st_size, peer_file.stat().st_size
    print(f"\n== {n:,} x {dim}: times are medians over {rounds} rounds; load avg {os.getloadavg()[0]:.2f} ==")
    for name, seconds in med.items():
        print(f"{name:28} {bc.fmt_time(seconds)}")
    print(f"{'level replay (C++ -O2)':28} {bc.fmt_time(replay)}")
    print(f"\nmemory one load adds: {index_bytes / 1e6:,.1f} MB (first touch of that much: "
          f"{bc.fmt_time(med['first touch, index size'])})")
    print(f"\nfile sizes: ours {ours_size / 1e6:,.1f} MB, hnswlib {peer_size / 1e6:,.1f} MB")
    print(
        f"raw read rate: ours {ours_size / med['read our file'] / 1e9:.2f} GB/s, "
        f"hnswlib {peer_size / med['read hnswlib file'] / 1e9:.2f} GB/s"
    )
    target = 2 * (med["read our file"] + replay)
    print(f"ours load / raw read of our file:          {med['ours load'] / med['read our file']:.2f}")
    print(
        f"ours load / (raw read + replay):           {med['ours load'] / (med['read our file'] + replay):.2f}"
        f"  (target <= 2: {'met' if med['ours load'] <= target else 'NOT met'})"
    )
    floor = med["read our file"] + replay + med["first touch, index size"]
    print(f"ours load / (raw read + replay + touch):   {med['ours load'] / floor:.2f}")
    print(f"hnswlib load / raw read of its file:       {med['hnswlib load_index'] / med['read hnswlib file']:.2f}")
    load_ratio = bc.paired_ratio(samples, "hnswlib load_index", "ours load")
    print(f"load ratio hnswlib / ours:                 {load_ratio:.2f}  (target > 1: {'met' if load_ratio > 1 else 'NOT met'})")
    print(f"save ratio hnswlib / ours:                 {bc.paired_ratio(samples, 'hnswlib save_index', 'ours save'):.2f}")
    print(f"save ratio (hnswlib + fsync) / ours:       {bc.paired_ratio(samples, 'hnswlib save_index + fsync', 'ours save'):.2f}")
    print(f"\ntotal {time.perf_counter() - started:.0f} s, load avg now {os.getloadavg()[0]:.2f}")
    if not ok:
        sys.exit("a loaded index did not match the saved one")


if __name__ == "__main__":
    main()
