"""What every index class promises alike, written once as a table over the
classes: the order of search argument errors, all-or-nothing batches, and
failed saves that leave the destination as it was."""

import os

import numpy as np
import pytest

from zudarav import ApproxIndex, DiskIndex, DiskIndexBuilder, FlatIndex

STORED = [9] + list(range(100, 140))  # 9 is the stored id the cases repeat


def stored_rows(dim=2):
    return np.random.default_rng(1).normal(size=(len(STORED), dim)).astype(np.float32)


def searchable(kind, tmp_path, ids, rows, dim=2):
    """An index of the kind holding rows under ids; a DiskIndex is mapped
    from the file a builder of the same rows wrote."""
    if kind is DiskIndex:
        builder = DiskIndexBuilder(dim)
        builder.add_batch(ids, np.asarray(rows, dtype=np.float32).reshape(len(ids), dim))
        builder.save(tmp_path / "index")
        return DiskIndex.open(tmp_path / "index")
    index = kind(dim)
    index.add_batch(ids, np.asarray(rows, dtype=np.float32).reshape(len(ids), dim))
    return index


@pytest.mark.parametrize("kind", [FlatIndex, ApproxIndex, DiskIndex], ids=lambda k: k.__name__)
@pytest.mark.parametrize("ids", [[], [1]], ids=["empty", "one vector"])
def test_search_checks_the_query_then_k(kind, ids, tmp_path):
    index = searchable(kind, tmp_path, ids, [[1.0, 2.0]] * len(ids))
    cases = [
        ([float("nan")], "dimension mismatch: expected 2, got 1"),  # the length first
        ([1], "dimension mismatch: expected 2, got 1"),
        ([1, float("inf")], "query must contain only finite values"),
        ([1, float("-inf")], "query must contain only finite values"),
        ([1, 1], "k must be > 0"),
    ]
    for query, message in cases:
        with pytest.raises(ValueError) as caught:
            index.search(query, 0)
        assert str(caught.value) == message
    # Memory follows the results, never k.
    assert index.search([1, 1], 2**64 - 1) == [(i, 1.0) for i in ids]


@pytest.mark.parametrize("kind", [FlatIndex, ApproxIndex, DiskIndexBuilder], ids=lambda k: k.__name__)
@pytest.mark.parametrize(
    "ids, rows, message",
    [
        ([1, 2, 1], [[0, 0], [1, 1], [2, 2]], "duplicate id: 1"),
        ([3, 9], [[0, 0], [1, 1]], "duplicate id: 9"),
        ([1, 2], [[0, 0], [float("nan"), 1]], "vector batch must contain only finite values"),
        ([1, 2], [[0, 0], [1, 1], [2, 2]], "ids length 2 does not match number of vectors 3"),
    ],
    ids=["repeat within", "stored id", "non-finite", "lengths"],
)
def test_rejected_batches_store_nothing(kind, ids, rows, message):
    index = kind(2)
    index.add_batch(STORED, stored_rows())
    before = index.ids().tolist()
    answer = index.search([0, 0], 10) if hasattr(index, "search") else None
    with pytest.raises(ValueError) as caught:
        index.add_batch(ids, rows)
    assert str(caught.value) == message
    assert index.ids().tolist() == before == STORED and len(index) == len(STORED)
    if answer is not None:
        assert index.search([0, 0], 10) == answer


@pytest.mark.parametrize("kind", [FlatIndex, ApproxIndex, DiskIndexBuilder], ids=lambda k: k.__name__)
def test_failed_saves_leave_the_destination_unchanged(kind, tmp_path):
    saver = kind(2)
    saver.add_batch(STORED, stored_rows())
    (tmp_path / "kept").write_bytes(b"old")
    (tmp_path / "empty").mkdir()
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "inside").write_bytes(b"kept")
    with pytest.raises(FileNotFoundError, match="^create: "):
        saver.save(tmp_path / "absent" / "index")
    for directory in ("empty", "folder"):
        with pytest.raises(OSError, match="^rename: Is a directory") as caught:
            saver.save(tmp_path / directory)
        assert type(caught.value) is OSError
    assert sorted(os.listdir(tmp_path)) == ["empty", "folder", "kept"]
    assert os.listdir(tmp_path / "empty") == []
    assert os.listdir(tmp_path / "folder") == ["inside"]
    assert (tmp_path / "folder" / "inside").read_bytes() == b"kept"
    assert (tmp_path / "kept").read_bytes() == b"old"
