"""Merging the shards' answers into one, in the library's result order.

Each shard returns its own k best; the k best overall are among them. They
are ordered as every index orders its results: by distance (finite values
and +inf ascending, then -inf, then NaN), ties by ascending id. Distances
are compared as the float32 values the shards computed, so with exact shards
the merged rows are those one index holding every vector returns.
"""

import numpy as np


def merge_rows(parts, k):
    """The k best of each row over every shard's answer.

    `parts` is a list of (ids, distances) pairs of shape (n, k_s), one per
    shard; the result is (ids uint64 (n, m), distances float32 (n, m)) with
    m = min(k, sum of k_s).
    """
    ids = np.concatenate([p[0] for p in parts], axis=1)
    dist = np.concatenate([p[1] for p in parts], axis=1)
    nan = np.isnan(dist)
    # 0: finite and +inf, 1: -inf, 2: NaN; NaN compares as 0 within its class.
    rank = np.where(nan, 2, np.where(np.isneginf(dist), 1, 0))
    key = np.where(nan, np.float32(0), dist)
    order = np.lexsort((ids, key, rank), axis=1)[:, :k]
    return np.take_along_axis(ids, order, axis=1), np.take_along_axis(dist, order, axis=1)


def merge_lists(lists, k):
    """The k best of several `search` answers ([(id, distance), ...] each)."""
    parts = [
        (
            np.fromiter((hit[0] for hit in hits), dtype=np.uint64, count=len(hits)).reshape(1, -1),
            np.fromiter((hit[1] for hit in hits), dtype=np.float32, count=len(hits)).reshape(1, -1),
        )
        for hits in lists
    ]
    ids, dist = merge_rows(parts, k)
    return [(int(i), float(d)) for i, d in zip(ids[0], dist[0])]
