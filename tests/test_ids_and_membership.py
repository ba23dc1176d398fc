"""`id in index` and index.ids() on every class."""

import numpy as np
import pytest

from zudarav import ApproxIndex, DiskIndex, DiskIndexBuilder, FlatIndex

ROWS = {12: [1.0, 0.0], 2**64 - 1: [0.0, 1.0], 5: [1.0, 1.0], 40: [2.0, 0.0]}


def flat(tmp_path):
    index = FlatIndex(2)
    index.add_batch(list(ROWS), list(ROWS.values()))
    index.remove(12)  # the last slot moves into the hole
    return index, [40, 2**64 - 1, 5]


def approx(tmp_path):
    index = ApproxIndex(2)
    index.add_batch(list(ROWS), list(ROWS.values()))
    index.remove(12)  # tombstoned: its slot stays, its id is gone
    return index, [2**64 - 1, 5, 40]


def disk(tmp_path):
    builder = DiskIndexBuilder(2)
    builder.add_batch(list(ROWS), list(ROWS.values()))
    builder.save(tmp_path / "index")
    return DiskIndex.open(tmp_path / "index"), list(ROWS)


def builder(tmp_path):
    made = DiskIndexBuilder(2)
    made.add_batch(list(ROWS), list(ROWS.values()))
    return made, list(ROWS)


INDEXES = [flat, approx, disk, builder]
SEARCHABLE = [flat, approx, disk]


@pytest.mark.parametrize("make", INDEXES)
def test_ids_are_the_live_ids_in_slot_order(tmp_path, make):
    index, expected = make(tmp_path)
    ids = index.ids()
    assert type(ids) is np.ndarray and ids.dtype == np.uint64 and ids.ndim == 1
    assert ids.tolist() == expected
    ids[0] = 99  # a copy: the index is untouched
    assert index.ids().tolist() == expected


def empty_disk(tmp_path):
    DiskIndexBuilder(3).save(tmp_path / "empty")
    return DiskIndex.open(tmp_path / "empty")


@pytest.mark.parametrize(
    "empty",
    [lambda _: FlatIndex(3), lambda _: ApproxIndex(3), lambda _: DiskIndexBuilder(3), empty_disk],
    ids=["flat", "approx", "builder", "disk"],
)
def test_an_empty_index_lists_no_ids(tmp_path, empty):
    ids = empty(tmp_path).ids()
    assert ids.dtype == np.uint64 and ids.shape == (0,)


@pytest.mark.parametrize("make", SEARCHABLE)
def test_in_is_contains(tmp_path, make):
    index, live = make(tmp_path)
    absent = [id_ for id_ in ROWS if id_ not in live] + [0, 6, True]
    assert all(id_ in index for id_ in live + [np.uint64(5)])
    assert not any(id_ in index for id_ in absent)
    for id_ in live + absent:
        assert (id_ in index) is index.contains(id_)


@pytest.mark.parametrize("make", SEARCHABLE)
@pytest.mark.parametrize(
    "value, error, message",
    [
        (-1, ValueError, "id out of range for an unsigned integer"),
        (2**64, ValueError, "id out of range for an unsigned integer"),
        (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
        ("5", TypeError, "'str' object cannot be interpreted as an integer"),
    ],
)
def test_in_raises_what_contains_raises(tmp_path, make, value, error, message):
    index, _ = make(tmp_path)
    for check in (lambda: value in index, lambda: index.contains(value)):
        with pytest.raises(error) as caught:
            check()
        assert str(caught.value) == message
        assert caught.value.__notes__ == ["while processing 'id'"]


def test_the_builder_has_no_membership_test():
    with pytest.raises(TypeError):
        5 in DiskIndexBuilder(2)  # noqa: B015
