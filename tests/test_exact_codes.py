"""quantize="int8" on the exact indexes: every answer, file and copy is exactly what it is without it."""

import copy
import pickle
import threading

import numpy as np
import pytest

from zudarav import DiskIndex, DiskIndexBuilder, FlatIndex, Metric

DIM = 20
ROWS = 3000  # enough rows that searches read the codes
METRICS = [Metric.L2, Metric.COSINE, Metric.DOT]


def data_set(name):
    """Rows that strain the codes' bound in the ways the engine's tests name."""
    rng = np.random.default_rng(DATA.index(name))
    normal = rng.standard_normal((ROWS, DIM)).astype(np.float32)
    if name == "gaussian":
        return normal
    if name == "offset":  # distances tiny beside the norms
        return (1000 + np.arange(DIM) + 1e-3 * normal).astype(np.float32)
    if name == "ties":  # whole numbers, many exact ties broken by id
        return rng.integers(0, 3, (ROWS, DIM)).astype(np.float32)
    if name == "tiny":  # squares round to zero or lose precision
        return (1e-22 * normal).astype(np.float32)
    if name == "huge":  # squares overflow; scales stop being finite
        rows = (1e18 * normal).astype(np.float32)
        rows[:, ::5] = 3e38 * np.sign(normal[:, ::5])
        return rows
    if name == "spiky":  # one element carries each row
        rows = normal.copy()
        rows[np.arange(ROWS), np.arange(ROWS) % DIM] = 1e6
        return rows
    if name == "aligned":  # residuals that point along the queries
        w = np.array([127.0] + [1 + i % 5 for i in range(1, DIM)], np.float32)
        spikes = np.zeros((ROWS, DIM), np.float32)
        spikes[np.arange(ROWS), 1 + np.arange(ROWS) // 2 % (DIM - 1)] = 500
        sign = np.where(np.arange(ROWS) % 2 == 0, 1, -1).astype(np.float32)[:, None]
        return sign * (spikes + 0.01 * w)
    if name == "zeros":
        normal[::3] = 0
        return normal
    raise ValueError(name)


DATA = ["gaussian", "offset", "ties", "tiny", "huge", "spiky", "aligned", "zeros"]


def ids_for(n):
    return (np.arange(n, dtype=np.uint64)[::-1] * 7 + 3).copy()  # id order differs from slot order


def pair(kind, metric, rows, ids, tmp_path):
    """The same rows in an index without codes and in one with them."""
    if kind == "flat":
        plain, coded = FlatIndex(DIM, metric), FlatIndex(DIM, metric, quantize="int8")
        for index in (plain, coded):
            index.add_batch(ids, rows)
        return plain, coded
    builder = DiskIndexBuilder(DIM, metric=metric)
    builder.add_batch(ids, rows)
    builder.save(tmp_path / "rows.zdi")
    return DiskIndex.open(tmp_path / "rows.zdi"), DiskIndex.open(tmp_path / "rows.zdi", quantize="int8")


def answers(index, queries, k, allowed):
    """Everything the index answers the queries for k, distances as bits."""
    def bits(hits):  # NaN distances compare by their bits too
        return [(id_, int(np.float32(d).view(np.uint32))) for id_, d in hits]

    out = []
    for query in queries[:8]:
        out.append(bits(index.search(query, k)))
        out.append(bits(index.search(query, k, filter=allowed)))
    for threads in (1, 2):
        for filter_ in (None, allowed):
            ids, distances = index.search_batch(queries, k, threads=threads, filter=filter_)
            out.append((ids.tolist(), distances.view(np.uint32).tolist()))
    return out


def queries_for(rows):
    rng = np.random.default_rng(5)
    fresh = rows[rng.integers(0, ROWS, 20)] * np.float32(0.5) + rows[rng.integers(0, ROWS, 20)] * np.float32(0.5)
    return np.concatenate([rows[:12], np.zeros((2, DIM), np.float32), fresh]).astype(np.float32)


@pytest.mark.parametrize("data", DATA)
@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("kind", ["flat", "disk"])
def test_answers_are_those_without_codes(kind, metric, data, tmp_path):
    rows = data_set(data)
    ids = ids_for(ROWS)
    plain, coded = pair(kind, metric, rows, ids, tmp_path)
    queries = queries_for(rows)
    allowed = ids[::2]
    for k in (1, 10, 400):
        assert answers(coded, queries, k, allowed) == answers(plain, queries, k, allowed), k


def test_every_write_keeps_the_codes_current():
    rng = np.random.default_rng(8)
    plain, coded = FlatIndex(DIM, Metric.L2), FlatIndex(DIM, Metric.L2, quantize="int8")
    queries = rng.standard_normal((10, DIM)).astype(np.float32)

    def both(call):
        for index in (plain, coded):
            call(index)
        assert answers(coded, queries, 10, np.arange(0, 9000, 3)) == answers(plain, queries, 10, np.arange(0, 9000, 3))

    first = rng.standard_normal((2500, DIM)).astype(np.float32)
    both(lambda index: index.add_batch(np.arange(2500), first))
    for i in range(2500, 2540):  # single adds, filling and opening groups of codes
        row = rng.standard_normal(DIM).astype(np.float32)
        both(lambda index: index.add(i, row))
    # The last row moves into each hole.
    both(lambda index: [index.remove(id_) for id_ in range(0, 2540, 9)])
    more = rng.standard_normal((3000, DIM)).astype(np.float32)
    both(lambda index: index.add_batch(np.arange(5000, 8000), more))


def test_a_refused_batch_leaves_the_codes_as_they_were():
    rng = np.random.default_rng(9)
    rows = rng.standard_normal((2000, DIM)).astype(np.float32)
    coded = FlatIndex(DIM, quantize="int8")
    coded.add_batch(np.arange(2000), rows)
    before = coded.search_batch(rows[:20], 10)
    repeat = np.arange(5000, 7000)
    repeat[-1] = 5
    with pytest.raises(ValueError):
        coded.add_batch(repeat, -rows)
    with pytest.raises(KeyboardInterrupt):
        coded.add_batch(np.arange(5000, 7000), -rows, progress=lambda done, total: (_ for _ in ()).throw(KeyboardInterrupt))
    after = coded.search_batch(rows[:20], 10)
    assert [a.tolist() for a in after] == [b.tolist() for b in before]
    coded.add_batch(np.arange(5000, 7000), -rows)  # the refused ids were never stored
    assert len(coded) == 4000


def test_the_setting_travels_and_files_do_not_change(tmp_path):
    rng = np.random.default_rng(10)
    rows = rng.standard_normal((1500, DIM)).astype(np.float32)
    plain, coded = FlatIndex(DIM, Metric.COSINE), FlatIndex(DIM, Metric.COSINE, quantize="int8")
    for index in (plain, coded):
        index.add_batch(np.arange(1500), rows)
    assert (plain.quantize, coded.quantize) == (None, "int8")
    assert coded.to_bytes() == plain.to_bytes()
    plain.save(tmp_path / "plain.zdi")
    coded.save(tmp_path / "coded.zdi")
    assert (tmp_path / "plain.zdi").read_bytes() == (tmp_path / "coded.zdi").read_bytes()
    # Without the setting a pickle is what it always was.
    assert pickle.dumps(plain) == pickle.dumps(FlatIndex.from_bytes(plain.to_bytes()))
    for copied in (pickle.loads(pickle.dumps(coded)), pickle.loads(pickle.dumps(coded, protocol=5)),
                   copy.copy(coded), copy.deepcopy(coded)):
        assert copied.quantize == "int8"
        assert copied.search(rows[3], 5) == plain.search(rows[3], 5)
    assert FlatIndex.load(tmp_path / "plain.zdi", quantize="int8").quantize == "int8"
    assert FlatIndex.from_bytes(plain.to_bytes(), quantize="int8").quantize == "int8"
    assert FlatIndex.load(tmp_path / "plain.zdi").quantize is None
    disk = DiskIndex.open(tmp_path / "plain.zdi", quantize="int8")
    assert disk.quantize == "int8" and DiskIndex.open(tmp_path / "plain.zdi").quantize is None
    reopened = pickle.loads(pickle.dumps(disk))
    assert reopened.quantize == "int8"
    assert reopened.search(rows[3], 5) == plain.search(rows[3], 5)
    disk.close()
    with pytest.raises(ValueError, match="index is closed"):
        disk.search(rows[3], 5)


QUANTIZE_FAULTS = [
    ("int4", ValueError, "quantize must be None or 'int8', got 'int4'"),
    ("INT8", ValueError, "quantize must be None or 'int8', got 'INT8'"),
    (8, TypeError, "quantize must be None or a str, not int"),
    (b"int8", TypeError, "quantize must be None or a str, not bytes"),
]


@pytest.mark.parametrize("value, error, message", QUANTIZE_FAULTS)
def test_quantize_is_checked_alike_everywhere(value, error, message, tmp_path):
    FlatIndex(DIM).save(tmp_path / "empty.zdi")
    calls = [
        lambda: FlatIndex(DIM, quantize=value),
        lambda: FlatIndex.load(tmp_path / "empty.zdi", quantize=value),
        lambda: FlatIndex.from_bytes(FlatIndex(DIM).to_bytes(), quantize=value),
        lambda: DiskIndex.open(tmp_path / "empty.zdi", quantize=value),
    ]
    for call in calls:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message
        assert raised.value.__notes__ == ["while processing 'quantize'"]
    with pytest.raises(TypeError):
        FlatIndex(DIM, Metric.L2, "int8")  # keyword-only


def test_searches_stay_exact_while_other_threads_write():
    """Rows far from every query come and go (growing and emptying chunks of
    codes) while searches run: each answer is the one over the stable rows."""
    rng = np.random.default_rng(12)
    stable = rng.standard_normal((3000, DIM)).astype(np.float32)
    coded = FlatIndex(DIM, quantize="int8")
    coded.add_batch(np.arange(3000), stable)
    reference = FlatIndex(DIM)
    reference.add_batch(np.arange(3000), stable)
    queries = stable[:16] + np.float32(0.01)
    expected = [reference.search(q, 10) for q in queries]
    stop = threading.Event()
    failures = []

    def write():
        far = (1e4 + rng.standard_normal((2000, DIM))).astype(np.float32)
        try:
            while not stop.is_set():
                coded.add_batch(np.arange(10_000, 12_000), far)
                for id_ in [*range(10_000, 12_000, 3), *range(10_001, 12_000, 3), *range(10_002, 12_000, 3)]:
                    coded.remove(id_)
        except Exception as error:  # the assertion below reports it
            failures.append(error)

    def read():
        for _ in range(30):
            for q, want in zip(queries, expected):
                if coded.search(q, 10) != want:
                    failures.append(q)

    writer = threading.Thread(target=write)
    readers = [threading.Thread(target=read) for _ in range(2)]
    writer.start()
    for t in readers:
        t.start()
    for t in readers:
        t.join()
    stop.set()
    writer.join()
    assert not failures
