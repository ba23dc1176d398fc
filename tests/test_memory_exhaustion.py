"""Running out of memory part-way through a write leaves the index as it was.

Each case runs in a fresh child process that caps its own address space
(RLIMIT_AS) a little above what it already uses and makes one writing call,
raising the cap step by step until the call goes through. The child is a new
interpreter rather than a fork of this one: a forked heap keeps the holes
earlier tests left, and reusing them needs no new address space. After every MemoryError the index
must answer exactly as it did before the call, and its saved file must hold the
same bytes; the call that finally succeeds must leave the same index as the
same call made without a cap.
"""

import ctypes
import multiprocessing
import pathlib
import resource
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

from zudarav import ApproxIndex, DiskIndexBuilder, FlatIndex, Metric

PAGE = resource.getpagesize()
KIB = 1 << 10
MIB = 1 << 20


def rows(n, dim, seed):
    return np.random.default_rng(seed).standard_normal((n, dim), dtype=np.float32)


def ids(start, stop):
    return np.arange(start, stop, dtype=np.uint64)


def headrooms():
    """Address space allowed beyond what the process holds: fine steps first,
    then ever larger ones, so every reservation of a call fails at some step."""
    headroom = 0
    while headroom < 512 * MIB:
        yield headroom
        headroom = int(headroom * 1.15) + 32 * KIB


class AddressSpaceCap:
    """The soft RLIMIT_AS set `headroom` bytes above the current size while
    the block runs, and lifted again before anything else looks at memory."""

    def __init__(self, headroom):
        self.headroom = headroom

    def __enter__(self):
        self.saved = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as statm:
            size = int(statm.read().split()[0]) * PAGE
        resource.setrlimit(resource.RLIMIT_AS, (size + self.headroom, self.saved[1]))

    def __exit__(self, *exc):
        resource.setrlimit(resource.RLIMIT_AS, self.saved)
        return False


# ---- what each kind of index answers; equal answers mean an equal index ----

QUERIES = rows(3, 256, 99)


def saved_bytes(index, folder):
    path = folder / "saved"
    index.save(path)
    return path.read_bytes()


def flat_view(index, probe_ids, folder):
    dim = index.dimension
    return (
        len(index),
        [index.contains(i) for i in probe_ids],
        [index.get(i) if index.contains(i) else None for i in probe_ids],
        [index.search(q[:dim], 10) for q in QUERIES],
    )


def approx_view(index, probe_ids, folder):
    return flat_view(index, probe_ids, folder) + (index.tombstones, saved_bytes(index, folder))


def builder_view(index, probe_ids, folder):
    return (len(index), saved_bytes(index, folder))


# ---- fixtures: each returns a fresh, identical index ----


def flat_with(dim, n, metric=Metric.L2):
    index = FlatIndex(dim, metric=metric)
    index.add_batch(ids(0, n), rows(n, dim, 1))
    return index


def approx_with(dim, n, removed=0):
    # capacity 1 reserves almost nothing, so every per-slot array grows as
    # nodes arrive; 1024 rows of 256 floats fill exactly one vector chunk.
    index = ApproxIndex(dim, capacity=1, m=4, ef_construction=16, seed=5)
    index.add_batch(ids(0, n), rows(n, dim, 1))
    for i in range(removed):
        index.remove(3 * i)
    return index


def builder_with(dim, n):
    # 4096 rows added one by one fill every list to its capacity exactly.
    builder = DiskIndexBuilder(dim)
    for i, row in enumerate(rows(n, dim, 1)):
        builder.add(i, row)
    return builder


@dataclass
class Case:
    name: str
    make: Callable
    call: Callable
    view: Callable
    probe_ids: list
    allocates: bool = True  # whether some headroom must make the call fail
    # A further call after the one under test, made on the capped index and on
    # its twin before they are compared: a graph's next insertions show
    # whether a failed call moved its level generator on.
    then: Callable = lambda index: None


NEW_ROW = rows(1, 256, 3)[0]


def more_nodes(index):
    index.add_batch(ids(10**6, 10**6 + 64), rows(64, index.dimension, 4))


CASES = [
    Case("FlatIndex.add at full capacity", lambda: flat_with(256, 4096),
         lambda x: x.add(5000, NEW_ROW), flat_view, [0, 4095, 5000]),
    Case("FlatIndex.add_batch onto stored rows", lambda: flat_with(256, 1000),
         lambda x: x.add_batch(ids(1000, 5000), rows(4000, 256, 2)), flat_view,
         [0, 999, 1000, 4999]),
    Case("FlatIndex.add_batch COSINE", lambda: flat_with(64, 1000, Metric.COSINE),
         lambda x: x.add_batch(ids(1000, 5000), rows(4000, 64, 2)), flat_view,
         [0, 999, 1000, 4999]),
    Case("FlatIndex.add_batch growing the id table", lambda: flat_with(1, 100_000),
         lambda x: x.add_batch(ids(100_000, 250_000), rows(150_000, 1, 2)), flat_view,
         [0, 7, 99_999, 100_000, 249_999]),
    Case("FlatIndex.remove", lambda: flat_with(64, 1000),
         lambda x: x.remove(3), flat_view, [0, 3, 999], allocates=False),
    Case("ApproxIndex.add at a chunk boundary", lambda: approx_with(256, 1024),
         lambda x: x.add(5000, NEW_ROW), approx_view, [0, 1023, 5000], then=more_nodes),
    Case("ApproxIndex.add_batch", lambda: approx_with(256, 1000),
         lambda x: x.add_batch(ids(1000, 2500), rows(1500, 256, 2)), approx_view,
         [0, 999, 1000, 2499], then=more_nodes),
    Case("ApproxIndex.upsert of a live id", lambda: approx_with(256, 1024),
         lambda x: x.upsert(7, NEW_ROW), approx_view, [0, 7, 1023], then=more_nodes),
    Case("ApproxIndex.upsert of a new id", lambda: approx_with(256, 1024),
         lambda x: x.upsert(5000, NEW_ROW), approx_view, [0, 1023, 5000], then=more_nodes),
    Case("ApproxIndex.compact", lambda: approx_with(256, 1024, removed=100),
         lambda x: x.compact(), approx_view, [0, 1, 3, 1023], then=more_nodes),
    Case("ApproxIndex.remove", lambda: approx_with(256, 1024),
         lambda x: x.remove(5), approx_view, [0, 5, 1023], then=more_nodes, allocates=False),
    Case("DiskIndexBuilder.add at full capacity", lambda: builder_with(256, 4096),
         lambda x: x.add(5000, NEW_ROW), builder_view, []),
]


def exhaust(case, folder):
    """Steps the headroom until the call succeeds; returns what went wrong
    (empty when nothing did) and how many calls ran out of memory."""
    twin = case.make()
    case.call(twin)
    case.then(twin)
    expected = case.view(twin, case.probe_ids, folder)
    del twin

    index = case.make()
    before = case.view(index, case.probe_ids, folder)
    failed = 0
    for headroom in headrooms():
        try:
            with AddressSpaceCap(headroom):
                case.call(index)
        except MemoryError:
            failed += 1
            if case.view(index, case.probe_ids, folder) != before:
                return [f"changed by a MemoryError with {headroom} bytes of headroom"], failed
            continue
        case.then(index)
        if case.view(index, case.probe_ids, folder) != expected:
            return [f"differs from an uncapped call after {failed} MemoryErrors"], failed
        return [], failed
    return ["never succeeded"], failed


def map_large_blocks_alone():
    """Has glibc's malloc serve every block of 32 KiB or more from a mapping
    of its own, at a fixed threshold: such a block then always needs new
    address space, never a hole that earlier frees left in the heap, so the
    cap decides whether it is refused."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except AttributeError:
        return
    m_mmap_threshold = -3
    mallopt(m_mmap_threshold, 32 * KIB)


def run_child(case_name, folder, connection):
    map_large_blocks_alone()
    try:
        case = next(case for case in CASES if case.name == case_name)
        connection.send(exhaust(case, folder))
    except BaseException as error:  # reported to the parent, which fails the test
        connection.send(([f"child raised {error!r}"], 0))
    finally:
        connection.close()


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_memory_error_leaves_index_unchanged(case, tmp_path):
    context = multiprocessing.get_context("spawn")
    receiving, sending = context.Pipe(duplex=False)
    child = context.Process(target=run_child, args=(case.name, pathlib.Path(tmp_path), sending))
    child.start()
    sending.close()
    report = (["no answer within 300 s"], 0)
    if receiving.poll(300):
        try:
            report = receiving.recv()
        except EOFError:  # the child died before it could answer
            report = (["no answer"], 0)
    child.join(10)
    if child.is_alive():
        child.kill()
        child.join()
    assert child.exitcode == 0, f"child died with exit code {child.exitcode}"
    problems, failed = report
    assert problems == []
    if case.allocates:
        assert failed > 0, "no headroom made the call run out of memory"


def load_until_it_fits(path, connection):
    """FlatIndex.load under ever larger caps: the exception types it raised
    on the way, then whether the load that fit holds the saved rows."""
    map_large_blocks_alone()
    raised = []
    try:
        for headroom in headrooms():
            try:
                with AddressSpaceCap(headroom):
                    loaded = FlatIndex.load(path)
            except Exception as error:  # every kind is reported, not only MemoryError
                raised.append(type(error).__name__)
                continue
            connection.send((raised, loaded.to_bytes() == path.read_bytes()))
            return
        connection.send((raised, False))
    finally:
        connection.close()


def test_a_flat_load_without_room_raises_memory_error(tmp_path):
    path = tmp_path / "flat.zdi"
    flat_with(256, 20_000).save(path)  # 20 MB: mapping it needs room too
    context = multiprocessing.get_context("spawn")
    receiving, sending = context.Pipe(duplex=False)
    child = context.Process(target=load_until_it_fits, args=(path, sending))
    child.start()
    sending.close()
    assert receiving.poll(300), "no answer within 300 s"
    raised, loaded = receiving.recv()
    child.join()
    assert loaded
    assert raised and set(raised) == {"MemoryError"}
