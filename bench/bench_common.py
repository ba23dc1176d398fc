"""Timing, machine description and the memory-streaming reference for the benchmarks.

Nothing here imports numpy at module level: the caller must be able to re-exec
itself before numpy loads OpenBLAS.
"""

import contextlib
import ctypes
import gc
import gzip
import hashlib
import importlib
import itertools
import os
import platform
import statistics
import struct
import subprocess
import sys
import time
from collections.abc import Callable, Sequence
from contextlib import AbstractContextManager as ContextManager
from dataclasses import dataclass
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
CACHE_DIR = BENCH_DIR / ".cache"
FASHION_DIR = Path("/usr/share/datasets/fashion-mnist")
OPENBLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
_REEXEC_MARK = "ZUDARAV_BENCH_OPENBLAS_WAS"

# Spinning BLAS/OpenMP worker threads from the previous contender would steal
# a core; they park well within this pause.
_SETTLE_S = 0.15


def reexec_without_openblas_overrides():
    """Restart this script once with the OpenBLAS core-type overrides removed.

    They pin numpy's OpenBLAS to an older kernel; a fair comparison lets it pick
    the one for this CPU. Both variables go together, for this process only.
    """
    if _REEXEC_MARK in os.environ:
        return
    present = {k: os.environ[k] for k in OPENBLAS_OVERRIDES if k in os.environ}
    if not present:
        return
    env = {k: v for k, v in os.environ.items() if k not in OPENBLAS_OVERRIDES}
    env[_REEXEC_MARK] = " ".join(f"{k}={v}" for k, v in sorted(present.items()))
    sys.stdout.flush()
    os.execve(sys.executable, [sys.executable, *sys.argv], env)


def openblas_note():
    """What happened to the OpenBLAS overrides, for the header."""
    was = os.environ.get(_REEXEC_MARK)
    if was:
        return f"unset for this run (were {was})"
    present = [f"{k}={os.environ[k]}" for k in OPENBLAS_OVERRIDES if k in os.environ]
    return "kept: " + " ".join(present) if present else "not set"


def cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def cpu_flags(wanted=("avx2", "fma", "avx512f", "avx512bw", "avx512vl")):
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                have = set(line.split(":", 1)[1].split())
                return [f for f in wanted if f in have]
    except OSError:
        pass
    return []


def memory_gib():
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) / 2**20
    except OSError:
        pass
    return float("nan")


def machine_line():
    """CPU, cores, memory, SIMD flags and load: the first line of every report."""
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    return (
        f"machine: {cpu_model()} ({platform.machine()}), {cores} cores ({usable} usable), "
        f"{memory_gib():.1f} GiB, flags {' '.join(cpu_flags()) or '-'}, "
        f"load avg {os.getloadavg()[0]:.2f}"
    )


def numpy_simd(np):
    """numpy's compiled baseline and the dispatch targets this CPU can run."""
    try:
        from numpy._core import _multiarray_umath as umath
    except ImportError:  # numpy 1.x
        from numpy.core import _multiarray_umath as umath
    found = [t for t in umath.__cpu_dispatch__ if umath.__cpu_features__.get(t)]
    return f"baseline {' '.join(umath.__cpu_baseline__) or '-'}, dispatch {' '.join(found) or '-'}"


def blas_kernels():
    """(library file, kernel architecture, threads) of every loaded BLAS."""
    from threadpoolctl import threadpool_info

    return [
        (Path(i["filepath"]).name, i.get("architecture", "?"), i["num_threads"])
        for i in threadpool_info()
        if i["user_api"] == "blas"
    ]


@dataclass(frozen=True)
class Calls:
    """A contender timed per call: `call(*x)` for x cycling through `inputs`,
    inside a fresh `context()` (thread settings) every round."""

    call: Callable
    inputs: Sequence[tuple]
    context: Callable[[], ContextManager] = contextlib.nullcontext


@dataclass(frozen=True)
class Run:
    """A contender timed once per round: `run(setup())`; neither the setup nor
    freeing the state and the result is timed."""

    setup: Callable
    run: Callable


def race(contenders, reps, rep_seconds):
    """Seconds per call (Calls) or per run (Run) of each contender, one sample
    per round.

    Rounds visit the contenders in turn, so a change in machine load during
    the race touches all of them alike. Each Calls contender is warmed up and
    then sized so that its share of a round takes about `rep_seconds`.
    """
    plans = {name: _prepare(c, rep_seconds) for name, c in contenders.items()}
    samples = {name: [] for name in contenders}
    for _ in range(reps):
        for name, c in contenders.items():
            samples[name].append(plans[name](c))
    return samples


def median(values):
    return statistics.median(values)


def paired_ratio(samples, peer, ours):
    """Median over rounds of peer time / our time in the same round."""
    return statistics.median(p / o for p, o in zip(samples[peer], samples[ours]))


def _prepare(contender, rep_seconds):
    if isinstance(contender, Run):
        _time_run(contender)  # warm-up
        return _time_run
    cycle = itertools.cycle(contender.inputs)
    with contender.context():
        start = time.perf_counter()
        warm = 0
        while warm < 3 or time.perf_counter() - start < rep_seconds / 4:
            contender.call(*next(cycle))
            warm += 1
        per_call = (time.perf_counter() - start) / warm
    calls = max(1, min(1_000_000, round(rep_seconds / per_call)))

    def time_calls(c):
        batch = [next(cycle) for _ in range(calls)]
        call = c.call
        with c.context():
            time.sleep(_SETTLE_S)
            # Result lists would otherwise trigger the collector at random points.
            gc.disable()
            try:
                t0 = time.perf_counter_ns()
                for x in batch:
                    call(*x)
                elapsed = time.perf_counter_ns() - t0
            finally:
                gc.enable()
        return elapsed * 1e-9 / calls

    return time_calls


def _time_run(c):
    state = c.setup()
    gc.collect()
    time.sleep(_SETTLE_S)
    t0 = time.perf_counter_ns()
    result = c.run(state)
    elapsed = time.perf_counter_ns() - t0
    del state, result
    return elapsed * 1e-9


def load_stream_sum():
    """Compile stream_sum.c with `cc -O2` (cached by source hash) and return it
    as a ctypes function `stream_sum(address, count)` over float32 values; its
    attribute `bits` is the width of the loads it uses on this CPU."""
    source = BENCH_DIR / "stream_sum.c"
    digest = hashlib.sha256(source.read_bytes()).hexdigest()[:16]
    library = CACHE_DIR / f"stream_sum-{digest}.so"
    if not library.exists():
        CACHE_DIR.mkdir(exist_ok=True)
        partial = library.with_suffix(f".{os.getpid()}.tmp")
        subprocess.run(
            ["cc", "-O2", "-shared", "-fPIC", "-o", str(partial), str(source)],
            check=True,
        )
        partial.replace(library)
    compiled = ctypes.CDLL(str(library))
    fn = compiled.stream_sum
    fn.argtypes = (ctypes.c_void_p, ctypes.c_size_t)
    fn.restype = ctypes.c_float
    fn.bits = compiled.stream_sum_bits()
    return fn


def import_zudarav():
    """The module under test, or an exit that says how to build it."""
    try:
        return importlib.import_module("zudarav")
    except ImportError as exc:
        sys.exit(
            f"cannot import zudarav ({exc}); build it with -DZUDARAV_BUILD_PYTHON=ON and run "
            "with PYTHONPATH=<build dir>/python"
        )


def optional_import(name):
    """A peer library, or None when it is not installed."""
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def idx_images(path, count):
    """The first `count` images of a gzipped IDX file, flattened to float32."""
    import numpy as np

    with gzip.open(path, "rb") as f:
        magic, total, rows, cols = struct.unpack(">IIII", f.read(16))
        if magic != 2051 or count > total:
            sys.exit(f"{path}: not an IDX image file with {count} images")
        pixels = f.read(count * rows * cols)
    return np.frombuffer(pixels, np.uint8).reshape(count, rows * cols).astype(np.float32)


def fashion_mnist(n, nq):
    """(base, queries): the first n training images and the first nq test images."""
    if not FASHION_DIR.is_dir():
        sys.exit(f"{FASHION_DIR} not found: apt-get install dataset-fashion-mnist")
    return (
        idx_images(FASHION_DIR / "train-images-idx3-ubyte.gz", n),
        idx_images(FASHION_DIR / "t10k-images-idx3-ubyte.gz", nq),
    )


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.1f} ns"


def python_line():
    return f"Python {platform.python_version()} ({platform.python_implementation()})"


def wait_for_quiet(limit, max_wait):
    """Waits until the 1-minute load average is below `limit`, at most
    `max_wait` seconds; returns the load average then."""
    deadline = time.monotonic() + max_wait
    while os.getloadavg()[0] >= limit and time.monotonic() < deadline:
        time.sleep(5)
    return os.getloadavg()[0]
