"""Which shard an id lives on, and the graph seed of each shard.

Both are fixed functions of their inputs, written out here so that they can
never change between runs, machines or releases: a saved index keeps its ids
where they were put, and the same inputs always build the same shards.

Placement ("splitmix64-mod"): the shard of `id` is `mix64(id) % shards`,
where `mix64` is the SplitMix64 finaliser on unsigned 64-bit integers:

    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB
    z =  z ^ (z >> 31)

with every product taken modulo 2**64. It spreads consecutive or patterned
ids evenly over the shards.

Shard seeds: shard `s` of an index built with `seed` gets
`mix64(seed + (s + 1) * 0x9E3779B97F4A7C15)` (modulo 2**64), the (s+1)-th
output of a SplitMix64 generator started at `seed`.
"""

from typing import Any

import numpy as np
import numpy.typing as npt

PLACEMENT = "splitmix64-mod"

_GAMMA = 0x9E3779B97F4A7C15
_MASK = (1 << 64) - 1


def mix64(values: Any) -> npt.NDArray[np.uint64]:
    """The SplitMix64 finaliser of each value of a uint64 array (wrapping)."""
    z = np.array(values, dtype=np.uint64, copy=True, ndmin=1)
    z ^= z >> np.uint64(30)
    z *= np.uint64(0xBF58476D1CE4E5B9)
    z ^= z >> np.uint64(27)
    z *= np.uint64(0x94D049BB133111EB)
    z ^= z >> np.uint64(31)
    return z


def shard_of(ids: Any, shards: int) -> npt.NDArray[np.int64]:
    """The shard number (int64 array) of each id of a uint64 array."""
    return (mix64(ids) % np.uint64(shards)).astype(np.int64)


def shard_seed(seed: int, shard: int) -> int:
    """The graph seed of shard `shard` of an index built with `seed`."""
    return int(mix64([(seed + (shard + 1) * _GAMMA) & _MASK])[0])
