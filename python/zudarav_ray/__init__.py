"""A vector index sharded over Ray actors.

`ShardedIndex` spreads an index over one Ray actor per shard, each holding a
`zudarav.ApproxIndex` or `zudarav.FlatIndex`, and answers as one index: ids
are placed by a fixed function (see `placement`), searches go to every shard
and are merged in the library's result order, and a saved index is a
directory of shard files and a manifest. Needs Ray (`pip install zudarav[ray]`).
"""

from .placement import PLACEMENT, mix64, shard_of, shard_seed
from .sharded_index import ShardDownError, ShardedIndex

__all__ = ["PLACEMENT", "ShardDownError", "ShardedIndex", "mix64", "shard_of", "shard_seed"]
