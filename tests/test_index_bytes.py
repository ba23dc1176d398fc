"""Indexes as bytes: to_bytes/from_bytes, FlatIndex files, pickling and copying,
and corrupt bytes, which fail exactly as the same bytes in a file do."""

import copy
import pathlib
import pickle
import threading

import numpy as np
import pytest

from zudarav import ApproxIndex, DiskIndex, DiskIndexBuilder, FlatIndex, Metric

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus"
METRICS = [Metric.L2, Metric.COSINE, Metric.DOT]


def filled(cls, metric=Metric.L2, n=300, dim=6, seed=3):
    """An index whose slots have been reshuffled by removals (and, for the
    graph, upserts), so that slot order differs from id order."""
    rng = np.random.default_rng(seed)
    kwargs = {"m": 6, "ef_construction": 30, "seed": seed} if cls is ApproxIndex else {}
    index = cls(dim, metric, **kwargs)
    ids = rng.permutation(10 * n)[:n].astype(np.uint64)
    index.add_batch(ids, rng.standard_normal((n, dim)).astype(np.float32))
    for id_ in ids[::9].tolist():
        index.remove(id_)
    if cls is ApproxIndex:
        for id_ in ids[1::13].tolist():
            index.upsert(id_, rng.standard_normal(dim).astype(np.float32))
        index.ef_search = 23
    return index


def queries(dim, seed=5):
    return list(np.random.default_rng(seed).standard_normal((6, dim)).astype(np.float32))


def assert_same_index(got, want):
    """Same type, bytes, ids in slot order and search answers, bit for bit."""
    assert type(got) is type(want)
    assert got.to_bytes() == want.to_bytes()
    assert np.array_equal(got.ids(), want.ids())
    assert (got.dimension, got.metric, len(got)) == (want.dimension, want.metric, len(want))
    for query in queries(want.dimension):
        assert got.search(query, 10) == want.search(query, 10)


CLASSES = [FlatIndex, ApproxIndex]


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("metric", METRICS)
def test_to_bytes_is_the_saved_file_and_from_bytes_restores_it(tmp_path, cls, metric):
    index = filled(cls, metric)
    index.save(tmp_path / "index")
    data = index.to_bytes()
    assert type(data) is bytes and data == (tmp_path / "index").read_bytes()
    assert_same_index(cls.from_bytes(data), index)
    assert_same_index(cls.load(tmp_path / "index"), index)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trips_every_protocol(cls, protocol):
    index = filled(cls, Metric.COSINE)
    assert_same_index(pickle.loads(pickle.dumps(index, protocol=protocol)), index)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies_are_equal_and_independent(cls, make_copy):
    index = filled(cls)
    twin = make_copy(index)
    assert twin is not index
    assert_same_index(twin, index)
    twin.add(2**64 - 1, [1.0] * index.dimension)
    assert 2**64 - 1 in twin and 2**64 - 1 not in index


@pytest.mark.parametrize("cls", CLASSES)
def test_protocol_5_hands_the_bytes_out_of_band(cls):
    index = filled(cls)
    buffers = []
    stream = pickle.dumps(index, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 1
    view = buffers[0].raw()
    # The buffer is the bytes object to_bytes makes, not a copy of it; the
    # stream carries only the call that rebuilds the index.
    assert type(view.obj) is bytes and view.obj == index.to_bytes()
    assert len(stream) < 200
    assert_same_index(pickle.loads(stream, buffers=buffers), index)
    # The receiving side may hand back any buffer, a writable one included.
    assert_same_index(pickle.loads(stream, buffers=[bytearray(view)]), index)


def test_reduce_names_from_bytes_and_passes_bytes_in_band():
    index = filled(FlatIndex)
    load, (payload,) = index.__reduce__()
    assert load == FlatIndex.from_bytes and payload == index.to_bytes()
    load, (payload,) = index.__reduce_ex__(4)
    assert type(payload) is bytes
    load, (payload,) = index.__reduce_ex__(5)
    assert type(payload) is pickle.PickleBuffer and bytes(payload) == index.to_bytes()


def test_approx_pickle_keeps_ef_search_and_the_level_generator():
    index = filled(ApproxIndex)
    twin = pickle.loads(pickle.dumps(index))
    assert twin.ef_search == 23
    for key in ("capacity", "m", "ef_construction", "seed", "tombstones"):
        assert getattr(twin, key) == getattr(index, key)
    # The generator continues where it stood: the same new vectors give the
    # same graph, and so does a compaction, which re-seeds it.
    rows = np.random.default_rng(8).standard_normal((50, 6)).astype(np.float32)
    for target in (index, twin):
        target.add_batch(np.arange(50, dtype=np.uint64) + 10**6, rows)
    assert twin.to_bytes() == index.to_bytes()
    index.compact()
    twin = pickle.loads(pickle.dumps(index))
    for target in (index, twin):
        target.add(7 * 10**6, rows[0])
    assert twin.to_bytes() == index.to_bytes()


@pytest.mark.parametrize("protocol", [2, 5])
@pytest.mark.parametrize("prune", ["nearest", "diverse"])
def test_approx_copies_keep_the_prune_rule(protocol, prune):
    # No file records the rule, so a copy that lost it would grow another graph.
    rng = np.random.default_rng(3)
    rows = rng.standard_normal((500, 4)).astype(np.float32)
    ids = np.arange(500, dtype=np.uint64)
    makers = [lambda i: pickle.loads(pickle.dumps(i, protocol=protocol)), copy.deepcopy]
    for make_copy in makers:
        index = ApproxIndex(4, m=2, ef_construction=8, seed=5, prune=prune)
        index.add_batch(ids[:300], rows[:300])
        twin = make_copy(index)
        assert twin.prune == prune
        for target in (index, twin):
            target.add_batch(ids[300:], rows[300:])
        assert twin.to_bytes() == index.to_bytes()


@pytest.mark.parametrize("metric", METRICS)
def test_flat_files_are_disk_index_files(tmp_path, metric):
    index = filled(FlatIndex, metric)
    builder = DiskIndexBuilder(index.dimension, metric)
    for id_ in index.ids().tolist():  # slot order, as the file holds them
        builder.add(id_, index.get(id_))
    builder.save(tmp_path / "built")
    index.save(tmp_path / "flat")
    assert (tmp_path / "flat").read_bytes() == (tmp_path / "built").read_bytes()
    disk = DiskIndex.open(tmp_path / "flat")
    back = FlatIndex.load(tmp_path / "built")
    for query in queries(index.dimension):
        assert disk.search(query, 20) == index.search(query, 20) == back.search(query, 20)


def test_empty_indexes_round_trip():
    for index in (FlatIndex(3, Metric.DOT), ApproxIndex(3, Metric.DOT)):
        back = type(index).from_bytes(index.to_bytes())
        assert len(back) == 0 and back.metric is Metric.DOT and back.search([1, 2, 3], 4) == []
    assert len(FlatIndex(3).to_bytes()) == 32


@pytest.mark.parametrize(
    "wrap",
    [bytearray, memoryview, lambda b: np.frombuffer(b, dtype=np.uint8), pickle.PickleBuffer,
     lambda b: memoryview(b"x" + b)[1:]],
    ids=["bytearray", "memoryview", "numpy", "picklebuffer", "odd_offset"],
)
@pytest.mark.parametrize("cls", CLASSES)
def test_from_bytes_takes_any_bytes_like_object(cls, wrap):
    index = filled(cls, Metric.COSINE)
    assert_same_index(cls.from_bytes(wrap(index.to_bytes())), index)


@pytest.mark.parametrize("cls", CLASSES)
def test_from_bytes_refuses_what_is_not_bytes_like(cls):
    with pytest.raises(TypeError) as caught:
        cls.from_bytes("LRDB")
    assert str(caught.value) == "a bytes-like object is required, not 'str'"
    assert caught.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(BufferError):
        cls.from_bytes(memoryview(cls(2).to_bytes())[::2])


def test_a_flat_file_of_dimension_zero_is_corrupt_to_the_flat_readers():
    path = CORPUS / "disk" / "empty_dim0"
    assert len(DiskIndex.open(path)) == 0
    for read in (lambda: FlatIndex.from_bytes(path.read_bytes()), lambda: FlatIndex.load(path)):
        with pytest.raises(ValueError, match="^corrupt file: zero dimension$"):
            read()


def failure(call):
    """The exception's type and text, or None when the call succeeds."""
    try:
        call()
    except Exception as error:  # noqa: BLE001 - compared, whatever it is
        return type(error), str(error)
    return None


def outcome(load):
    """What a load did: its failure, or the loaded index's bytes."""
    return failure(load) or ("ok", load().to_bytes())


def damaged(data):
    """Every truncation of data, then each byte of it with its bits flipped."""
    for size in range(len(data)):
        yield data[:size]
    for i in range(len(data)):
        yield data[:i] + bytes([data[i] ^ 0xFF]) + data[i + 1:]


def small_file(cls, metric):
    index = cls(2, metric)
    index.add_batch([7, 3, 9], [[1, 2], [-3, 0.5], [0, 4]])
    return index.to_bytes()


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("metric", METRICS)
def test_damaged_bytes_fail_as_the_same_file_does(tmp_path, cls, metric):
    path = tmp_path / "file"
    refused = 0
    for data in damaged(small_file(cls, metric)):
        path.write_bytes(data)
        got = outcome(lambda: cls.from_bytes(data))
        assert got == outcome(lambda: cls.load(path)), data
        refused += got[0] is ValueError and got[1].startswith("corrupt file: ")
    assert refused > len(small_file(cls, metric))


def corpus(kind):
    return sorted((CORPUS / kind).iterdir())


@pytest.mark.parametrize("path", corpus("disk"), ids=lambda p: p.name)
def test_disk_corpus_reads_alike_from_bytes_and_from_files(path):
    data = path.read_bytes()
    assert outcome(lambda: FlatIndex.from_bytes(data)) == outcome(lambda: FlatIndex.load(path))
    refused = failure(lambda: DiskIndex.open(path))
    if refused is not None:
        assert failure(lambda: FlatIndex.from_bytes(data)) == refused


@pytest.mark.parametrize("path", corpus("graph") + corpus("record"), ids=lambda p: p.name)
def test_graph_corpus_reads_alike_from_bytes_and_from_files(path):
    data = path.read_bytes()
    assert outcome(lambda: ApproxIndex.from_bytes(data)) == outcome(lambda: ApproxIndex.load(path))


@pytest.mark.parametrize("cls", CLASSES)
def test_to_bytes_while_the_index_grows_is_always_a_whole_file(cls):
    index = cls(4)
    stop = threading.Event()

    def grow():
        next_id = 0
        while not stop.is_set() and next_id < 5000:
            index.add_batch(range(next_id, next_id + 10), np.ones((10, 4), dtype=np.float32))
            next_id += 10

    grower = threading.Thread(target=grow)
    grower.start()
    try:
        sizes = []
        for _ in range(100):
            back = cls.from_bytes(index.to_bytes())
            assert np.array_equal(back.ids(), np.arange(len(back), dtype=np.uint64))
            sizes.append(len(back))
    finally:
        stop.set()
        grower.join()
    assert sizes == sorted(sizes)


def test_flat_files_take_any_path_and_report_file_errors(tmp_path):
    index = filled(FlatIndex)
    index.save(str(tmp_path / "str"))
    index.save(tmp_path / "pathlib")
    assert (tmp_path / "str").read_bytes() == (tmp_path / "pathlib").read_bytes()
    assert_same_index(FlatIndex.load(str(tmp_path / "str")), index)
    with pytest.raises(FileNotFoundError, match="^open: "):
        FlatIndex.load(tmp_path / "absent")
    with pytest.raises(TypeError) as caught:
        FlatIndex.load(b"index")
    assert caught.value.__notes__ == ["while processing 'path'"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pathlib", "str"]


def words(text):
    return " ".join(text.split())


@pytest.mark.parametrize("cls", CLASSES + [DiskIndex])
def test_documentation_warns_about_untrusted_pickles_and_iteration(cls):
    pickling = cls.__reduce_ex__ if cls in CLASSES else cls.__reduce__
    assert "no safer than `pickle` itself" in words(pickling.__doc__)
    assert "(`for id in index`) is deliberately not offered" in words(cls.ids.__doc__)
