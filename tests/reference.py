"""Exact answers the module tests compare the indexes with."""

import numpy as np

from zudarav import Metric


def brute_force(rows, ids, query, k, metric=Metric.L2):
    """The k nearest of rows (ids[i] naming rows[i]) under L2 or DOT, ties by
    id. Exact for small-integer data, where float32 sums are exact in any order."""
    if not ids:
        return []
    rows = np.asarray(rows, dtype=np.float64)
    query = np.asarray(query, dtype=np.float64)
    if metric is Metric.L2:
        distances = ((rows - query) ** 2).sum(axis=1)
    else:
        distances = -(rows @ query)
    order = sorted(range(len(ids)), key=lambda i: (distances[i], ids[i]))[:k]
    return [(ids[i], float(distances[i])) for i in order]
