"""Progress reports of the long writes, and stopping them: by an exception from
the progress callable, by Ctrl-C (a SIGINT sent to a child process), or by a
callable that calls back into its own index. A stopped call leaves the index
exactly as it was: the same length, the same answers, the same saved bytes."""

import json
import os
import pty
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from zudarav import ApproxIndex, FlatIndex

DIM = 16


def rows(n, seed):
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def graph_with(n=1500):
    index = ApproxIndex(DIM, m=8, ef_construction=48, seed=3)
    index.add_batch(np.arange(n, dtype=np.uint64), rows(n, 1))
    return index


def flat_with(n=1500):
    index = FlatIndex(DIM)
    index.add_batch(np.arange(n, dtype=np.uint64), rows(n, 1))
    return index


def state(index):
    """What a stopped call must leave alone."""
    queries = rows(5, 9)
    return len(index), [index.search(q, 5) for q in queries], index.to_bytes()


def add_graph_batch(index, progress):
    index.add_batch(np.arange(10_000, 13_000, dtype=np.uint64), rows(3000, 2), progress=progress)


def add_flat_batch(index, progress):
    index.add_batch(np.arange(10_000, 13_000, dtype=np.uint64), rows(3000, 2), progress=progress)


def add_graph_batch_on_threads(index, progress):
    index.add_batch(np.arange(10_000, 13_000, dtype=np.uint64), rows(3000, 2), progress=progress, threads=2)


def compact_graph(index, progress):
    index.compact(progress=progress)


def compact_graph_on_threads(index, progress):
    index.compact(progress=progress, threads=2)


def graph_with_tombstones():
    index = graph_with()
    for i in range(0, 1500, 4):
        index.remove(i)
    return index


# (name, make the index, the write with progress=..., how many units it reports)
WRITES = [
    ("ApproxIndex.add_batch", graph_with, add_graph_batch, 3000),
    ("FlatIndex.add_batch", flat_with, add_flat_batch, 3000),
    ("ApproxIndex.compact", graph_with_tombstones, compact_graph, 1500 - 375),
    ("ApproxIndex.add_batch threads=2", graph_with, add_graph_batch_on_threads, 3000),
    ("ApproxIndex.compact threads=2", graph_with_tombstones, compact_graph_on_threads, 1500 - 375),
]
WRITE_IDS = [w[0] for w in WRITES]


@pytest.mark.parametrize("name, make, write, total", WRITES, ids=WRITE_IDS)
def test_a_callable_sees_counts_up_to_the_final_total(name, make, write, total):
    index = make()
    seen = []
    write(index, lambda done, of: seen.append((done, of)))
    assert seen[-1] == (total, total)
    assert all(of == total for _, of in seen)
    assert [done for done, _ in seen] == sorted(done for done, _ in seen)


@pytest.mark.parametrize("name, make, write, total", WRITES, ids=WRITE_IDS)
def test_an_exception_from_the_callable_undoes_the_call(name, make, write, total):
    # The first report comes part-way through, or is the final one: either
    # way the whole call is undone.
    index = make()
    before = state(index)

    def progress(done, of):
        raise LookupError("stop here")

    with pytest.raises(LookupError, match="stop here"):
        write(index, progress)
    assert state(index) == before
    write(index, None)  # nothing of the stopped call is left in the way


@pytest.mark.parametrize("name, make, write, total", WRITES, ids=WRITE_IDS)
def test_progress_must_be_a_bool_or_a_callable(name, make, write, total):
    index = make()
    with pytest.raises(TypeError, match="progress must be a bool or a callable, not int") as caught:
        write(index, 3)
    assert caught.value.__notes__ == ["while processing 'progress'"]


@pytest.mark.parametrize("name, make, write, total", WRITES, ids=WRITE_IDS)
@pytest.mark.parametrize("progress", [None, False, True])
def test_no_bar_is_drawn_when_stderr_is_not_a_terminal(capfd, name, make, write, total, progress):
    index = make()
    write(index, progress)
    assert capfd.readouterr().err == ""


def test_load_reports_the_bytes_read_up_to_the_file_size(tmp_path):
    graph_with().save(tmp_path / "graph")
    size = (tmp_path / "graph").stat().st_size
    seen = []
    loaded = ApproxIndex.load(tmp_path / "graph", progress=lambda done, of: seen.append((done, of)))
    assert seen[-1] == (size, size)
    assert state(loaded) == state(graph_with())


def test_an_exception_from_the_callable_ends_a_load(tmp_path):
    graph_with().save(tmp_path / "graph")

    def progress(done, of):
        raise LookupError("stop here")

    with pytest.raises(LookupError, match="stop here"):
        ApproxIndex.load(tmp_path / "graph", progress=progress)
    with pytest.raises(TypeError, match="progress must be a bool or a callable, not str"):
        ApproxIndex.load(tmp_path / "graph", progress="yes")


BAR_CHILD = textwrap.dedent(
    """
    import sys
    sys.modules["tqdm"] = None  # not importable: the plain bar is drawn
    import numpy as np
    from zudarav import ApproxIndex
    index = ApproxIndex(16, m=8, ef_construction=48)
    vectors = np.random.default_rng(0).standard_normal((3000, 16)).astype(np.float32)
    index.add_batch(np.arange(3000, dtype=np.uint64), vectors, progress=True)
    """
)


def test_a_plain_bar_is_drawn_on_a_terminal_without_tqdm():
    controller, terminal = pty.openpty()
    child = subprocess.Popen([sys.executable, "-c", BAR_CHILD], stderr=terminal)
    os.close(terminal)
    drawn = b""
    while True:
        ready, _, _ = select.select([controller], [], [], 60)
        assert ready, "the child neither drew nor ended"
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # the child closed the terminal
            break
        if not chunk:
            break
        drawn += chunk
    os.close(controller)
    assert child.wait(timeout=60) == 0
    assert drawn.endswith(b"] 3000/3000\r\n")
    assert b"[" + b"#" * 30 + b"]" in drawn


def run_in_thread(fn, timeout=60):
    """Runs fn in a thread and returns what it raised (None if nothing); fails
    rather than hangs if it does not end."""
    outcome = {}

    def target():
        try:
            fn()
        except BaseException as error:  # noqa: BLE001 - handed to the test
            outcome["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), "the call hung"
    return outcome.get("error")


@pytest.mark.parametrize("name, make, write, total", WRITES, ids=WRITE_IDS)
def test_a_callable_using_its_own_index_gets_an_error_not_a_hang(name, make, write, total):
    index = make()
    before = state(index)
    error = run_in_thread(lambda: write(index, lambda done, of: index.search(rows(1, 5)[0], 1)))
    assert isinstance(error, RuntimeError)
    assert "progress callback" in str(error)
    assert state(index) == before


def test_other_threads_search_while_a_callable_reports():
    index = graph_with()
    query = rows(1, 5)[0]
    expected = index.search(query, 3)
    stop = threading.Event()
    answers = []

    def search_meanwhile():
        while not stop.is_set():
            answers.append(index.search(query, 3))

    searcher = threading.Thread(target=search_meanwhile, daemon=True)
    searcher.start()
    calls = []
    try:
        assert run_in_thread(lambda: add_graph_batch(index, lambda done, of: calls.append(done))) is None
    finally:
        stop.set()
        searcher.join(60)
    assert not searcher.is_alive()
    assert calls
    # Each search saw the index before the batch or after it, never half of it.
    after = index.search(query, 3)
    assert answers and all(a in (expected, after) for a in answers)


@pytest.mark.parametrize("stored", [0, 100_000], ids=["first batch", "onto stored rows"])
def test_a_flat_batch_is_stored_by_the_time_of_its_last_report(stored):
    # The last report is the last chance to stop: a Ctrl-C after it is raised
    # over a batch already stored, so what follows it must take no time.
    dim, n = 128, 400_000
    index = FlatIndex(dim)
    batch = np.random.default_rng(0).standard_normal((n, dim), dtype=np.float32)
    if stored:
        index.add_batch(np.arange(n, n + stored, dtype=np.uint64), batch[:stored])
    finished = []

    def report(done, total):
        if done == total:
            finished.append(time.perf_counter())

    index.add_batch(np.arange(n, dtype=np.uint64), batch, progress=report)
    returned = time.perf_counter()
    assert len(finished) == 1 and len(index) == stored + n
    assert returned - finished[0] < 0.05


# A child that builds an index, reports `ready` with the state a stopped call
# must keep, starts the call, and reports how it ended. The parent sends
# SIGINT once the call has visibly started.
SIGINT_CHILD = textwrap.dedent(
    """
    import hashlib, json, signal, sys, time
    import numpy as np
    from zudarav import ApproxIndex, FlatIndex

    case = sys.argv[1]
    rng = np.random.default_rng(0)
    def say(**fields):
        print(json.dumps(fields), flush=True)

    def state(index, queries):
        found = [[(int(i), float(d)) for i, d in index.search(q, 5)] for q in queries]
        return [len(index), found, hashlib.sha256(index.to_bytes()).hexdigest()]

    signalled = []
    def on_sigint(signum, frame):
        signalled.append(time.monotonic())
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, on_sigint)

    def started(done=None, total=None):
        if not started.told:
            started.told = True
            say(started=True)

    started.told = False
    queries = rng.standard_normal((5, 32)).astype(np.float32)
    if case.startswith("approx_add_batch"):
        index = ApproxIndex(32, m=8, ef_construction=64)
        index.add_batch(np.arange(2000, dtype=np.uint64), rng.standard_normal((2000, 32)).astype(np.float32))
        extra = rng.standard_normal((60_000, 32)).astype(np.float32)
        threads = {"threads": 2} if case.endswith("threads") else {}
        call = lambda: index.add_batch(np.arange(10_000, 70_000, dtype=np.uint64), extra, progress=started, **threads)
    elif case.startswith("approx_compact"):
        # Large enough that a compaction on two threads runs for about a
        # second here: at half this size it could end before the signal came.
        # The graph is built on threads to start sooner.
        index = ApproxIndex(32, m=8, ef_construction=64)
        index.add_batch(np.arange(60_000, dtype=np.uint64), rng.standard_normal((60_000, 32)).astype(np.float32), threads=2)
        index.remove(7)
        threads = {"threads": 2} if case.endswith("threads") else {}
        call = lambda: index.compact(progress=started, **threads)
    elif case == "flat_add_batch":
        index = FlatIndex(4)
        index.add_batch(np.arange(100, dtype=np.uint64), rng.standard_normal((100, 4)).astype(np.float32))
        queries = queries[:, :4].copy()
        extra = rng.standard_normal((3_000_000, 4)).astype(np.float32)
        def started(done=None, total=None):  # keeps the call inside its report until the signal
            say(started=True)
            time.sleep(30)
        call = lambda: index.add_batch(np.arange(1000, 3_001_000, dtype=np.uint64), extra, progress=started)
    elif case in ("flat_search_batch", "approx_search_batch"):
        index = FlatIndex(32) if case.startswith("flat") else ApproxIndex(32, m=8, ef_construction=32)
        index.add_batch(np.arange(20_000, dtype=np.uint64), rng.standard_normal((20_000, 32)).astype(np.float32))
        many = rng.standard_normal((200_000, 32)).astype(np.float32)
        def call():
            started()
            index.search_batch(many, 10, threads=2)
    elif case == "approx_load":
        import atexit, os, shutil, tempfile
        index = ApproxIndex(32, m=8, ef_construction=32)
        index.add_batch(np.arange(5000, dtype=np.uint64), rng.standard_normal((5000, 32)).astype(np.float32))
        folder = tempfile.mkdtemp()
        atexit.register(shutil.rmtree, folder)
        path = os.path.join(folder, "graph")
        index.save(path)
        def started(done=None, total=None):  # keeps the load inside its report until the signal
            say(started=True)
            time.sleep(30)
        call = lambda: ApproxIndex.load(path, progress=started)
    before = state(index, queries)
    try:
        call()
        say(outcome="finished")
    except KeyboardInterrupt:
        say(outcome="interrupted", after_signal=time.monotonic() - signalled[0],
            unchanged=state(index, queries) == before)
    """
)

SIGINT_CASES = [
    "approx_add_batch",
    "approx_add_batch_threads",
    "approx_compact",
    "approx_compact_threads",
    "flat_add_batch",
    "flat_search_batch",
    "approx_search_batch",
    "approx_load",
]


@pytest.mark.parametrize("case", SIGINT_CASES)
def test_ctrl_c_stops_a_long_call_within_a_second_and_changes_nothing(case):
    child = subprocess.Popen(
        [sys.executable, "-c", SIGINT_CHILD, case], stdout=subprocess.PIPE, text=True
    )
    try:
        line = child.stdout.readline()
        assert json.loads(line) == {"started": True}, line
        threading.Event().wait(0.2)  # well into the work
        child.send_signal(signal.SIGINT)
        report = json.loads(child.stdout.readline())
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
    assert report["outcome"] == "interrupted"
    assert report["after_signal"] < 1.0
    assert report["unchanged"]
