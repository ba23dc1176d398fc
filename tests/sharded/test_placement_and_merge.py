"""Where ids go, the shard seeds, and the merge order; no Ray actors."""

import math

import numpy as np
import pytest

pytest.importorskip("ray", reason="zudarav_ray needs Ray: pip install '.[ray]'")

from zudarav_ray import PLACEMENT, mix64, shard_of, shard_seed  # noqa: E402
from zudarav_ray.merge import merge_lists, merge_rows  # noqa: E402

MASK = 2**64 - 1


def splitmix64_next(state):
    """Reference SplitMix64 step on Python integers: (new state, output)."""
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def test_shard_seeds_are_the_published_splitmix64_stream():
    # The generator started at 0 begins with these outputs in every
    # published SplitMix64 implementation.
    assert [shard_seed(0, s) for s in range(4)] == [
        0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F, 0xF88BB8A8724C81EC,
    ]
    state, expected = 42, []
    for _ in range(8):
        state, out = splitmix64_next(state)
        expected.append(out)
    assert [shard_seed(42, s) for s in range(8)] == expected
    assert shard_seed(MASK, 0) == splitmix64_next(MASK)[1]


def test_placement_never_changes():
    assert PLACEMENT == "splitmix64-mod"
    ids = [0, 1, 2, 3, 7, 1000, 123_456_789, 2**32, 2**63, MASK]
    # mix64(x) is the output of a SplitMix64 step from x - gamma.
    reference = [splitmix64_next((x - 0x9E3779B97F4A7C15) & MASK)[1] for x in ids]
    assert mix64(np.array(ids, dtype=np.uint64)).tolist() == reference
    # Pinned: a change here moves ids of saved indexes to other shards.
    assert shard_of(np.array(ids, dtype=np.uint64), 8).tolist() == [0, 5, 2, 0, 4, 7, 0, 7, 2, 3]
    assert shard_of(np.array(ids, dtype=np.uint64), 3).tolist() == [r % 3 for r in reference]
    spread = np.bincount(shard_of(np.arange(80_000, dtype=np.uint64), 8), minlength=8)
    assert spread.min() > 9_500 and spread.max() < 10_500


INF, NAN = math.inf, math.nan


def test_merge_uses_the_library_order():
    # Two shards' rows (each in its own order), with ties, +inf, -inf and NaN.
    first = (np.array([[4, 9, 2, 6]], dtype=np.uint64), np.array([[0.5, 0.5, INF, NAN]], np.float32))
    second = (np.array([[7, 3, 1, 8]], dtype=np.uint64), np.array([[0.5, INF, -INF, NAN]], np.float32))
    ids, dist = merge_rows([first, second], 8)
    assert ids.tolist() == [[4, 7, 9, 2, 3, 1, 6, 8]]
    assert dist.dtype == np.float32 and dist.tolist()[0][:6] == [0.5, 0.5, 0.5, INF, INF, -INF]
    assert merge_rows([first, second], 3)[0].tolist() == [[4, 7, 9]]
    assert merge_lists([[(5, 1.0), (2, 3.0)], [], [(1, 1.0)]], 2) == [(1, 1.0), (5, 1.0)]
