"""Argument conversion: ids, sizes, vectors, id lists, batches, metric."""

import array
import ctypes

import numpy as np
import pytest

from zudarav import FlatIndex, Metric


@pytest.fixture
def index():
    return FlatIndex(4)


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def ctypes_array(ctype, values):
    """A ctypes array holding values (nested lists give more dimensions). Its
    buffer leaves strides NULL, which means C order."""
    if isinstance(values[0], list):
        rows = [ctypes_array(ctype, row) for row in values]
        return (type(rows[0]) * len(rows))(*rows)
    return (ctype * len(values))(*values)


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "given, stored",
    [(True, 1), (2**64 - 1, 2**64 - 1), (Indexable(9), 9), (np.uint64(2**63), 2**63), (np.int8(3), 3)],
)
def test_ids_accepted(index, given, stored):
    index.add(given, [0, 0, 0, 0])
    assert index.contains(stored)


@pytest.mark.parametrize(
    "given, error, message",
    [
        (-1, ValueError, "id out of range for an unsigned integer"),
        (2**64, ValueError, "id out of range for an unsigned integer"),
        (1.0, TypeError, None),
        ("1", TypeError, None),
        (None, TypeError, None),
    ],
)
def test_ids_refused_with_a_note(index, given, error, message):
    with pytest.raises(error) as caught:
        index.add(given, [0, 0, 0, 0])
    if message:
        assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'id'"]
    assert len(index) == 0


VECTORS_ACCEPTED = [
    ([1, 2, 3, 4], [1, 2, 3, 4]),
    ((1.5, Floaty(), Indexable(3), True), [1.5, 2.5, 3, 1]),
    (np.arange(8, dtype=np.float32)[::2], [0, 2, 4, 6]),  # strided view, logical order
    (np.array([0.1, 1e-50, 2.0, 3.0]), [np.float32(0.1), 0.0, 2, 3]),  # float64 narrowed
    (np.array([1, 2, 3, 4], dtype=">f4"), [1, 2, 3, 4]),  # foreign byte order: sequence path
    (array.array("f", [4, 3, 2, 1]), [4, 3, 2, 1]),
    (np.arange(4, dtype=np.int64), [0, 1, 2, 3]),  # integer buffer: sequence path
    (memoryview(np.ones(4, dtype=np.float32)), [1, 1, 1, 1]),
    (ctypes_array(ctypes.c_float, [1, 2, 3, 4]), [1, 2, 3, 4]),
    (ctypes_array(ctypes.c_double, [0.1, 2, 3, 4]), [np.float32(0.1), 2, 3, 4]),
]


@pytest.mark.parametrize("given, stored", VECTORS_ACCEPTED)
def test_vectors_accepted(index, given, stored):
    index.add(1, given)
    assert index.get(1) == [float(np.float32(v)) for v in stored]


VECTORS_REFUSED = [
    (np.zeros((2, 2), dtype=np.float32), ValueError, "expected a 1-D vector, got a 2-D buffer"),
    (np.zeros((1, 4)), ValueError, "expected a 1-D vector, got a 2-D buffer"),
    (ctypes_array(ctypes.c_float, [[1, 2], [3, 4]]), ValueError, "expected a 1-D vector, got a 2-D buffer"),
    (ctypes_array(ctypes.c_double, [[1, 2, 3, 4]]), ValueError, "expected a 1-D vector, got a 2-D buffer"),
    ("abcd", TypeError, "Can't extract `str` to `Vec`"),
    ({1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    (5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ([1, 2, "x", 4], TypeError, "must be real number, not str"),
    ([1, 2, 3], ValueError, "dimension mismatch: expected 4, got 3"),
    ([1, 2, 3, float("nan")], ValueError, "vector must contain only finite values"),
    (np.array([1, 2, 3, 1e39]), ValueError, "vector must contain only finite values"),  # narrows to inf
]


@pytest.mark.parametrize("given, error, message", VECTORS_REFUSED)
def test_vectors_refused(index, given, error, message):
    with pytest.raises(error) as caught:
        index.add(1, given)
    assert str(caught.value) == message
    assert len(index) == 0


def test_unaligned_float32_buffer_goes_through_the_sequence_path(index):
    raw = np.zeros(17, dtype=np.uint8)
    vector = raw[1:].view(np.float32)
    vector[:] = [1, 2, 3, 4]
    index.add(1, vector)
    assert index.get(1) == [1, 2, 3, 4]


ROWS = [[1, 2, 3, 4], [5, 6, 7, 8]]

IDS_ACCEPTED = [
    np.array([1, 2], dtype=np.uint64),
    np.array([1, 2], dtype=np.int64),
    np.array([1, 0, 2, 0], dtype=np.uint64)[::2],  # strided view
    [1, 2],
    (i for i in (1, 2)),
    range(1, 3),
    np.array([1, 2], dtype=np.int32),  # not a 64-bit buffer: iterated
    ctypes_array(ctypes.c_uint64, [1, 2]),
    ctypes_array(ctypes.c_int64, [1, 2]),
]


@pytest.mark.parametrize("ids", IDS_ACCEPTED)
def test_id_lists_accepted(index, ids):
    index.add_batch(ids, ROWS)
    assert index.get(2) == [5, 6, 7, 8]


@pytest.mark.parametrize(
    "ids, error, message",
    [
        (np.array([1, -3], dtype=np.int64), ValueError, "negative id: -3"),
        (np.array([[1, 2]], dtype=np.uint64), ValueError, "ids must be 1-D"),
        (ctypes_array(ctypes.c_int64, [1, -3]), ValueError, "negative id: -3"),
        (ctypes_array(ctypes.c_uint64, [[1, 2]]), ValueError, "ids must be 1-D"),
        ([1, -3], ValueError, "id out of range for an unsigned integer"),
        ([1, 2.0], TypeError, "'float' object cannot be interpreted as an integer"),
        (5, TypeError, "'int' object is not iterable"),
        ([1, 2, 3], ValueError, "ids length 3 does not match number of vectors 2"),
    ],
)
def test_id_lists_refused(index, ids, error, message):
    with pytest.raises(error) as caught:
        index.add_batch(ids, ROWS)
    assert str(caught.value) == message
    assert not hasattr(caught.value, "__notes__")
    assert len(index) == 0


BATCH_TYPE_ERROR = "vectors must be a 2-D float32 buffer (e.g. numpy array) or a sequence of float sequences"


@pytest.mark.parametrize(
    "vectors, error, message",
    [
        (np.zeros((2, 5), dtype=np.float32), ValueError, "dimension mismatch: expected vectors of dimension 4, got 5"),
        (np.zeros(8, dtype=np.float32), ValueError, "expected a 2-D array of shape (n, 4), got a 1-D buffer"),
        (np.zeros((2, 2, 2)), ValueError, "expected a 2-D array of shape (n, 4), got a 3-D buffer"),
        (ctypes_array(ctypes.c_float, list(range(8))), ValueError, "expected a 2-D array of shape (n, 4), got a 1-D buffer"),
        (ctypes_array(ctypes.c_double, [[[0, 0]] * 4] * 2), ValueError, "expected a 2-D array of shape (n, 4), got a 3-D buffer"),
        ([[1, 2, 3, 4], [1, 2, 3]], ValueError, "dimension mismatch: expected vectors of dimension 4, got 3"),
        ([[1, 2, 3, 4], "abcd"], TypeError, BATCH_TYPE_ERROR),
        ("abcd", TypeError, BATCH_TYPE_ERROR),
        ([[1, 2, 3, "x"], [1, 2, 3, 4]], TypeError, BATCH_TYPE_ERROR),
        ([[1, 2, 3, 4], 7], TypeError, BATCH_TYPE_ERROR),
        (7, TypeError, BATCH_TYPE_ERROR),
        ([[1, 2, 3, 4], [1, 2, 3, float("inf")]], ValueError, "vector batch must contain only finite values"),
    ],
)
def test_batches_refused(index, vectors, error, message):
    with pytest.raises(error) as caught:
        index.add_batch([1, 2], vectors)
    assert str(caught.value) == message
    assert len(index) == 0


class ExplodingRow:
    """A row whose conversion raises something other than an ordinary error."""

    def __init__(self, exception):
        self.exception = exception

    def __len__(self):
        return 4

    def __getitem__(self, i):
        raise self.exception


@pytest.mark.parametrize("exception", [KeyboardInterrupt, MemoryError])
def test_batch_sequence_path_lets_interrupts_and_memory_errors_through(index, exception):
    with pytest.raises(exception):
        index.add_batch([1, 2], [[1, 2, 3, 4], ExplodingRow(exception)])


def test_an_ordinary_error_inside_a_row_is_the_cause_of_the_type_error(index):
    failure = LookupError("row 2 is gone")
    for call in (
        lambda: index.add_batch([1, 2], [[1, 2, 3, 4], ExplodingRow(failure)]),
        lambda: index.search_batch([[1, 2, 3, 4], ExplodingRow(failure)], 1),
    ):
        with pytest.raises(TypeError, match="^vectors must be a 2-D float32 buffer") as caught:
            call()
        assert caught.value.__cause__ is failure
    assert len(index) == 0


@pytest.mark.parametrize(
    "vectors",
    [
        np.array(ROWS, dtype=np.float32),
        np.array(ROWS, dtype=np.float64),
        np.asfortranarray(np.array(ROWS, dtype=np.float32)),
        np.array(ROWS, dtype=np.float32).T.copy().T,
        ROWS,
        tuple(tuple(r) for r in ROWS),
        [np.array(r, dtype=np.float32) for r in ROWS],
        ctypes_array(ctypes.c_float, ROWS),
        ctypes_array(ctypes.c_double, ROWS),
    ],
)
def test_batches_accepted(index, vectors):
    index.add_batch([1, 2], vectors)
    assert index.get(1) == [1, 2, 3, 4] and index.get(2) == [5, 6, 7, 8]


@pytest.mark.parametrize("empty", [[], np.zeros((0, 4), dtype=np.float32)])
def test_empty_batches(index, empty):
    index.add_batch([], empty)
    assert len(index) == 0


@pytest.mark.parametrize(
    "metric, error, message",
    [
        (None, TypeError, "'None' is not an instance of 'Metric'"),
        (0, TypeError, "'int' object is not an instance of 'Metric'"),
        ("L2", TypeError, "'str' object is not an instance of 'Metric'"),
    ],
)
def test_metric_argument(metric, error, message):
    with pytest.raises(error) as caught:
        FlatIndex(4, metric=metric)
    assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'metric'"]
    assert FlatIndex(4).metric is Metric.L2


@pytest.mark.parametrize(
    "dim, error, message",
    [
        (-1, ValueError, "size out of range for an unsigned integer"),
        (0, ValueError, "dimension must be > 0"),
        (2**62, ValueError, "invalid parameter: dim * size_of::<f32>() overflows usize"),
        (None, TypeError, None),
    ],
)
def test_dimension_argument(dim, error, message):
    with pytest.raises(error) as caught:
        FlatIndex(dim)
    if message:
        assert str(caught.value) == message
    # Conversion failures carry the note; engine refusals do not.
    expected_notes = ["while processing 'dim'"] if dim in (-1, None) else None
    assert getattr(caught.value, "__notes__", None) == expected_notes


def test_buffers_claiming_more_than_memory_raise_memory_error(index):
    # Zero strides let a tiny array claim terabytes of items.
    huge_vector = np.lib.stride_tricks.as_strided(np.zeros(1, dtype=np.float32), shape=(2**40,), strides=(0,))
    huge_batch = np.lib.stride_tricks.as_strided(np.zeros(1, dtype=np.float32), shape=(2**38, 4), strides=(0, 0))
    huge_ids = np.lib.stride_tricks.as_strided(np.zeros(1, dtype=np.uint64), shape=(2**40,), strides=(0,))
    with pytest.raises(MemoryError):
        index.add(1, huge_vector)
    with pytest.raises(MemoryError):
        index.add_batch([1], huge_batch)
    with pytest.raises(MemoryError):
        index.add_batch(huge_ids, [[1, 2, 3, 4]])
    assert len(index) == 0


class ClaimsToBeHuge:
    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        if i >= 4:
            raise IndexError
        return float(i)


def test_sequence_length_only_sizes_the_first_allocation(index):
    index.add(1, ClaimsToBeHuge())
    assert index.get(1) == [0, 1, 2, 3]
