"""search_batch and the filter keyword: numpy answers equal to single searches, threads, allow-lists."""

import os
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from zudarav import ApproxIndex, DiskIndex, DiskIndexBuilder, FlatIndex, Metric

DIM = 12
ROWS = 700  # several tiles and query chunks, a multiple of none
PAD = 2**64 - 1


def rows_and_ids():
    rng = np.random.default_rng(11)
    rows = rng.standard_normal((ROWS, DIM)).astype(np.float32)
    rows[9::10] = rows[: ROWS // 10]  # repeated rows: ties broken by id
    ids = (np.arange(ROWS, dtype=np.uint64)[::-1] * 3 + 5).copy()  # id order differs from row order
    return rows, ids


def make(kind, metric, tmp_path, rows=None, ids=None):
    """An index of the kind holding rows under ids (the shared data when omitted)."""
    if rows is None:
        rows, ids = rows_and_ids()
    if kind == "disk":
        builder = DiskIndexBuilder(DIM, metric=metric)
        for id_, row in zip(ids.tolist(), rows):
            builder.add(id_, row)
        builder.save(tmp_path / "rows.zdi")
        return DiskIndex.open(tmp_path / "rows.zdi")
    index = FlatIndex(DIM, metric) if kind == "flat" else ApproxIndex(DIM, metric, m=8, ef_construction=40)
    index.add_batch(ids, rows)
    return index


KINDS = ["flat", "disk", "approx"]
METRICS = [Metric.L2, Metric.COSINE, Metric.DOT]


def queries_for(rows):
    rng = np.random.default_rng(12)
    fresh = rng.standard_normal((90, DIM)).astype(np.float32)
    return np.concatenate([rows[:40], np.zeros((3, DIM), np.float32), fresh])


def assert_row(ids, distances, expected, k):
    """One answer row is exactly the single search's list, then padding."""
    got = list(zip(ids.tolist(), distances.tolist()))
    assert got[: len(expected)] == expected  # float32 widened exactly: equal means the same bits
    assert ids[len(expected):].tolist() == [PAD] * (k - len(expected))
    assert np.isposinf(distances[len(expected):]).all()


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kind", KINDS)
def test_rows_equal_single_searches_for_any_thread_count_and_filter(kind, metric, tmp_path):
    rows, ids = rows_and_ids()
    index = make(kind, metric, tmp_path)
    queries = queries_for(rows)
    extra = [1, 2, 2**64 - 1] + ids[:3].tolist()  # absent ids and repeats
    few = ids[::4].tolist() + extra  # the graph scores these 175
    most = np.delete(ids, np.s_[::4]).tolist() + extra  # and walks for these 525
    for filter_ in (None, few, most):
        for k in (1, 10, ROWS + 3):
            keywords = {} if filter_ is None else {"filter": filter_}
            expected = [index.search(q, k, **keywords) for q in queries]
            for threads in (1, 2, 3):
                got_ids, got_distances = index.search_batch(queries, k, threads=threads, **keywords)
                for i, row in enumerate(expected):
                    assert_row(got_ids[i], got_distances[i], row, k)


def test_answer_arrays():
    index = FlatIndex(2)
    index.add_batch([7, 9], [[0, 0], [3, 4]])
    ids, distances = index.search_batch(np.array([[0, 0], [3, 4], [1, 1]], np.float64), 3)
    for array, dtype in ((ids, np.uint64), (distances, np.float32)):
        assert array.dtype == dtype and array.shape == (3, 3)
        assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata
    assert ids.tolist() == [[7, 9, PAD], [9, 7, PAD], [7, 9, PAD]]
    assert distances.tolist() == [[0, 25, np.inf], [0, 25, np.inf], [2, 13, np.inf]]


def test_graph_batch_takes_the_beam_override():
    rows, ids = rows_and_ids()
    index = make("approx", Metric.L2, None)
    queries = queries_for(rows)
    for ef in (None, 0, 5, 200):
        got_ids, got_distances = index.search_batch(queries, 10, ef_search=ef, threads=2)
        for i, q in enumerate(queries):
            assert_row(got_ids[i], got_distances[i], index.search(q, 10, ef_search=ef), 10)


@pytest.mark.parametrize("kind", KINDS)
def test_queries_are_converted_and_checked_like_a_batch_and_a_search(kind, tmp_path):
    index = make(kind, Metric.L2, tmp_path)
    rows, _ = rows_and_ids()
    wide = np.ascontiguousarray(np.repeat(rows[:5], 2, axis=1))
    want = index.search_batch(rows[:5], 4)
    for same in (rows[:5].astype(np.float64), rows[:5].tolist(), wide[:, ::2]):
        got = index.search_batch(same, 4)
        assert (got[0] == want[0]).all() and (got[1] == want[1]).all()
    bad = rows[:5].copy()
    bad[3, 2] = np.nan
    cases = [
        (rows[0], ValueError, f"expected a 2-D array of shape (n, {DIM}), got a 1-D buffer"),
        (rows[:3, :5], ValueError, f"dimension mismatch: expected vectors of dimension {DIM}, got 5"),
        ([[1.0] * DIM, [1.0] * 3], ValueError, f"dimension mismatch: expected vectors of dimension {DIM}, got 3"),
        ("abc", TypeError, "vectors must be a 2-D float32 buffer (e.g. numpy array) or a sequence of float sequences"),
        (bad, ValueError, "query must contain only finite values"),
    ]
    for queries, error, message in cases:
        with pytest.raises(error) as caught:
            index.search_batch(queries, 4)
        assert str(caught.value) == message
    with pytest.raises(ValueError, match="^k must be > 0$"):
        index.search_batch(rows[:2], 0)
    with pytest.raises(ValueError) as caught:
        index.search_batch("abc", -1)  # k is converted first
    assert caught.value.__notes__ == ["while processing 'k'"]


@pytest.mark.parametrize("kind", KINDS)
def test_threads_argument(kind, tmp_path):
    index = make(kind, Metric.L2, tmp_path)
    queries = rows_and_ids()[0][:20]
    want = index.search_batch(queries, 3)
    for threads in (1, 2, True, 2**40, 10**30, -1):  # -1: every core, as None
        got = index.search_batch(queries, 3, threads=threads)
        assert (got[0] == want[0]).all()
    for threads in (0, -2, -(10**30)):
        with pytest.raises(ValueError, match="^threads must be > 0$"):
            index.search_batch(queries, 3, threads=threads)
    with pytest.raises(TypeError):
        index.search_batch(queries, 3, threads=1.5)
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        index.search_batch(queries, 3, 2)


@pytest.mark.parametrize("kind", KINDS)
def test_filter_forms_and_faults(kind, tmp_path):
    rows, ids = rows_and_ids()
    index = make(kind, Metric.L2, tmp_path)
    query = rows[100]
    chosen = ids[[100, 3, 650]]
    want = index.search(query, 5, filter=chosen.tolist())
    assert sorted(i for i, _ in want) == sorted(chosen.tolist())
    for form in (chosen, chosen.astype(np.int64), tuple(chosen.tolist()), set(chosen.tolist()),
                 (int(i) for i in chosen), chosen[::-1], np.concatenate([chosen, chosen])):
        assert index.search(query, 5, filter=form) == want
    assert index.search(query, 5, filter=[]) == []
    assert index.search(query, 5, filter=[1, 2, 10**19]) == []
    ids_out, distances_out = index.search_batch(rows[:3], 2, filter=np.array([], np.uint64))
    assert ids_out.tolist() == [[PAD, PAD]] * 3 and np.isposinf(distances_out).all()
    faults = [
        (np.array([5, -3]), ValueError, "negative id: -3"),
        (np.array([[5]], np.uint64), ValueError, "ids must be 1-D"),
        ([5, -1], ValueError, "id out of range for an unsigned integer"),
        ([5, 1.5], TypeError, None),
        (7, TypeError, None),
    ]
    for filter_, error, message in faults:
        for call in (lambda: index.search(query, 5, filter=filter_),
                     lambda: index.search_batch(rows[:2], 5, filter=filter_)):
            with pytest.raises(error) as caught:
                call()
            assert message is None or str(caught.value) == message


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kind", KINDS)
def test_per_query_lists_and_exclusions(kind, metric, tmp_path):
    index = make(kind, metric, tmp_path)
    rows, ids = rows_and_ids()
    queries = queries_for(rows)[:30]
    lists = [ids[i % 7 :: i % 5 + 1] for i in range(len(queries))]
    lists[3] = []  # allows nothing
    lists[4] = (int(i) for i in ids[::2])  # any iterable of ints
    lists[5] = [1, 2**63]  # ids not stored
    excluded = ids[::4]
    never = set(excluded.tolist())
    # Generators are read once: the single searches get the same lists again.
    again = [ids[::2] if i == 4 else lists[i] for i in range(len(queries))]
    for threads in (1, 3):
        got_ids, got_distances = index.search_batch(queries, 10, threads=threads, filters=lists, exclude=excluded)
        lists[4] = (int(i) for i in ids[::2])
        for i, query in enumerate(queries):
            assert_row(got_ids[i], got_distances[i], index.search(query, 10, filter=again[i], exclude=excluded), 10)
            assert not never & set(got_ids[i].tolist())
    # Exclusion alone: an exact index answers as an index without those rows.
    got_ids, got_distances = index.search_batch(queries, 10, exclude=excluded)
    kept = FlatIndex(DIM, metric)
    keep = np.ones(len(ids), bool)
    keep[::4] = False
    kept.add_batch(ids[keep], rows[keep])
    for i, query in enumerate(queries):
        hits = index.search(query, 10, exclude=excluded)
        assert not never & {id_ for id_, _ in hits}
        assert_row(got_ids[i], got_distances[i], hits, 10)
        if kind != "approx":
            assert hits == kept.search(query, 10)


@pytest.mark.parametrize("kind", KINDS)
def test_filters_faults_refuse_the_whole_call(kind, tmp_path):
    index = make(kind, Metric.L2, tmp_path)
    queries = queries_for(rows_and_ids()[0])[:3]
    with pytest.raises(TypeError, match="^filter and filters cannot be given together$"):
        index.search_batch(queries, 2, filter=[1], filters=[[1]] * 3)
    with pytest.raises(ValueError, match="^filters has 2 allow-lists for 3 queries$"):
        index.search_batch(queries, 2, filters=[[1], [2]])
    with pytest.raises(TypeError, match="^filters must be a sequence of allow-lists$"):
        index.search_batch(queries, 2, filters=5)
    # A bad id in any list: the message a single search gives for it.
    for bad in ([-1], "ids", [2**64]):
        with pytest.raises(Exception) as single:
            index.search(queries[0], 2, filter=bad)
        with pytest.raises(type(single.value), match=f"^{re.escape(str(single.value))}$"):
            index.search_batch(queries, 2, filters=[[1], bad, [2]])
        with pytest.raises(type(single.value), match=f"^{re.escape(str(single.value))}$"):
            index.search_batch(queries, 2, exclude=bad)


@pytest.mark.parametrize("kind", KINDS)
def test_empty_index_and_empty_batch(kind, tmp_path):
    empty_rows = np.zeros((0, DIM), np.float32)
    index = make(kind, Metric.COSINE, tmp_path, empty_rows, np.zeros(0, np.uint64))
    ids, distances = index.search_batch(np.ones((2, DIM), np.float32), 3)
    assert ids.tolist() == [[PAD] * 3] * 2 and np.isposinf(distances).all()
    ids, distances = index.search_batch(empty_rows, 3)
    assert ids.shape == distances.shape == (0, 3)
    ids, distances = index.search_batch([], 3, threads=4)
    assert ids.shape == (0, 3)


def test_selective_graph_filters_are_answered_exactly_and_broad_ones_well():
    rng = np.random.default_rng(13)
    rows = rng.standard_normal((3000, 16)).astype(np.float32)
    graph, exact = ApproxIndex(16, m=12, ef_construction=100), FlatIndex(16)
    graph.add_batch(range(3000), rows)
    exact.add_batch(range(3000), rows)
    graph.remove(0)
    exact.remove(0)
    queries = rng.standard_normal((50, 16)).astype(np.float32)
    for share in (0.01, 0.1, 0.5):
        allowed = rng.choice(3000, size=int(3000 * share), replace=False).tolist() + [0]
        found = 0
        for query in queries:
            truth = exact.search(query, 10, filter=allowed)
            got = graph.search(query, 10, filter=allowed)
            assert {i for i, _ in got} <= set(allowed) - {0}
            if share == 0.01:
                assert got == truth
            found += len({i for i, _ in truth} & {i for i, _ in got})
        assert found / 500 >= 0.95, share


def test_every_row_sees_one_state_while_another_thread_writes():
    rng = np.random.default_rng(14)
    rows = rng.standard_normal((2000, DIM)).astype(np.float32)
    for index in (FlatIndex(DIM), ApproxIndex(DIM, m=8, ef_construction=40)):
        index.add_batch(range(2000), rows)
        queries = np.repeat(rows[:1], 64, axis=0)
        stop = threading.Event()

        def write():
            for n in range(10**9):
                if stop.is_set():
                    return
                index.add(10**6 + n, rows[0] + np.float32(1e-3 * (n % 5 + 1)))
                if n % 2:
                    index.remove(10**6 + n - 1)

        writer = threading.Thread(target=write)
        writer.start()
        try:
            for _ in range(30):
                ids, distances = index.search_batch(queries, 5, threads=2)
                assert (ids == ids[0]).all() and (distances == distances[0]).all()
        finally:
            stop.set()
            writer.join()


def run_python(code):
    """Runs code in a fresh interpreter that imports the module under test."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_threads_start_on_the_first_call_that_wants_them_and_are_kept():
    out = run_python("""
        import os
        import numpy  # its own threads (a BLAS pool) start here, before the count
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        import zudarav
        index = zudarav.FlatIndex(4)
        index.add_batch(range(1000), [[i, 0, 0, 1] for i in range(1000)])
        counts = [before, threads()]
        index.search_batch([[1, 2, 3, 4]] * 200, 3, threads=1)
        counts.append(threads())
        index.search_batch([[1, 2, 3, 4]] * 200, 3, threads=3)
        counts.append(threads())
        for _ in range(5):
            index.search_batch([[1, 2, 3, 4]] * 200, 3, threads=3)
        counts.append(threads())
        print(*counts)
    """)
    before, imported, one, three, again = map(int, out.split())
    assert imported == one == before  # neither the import nor a one-thread batch starts a thread
    assert three == before + 2 and again == three


def test_without_numpy_the_calls_returning_arrays_say_what_they_need():
    out = run_python("""
        import sys
        sys.modules["numpy"] = None  # makes `import numpy` fail
        import zudarav
        index = zudarav.FlatIndex(2)
        index.add(1, [1.0, 2.0])
        print(index.search([1, 2], 1, filter=[1]))
        for call in (lambda: index.search_batch([[1.0, 2.0]], 1), index.ids):
            try:
                call()
            except ImportError as error:
                print(error)
                print(type(error.__cause__).__name__)
    """)
    assert out.splitlines() == [
        "[(1, 0.0)]",
        "search_batch returns numpy arrays, but numpy cannot be imported; install numpy to use it",
        "ModuleNotFoundError",
        "ids returns a numpy array, but numpy cannot be imported; install numpy to use it",
        "ModuleNotFoundError",
    ]


def test_a_forked_child_gets_threads_of_its_own():
    out = run_python("""
        import os
        import numpy as np
        import zudarav
        index = zudarav.FlatIndex(4)
        index.add_batch(range(1000), np.random.default_rng(1).random((1000, 4), dtype=np.float32))
        queries = np.random.default_rng(2).random((300, 4), dtype=np.float32)
        want = index.search_batch(queries, 5, threads=2)[0]  # the parent's workers exist now
        pid = os.fork()
        if pid == 0:
            tasks = len(os.listdir("/proc/self/task"))
            got = index.search_batch(queries, 5, threads=2)[0]
            grown = len(os.listdir("/proc/self/task")) - tasks
            os._exit(0 if (got == want).all() and grown == 1 else 1)
        print(os.waitpid(pid, 0)[1])
    """)
    assert out.split() == ["0"]
