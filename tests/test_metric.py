"""Metric: singleton members that compare, hash and pickle like enum members."""

import copy
import pickle

import pytest

from zudarav import FlatIndex, Metric

MEMBERS = [(Metric.L2, 0, "Metric.L2"), (Metric.COSINE, 1, "Metric.COSINE"), (Metric.DOT, 2, "Metric.DOT")]


@pytest.mark.parametrize("member, code, text", MEMBERS)
def test_member_protocols(member, code, text):
    assert int(member) == code
    assert hash(member) == code
    assert repr(member) == text and str(member) == text
    assert member == code and not (member != code)
    assert member == member and isinstance(member, Metric)


@pytest.mark.parametrize("member", [m for m, _, _ in MEMBERS])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_returns_the_same_object(member, protocol):
    assert pickle.loads(pickle.dumps(member, protocol)) is member


def test_copies_are_the_member_itself():
    assert copy.copy(Metric.DOT) is Metric.DOT
    assert copy.deepcopy(Metric.COSINE) is Metric.COSINE
    assert Metric.L2.__reduce__() == (getattr, (Metric, "L2"))


class IndexLike:
    def __index__(self):
        return 2


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Metric.COSINE, True, True),
        (Metric.L2, False, True),
        (Metric.DOT, IndexLike(), True),
        (Metric.L2, 0.0, False),  # a float has no __index__
        (Metric.L2, "L2", False),
        (Metric.L2, Metric.DOT, False),
        (Metric.L2, 2**70, False),  # beyond 64 bits: not comparable, so unequal
        (Metric.DOT, None, False),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_no_ordering():
    with pytest.raises(TypeError):
        Metric.L2 < Metric.COSINE  # noqa: B015
    with pytest.raises(TypeError):
        Metric.L2 >= 0  # noqa: B015


def test_members_work_as_dict_keys_with_their_codes():
    table = {Metric.L2: 1, Metric.DOT: 3}
    assert table[0] == 1 and table[Metric.DOT] == 3


def test_indexes_hand_back_the_singletons():
    assert FlatIndex(4).metric is Metric.L2
    assert FlatIndex(4, metric=Metric.DOT).metric is Metric.DOT


def test_class_is_read_only():
    with pytest.raises(TypeError):
        Metric.L2 = Metric.DOT
