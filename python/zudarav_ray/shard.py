"""The shard: one Ray actor holding one index.

The driver (ShardedIndex) checks every argument before it calls a shard, and
serialises its writes, so a shard only carries calls out; searches may run
on several of the actor's threads at once (the index's own lock orders them
against writes). Errors are the index's own exceptions; Ray carries them to
the driver, which raises them again unchanged.
"""

import hashlib
import re
from typing import NamedTuple

import zudarav

from .placement import shard_of


class Kind(NamedTuple):
    """What a kind of shard holds, and the suffix of the files it saves."""

    index_class: type
    file_suffix: str


KINDS = {"approx": Kind(zudarav.ApproxIndex, "lrdb"), "flat": Kind(zudarav.FlatIndex, "zdi")}
_SUFFIXES = "|".join(re.escape(kind.file_suffix) for kind in KINDS.values())
# A name shard_file_name gives, of any shard and kind; group 1 is the generation.
SHARD_FILE = re.compile(rf"shard-\d{{4}}\.g(\d+)\.(?:{_SUFFIXES})")
_READ_CHUNK = 1 << 20
# The graph parameters a saved file carries (the prune rule is given to
# load). Its capacity is the larger of the index's and its slot count.
FILE_PARAMS = ("capacity", "m", "ef_construction", "seed")


def file_digest(path):
    """SHA-256 (hex) and size of a file, read in chunks."""
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while chunk := f.read(_READ_CHUNK):
            digest.update(chunk)
            size += len(chunk)
    return digest.hexdigest(), size


def shard_file_name(shard, generation, kind):
    """The file shard `shard` saves to in save number `generation`."""
    return f"shard-{shard:04d}.g{generation}.{KINDS[kind].file_suffix}"


class Shard:
    """Holds the index of shard `number`. Ray re-runs the constructor when it
    restarts the actor; the index is then gone, and every call says so."""

    def __init__(self, number):
        self._number = number
        self._index = None

    def create(self, kind, dim, metric, params):
        self._index = KINDS[kind].index_class(dim, metric, **params)

    def load(self, kind, path, prune, ef_search, shards):
        """Loads `path` and returns what its header says, the slot count of
        a graph, and the first id placement puts on another of `shards`
        shards (None when every id belongs here), for the driver to check
        against the manifest."""
        try:
            if kind == "approx":
                index = zudarav.ApproxIndex.load(path, prune=prune)
                index.ef_search = ef_search
            else:
                index = zudarav.FlatIndex.load(path)
        except ValueError as exc:
            raise ValueError(f"corrupt shard file {path}: {exc}") from None
        self._index = index
        ids = index.ids()
        astray = ids[shard_of(ids, shards) != self._number]
        found = {
            "dimension": index.dimension,
            "metric": index.metric,
            "astray": int(astray[0]) if len(astray) else None,
        }
        if kind == "approx":
            found.update({name: getattr(index, name) for name in FILE_PARAMS})
            found["slots"] = len(index) + index.tombstones
        return found

    def has_index(self):
        return self._index is not None

    def _held(self):
        if self._index is None:
            raise RuntimeError(
                f"shard {self._number} was restarted by Ray and holds no index;"
                " recover() reloads it from the last save"
            )
        return self._index

    def add(self, id, vector):
        self._held().add(id, vector)

    def add_batch(self, ids, vectors, options):
        self._held().add_batch(ids, vectors, **options)

    def first_present(self, ids):
        """The position of the first of `ids` this shard stores, or -1."""
        index = self._held()
        for position, id in enumerate(ids.tolist()):
            if id in index:
                return position
        return -1

    def remove(self, id):
        self._held().remove(id)

    def remove_all(self, ids):
        """Takes back an applied batch part."""
        index = self._held()
        for id in ids.tolist():
            if id in index:
                index.remove(id)

    def upsert(self, id, vector):
        index = self._held()
        if isinstance(index, zudarav.ApproxIndex):
            index.upsert(id, vector)
            return
        # An exact index has no upsert: put the old vector back if the new
        # one cannot be stored (the driver has checked it, so only memory).
        old = index.get(id) if id in index else None
        if old is not None:
            index.remove(id)
        try:
            index.add(id, vector)
        except BaseException:
            if old is not None:
                index.add(id, old)
            raise

    def contains(self, id):
        return self._held().contains(id)

    def get(self, id):
        return self._held().get(id)

    def ids(self):
        return self._held().ids()

    def size(self):
        return len(self._held())

    def tombstones(self):
        return self._held().tombstones

    def compact(self, options):
        self._held().compact(**options)

    def set_ef_search(self, value):
        self._held().ef_search = value

    def search(self, query, k, options):
        return self._held().search(query, k, **options)

    def search_batch(self, queries, k, options):
        return self._held().search_batch(queries, k, **options)

    def save(self, path):
        """Saves atomically to `path`; returns the file's (SHA-256, size)."""
        self._held().save(path)
        return file_digest(path)
