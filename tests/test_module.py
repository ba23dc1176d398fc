"""The module frame: exports, class behaviour, argument binding, error mapping."""

import gc
import inspect
import pathlib
import sys
import threading
import time
import tomllib

import numpy as np
import pytest

import zudarav

ALL_NAMES = ["Metric", "FlatIndex", "ApproxIndex", "DiskIndex", "DiskIndexBuilder", "__version__"]


def test_version_and_exports():
    # The module reports the version the package is built as.
    project = tomllib.loads((pathlib.Path(__file__).parents[1] / "pyproject.toml").read_text())
    assert zudarav.__version__ == project["project"]["version"]
    # __all__ keeps its fixed order; it lists exactly the classes that exist.
    assert zudarav.__all__ == [n for n in ALL_NAMES if hasattr(zudarav, n)]
    assert zudarav.__doc__ == ""


@pytest.mark.parametrize("name", [n for n in ALL_NAMES[:-1] if hasattr(zudarav, n)])
def test_classes_are_final_and_report_the_module(name):
    cls = getattr(zudarav, name)
    assert cls.__module__ == "zudarav"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_classes_without_constructor_cannot_be_called():
    with pytest.raises(TypeError):
        zudarav.Metric()


def test_wrappers_take_part_in_garbage_collection():
    index = zudarav.FlatIndex(2)
    assert gc.is_tracked(index)
    del index
    gc.collect()


SIGNATURES = [
    (zudarav.FlatIndex, "(dim, metric=Ellipsis, *, quantize=None)"),
    (zudarav.FlatIndex.add, "(self, /, id, vector)"),
    (zudarav.FlatIndex.add_batch, "(self, /, ids, vectors, *, progress=None)"),
    (zudarav.FlatIndex.search, "(self, /, query, k, *, filter=None, exclude=None)"),
    (zudarav.FlatIndex.search_batch, "(self, /, queries, k, *, threads=None, filter=None, filters=None, exclude=None)"),
    (zudarav.FlatIndex.get, "(self, /, id)"),
    (zudarav.FlatIndex.get_vector, "(self, /, id)"),
    (zudarav.FlatIndex.remove, "(self, /, id)"),
    (zudarav.FlatIndex.contains, "(self, /, id)"),
    (zudarav.FlatIndex.size, "(self, /)"),
    (zudarav.Metric.__reduce__, "(self, /)"),
    (zudarav.FlatIndex.ids, "(self, /)"),
    (zudarav.FlatIndex.save, "(self, /, path)"),
    (zudarav.FlatIndex.load, "(path, *, quantize=None)"),
    (zudarav.FlatIndex.to_bytes, "(self, /)"),
    (zudarav.FlatIndex.from_bytes, "(data, *, quantize=None)"),
    (zudarav.FlatIndex.__reduce_ex__, "(self, protocol, /)"),
    (zudarav.FlatIndex.__reduce__, "(self, /)"),
    (zudarav.ApproxIndex.ids, "(self, /)"),
    (zudarav.ApproxIndex.to_bytes, "(self, /)"),
    (zudarav.ApproxIndex.__reduce_ex__, "(self, protocol, /)"),
    (zudarav.DiskIndex.ids, "(self, /)"),
    (zudarav.DiskIndex.close, "(self, /)"),
    (zudarav.DiskIndex.__enter__, "(self, /)"),
    (zudarav.DiskIndex.__exit__, "(self, /, exc_type, exc_value, traceback)"),
    (zudarav.DiskIndex.__reduce__, "(self, /)"),
    (zudarav.DiskIndexBuilder.add_batch, "(self, /, ids, vectors)"),
    (zudarav.DiskIndexBuilder.ids, "(self, /)"),
]


@pytest.mark.parametrize("callable_, text", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", v))
def test_text_signatures(callable_, text):
    assert str(inspect.signature(callable_)) == text


BINDING_ERRORS = [
    (lambda i: i.add(1), "FlatIndex.add() missing 1 required positional argument: 'vector'"),
    (lambda i: i.add(), "FlatIndex.add() missing 2 required positional arguments: 'id' and 'vector'"),
    (lambda i: i.add(1, [0, 0], 3), "FlatIndex.add() takes 2 positional arguments but 3 were given"),
    (lambda i: i.add(1, [0, 0], ids=2), "FlatIndex.add() got an unexpected keyword argument 'ids'"),
    (lambda i: i.add(1, [0, 0], id=2), "FlatIndex.add() got multiple values for argument 'id'"),
    (lambda i: i.get(), "FlatIndex.get() missing 1 required positional argument: 'id'"),
    (lambda i: zudarav.FlatIndex(), "FlatIndex.__new__() missing 1 required positional argument: 'dim'"),
    (lambda i: zudarav.FlatIndex(2, zudarav.Metric.L2, 3),
     "FlatIndex.__new__() takes from 1 to 2 positional arguments but 3 were given"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors_name_the_callable(call, message):
    with pytest.raises(TypeError) as caught:
        call(zudarav.FlatIndex(2))
    assert str(caught.value) == message


def test_keyword_arguments_bind():
    index = zudarav.FlatIndex(dim=2, metric=zudarav.Metric.DOT)
    index.add(vector=[1, 2], id=7)
    assert index.search(k=1, query=[1, 1]) == [(7, -3.0)]


def test_bound_conversions_gain_a_note_and_body_conversions_do_not():
    index = zudarav.FlatIndex(2)
    with pytest.raises(TypeError) as caught:
        index.add(1.0, [1, 2])
    assert caught.value.__notes__ == ["while processing 'id'"]
    with pytest.raises(ValueError) as caught:
        index.search("abc", -1)  # k is converted first
    assert str(caught.value) == "size out of range for an unsigned integer"
    assert caught.value.__notes__ == ["while processing 'k'"]
    with pytest.raises(TypeError) as caught:
        index.add(1, "ab")
    assert not hasattr(caught.value, "__notes__")


def test_error_mapping():
    index = zudarav.FlatIndex(2)
    with pytest.raises(KeyError) as caught:
        index.get(5)
    assert caught.value.args == ("vector not found: 5",)
    with pytest.raises(ValueError, match="^k must be > 0$"):
        index.search([0, 0], 0)


def test_length_and_membership_but_no_iteration():
    index = zudarav.FlatIndex(2)
    assert not index
    index.add(5, [1, 2])
    assert index and len(index) == 1
    assert 5 in index and 6 not in index
    with pytest.raises(TypeError):
        iter(index)


@pytest.mark.parametrize(
    "call",
    [lambda index, rows: index.search(rows[0], 10), lambda index, rows: index.search_batch(rows[:64], 10, threads=1)],
    ids=["search", "search_batch"],
)
def test_engine_calls_release_the_interpreter_lock(call):
    rows = np.random.default_rng(0).random((100_000, 64), dtype=np.float32)
    index = zudarav.FlatIndex(64)
    index.add_batch(np.arange(len(rows), dtype=np.uint64), rows)
    ticks = 0
    stop = threading.Event()

    def spin():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0)  # hands the interpreter lock back at once

    # With a huge switch interval the main thread never yields on its own, so
    # the spinner can only tick while a call has released the lock.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    spinner = threading.Thread(target=spin)
    try:
        spinner.start()
        progress = []
        for _ in range(50):
            before = ticks
            call(index, rows)
            progress.append(ticks - before)
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        spinner.join()
    # Any tick at all during a call proves the lock was released.
    assert sum(progress) > 0
