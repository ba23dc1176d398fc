"""ShardedIndex: one index spread over Ray actors, one actor per shard.

Contract: every argument is checked in the driver, with the messages the
single-machine classes give, before any shard is called. Writes from one
driver are serialised by `_write_lock`; searches take no lock and run
concurrently with each other (and with writes: a search that overlaps a
batch may see some shards with their part and others without). A batch is
all or nothing across shards: it is checked in full first, and if a shard
fails while applying its part, the shards that applied theirs remove it
again before the error is raised.

An index pickles as its shards' actor handles, so a copy passed to a Ray
task or actor of the same cluster (or unpickled in this process) calls the
same shards, and Ray keeps them running while any such copy holds them;
bytes of pickle.dumps unpickled in another process of the cluster work
only while the original lives. Each copy has a write lock of its own:
writes through several copies at once are not serialised.
"""

from __future__ import annotations

import operator
import os
import pathlib
import re
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt
import ray
import ray.exceptions
import zudarav

from . import manifest
from .merge import merge_lists, merge_rows
from .placement import PLACEMENT, shard_of, shard_seed
from .progress import ProgressReport
from .shard import FILE_PARAMS, KINDS, SHARD_FILE, Shard, shard_file_name

_METRIC_NAMES = {getattr(zudarav.Metric, name): name for name in manifest.METRICS}
# What an interrupted save leaves: the engine writes a file through
# ".{name}.{pid}.{counter}.tmp", manifest.write_atomically through
# ".{name}.{pid}.tmp".
_TEMPORARY = re.compile(
    rf"\.(?:{SHARD_FILE.pattern}\.\d+|{re.escape(manifest.NAME)})\.\d+\.tmp"
)

# A restarted actor would come back without its vectors, so Ray restarts and
# task retries are off unless actor_options turns them on; the threads let
# searches from several driver threads run on a shard at once.
DEFAULT_ACTOR_OPTIONS = {"max_restarts": 0, "max_task_retries": 0, "max_concurrency": 4}

# What the single-machine classes accept: buffers (numpy arrays among them)
# or sequences.
Vector = npt.ArrayLike | Sequence[SupportsFloat]
Batch = npt.ArrayLike | Sequence[Sequence[SupportsFloat]]
Ids = npt.ArrayLike | Iterable[SupportsIndex]
Path = str | os.PathLike[str]
BatchAnswer = tuple[npt.NDArray[np.uint64], npt.NDArray[np.float32]]
Progress = bool | Callable[[int, int], object] | None

_ShardActor = ray.remote(Shard)


class ShardedIndex:
    """Vectors spread over `shards` Ray actors, each holding an `ApproxIndex`
    (kind="approx") or a `FlatIndex` (kind="flat") of its ids."""

    def __init__(
        self,
        dim: SupportsIndex,
        metric: zudarav.Metric,
        shards: SupportsIndex,
        kind: str = "approx",
        *,
        actor_options: dict[str, Any] | None = None,
        **index_params: Any,
    ) -> None:
        if kind not in KINDS:
            raise ValueError(f"kind must be {' or '.join(map(repr, KINDS))}")
        shards = operator.index(shards)
        if shards < 1:
            raise ValueError("shards must be > 0")
        # Building an empty index of the same kind checks the parameters.
        probe = KINDS[kind].index_class(dim, metric, **index_params)
        self._start(kind, probe, _params_of(probe), shards, actor_options)
        self._gather(
            {
                s: a.create.remote(kind, self.dimension, probe.metric, self._shard_params(s))
                for s, a in enumerate(self._actors)
            }
        )

    @classmethod
    def load(cls, directory: Path, *, actor_options: dict[str, Any] | None = None) -> ShardedIndex:
        """Starts the shards of an index saved in `directory`.

        The manifest and every shard file's size and SHA-256 are checked
        before any actor starts, and each file's header (dimension, metric,
        graph parameters) and the placement of each of its ids once it is
        loaded; an error names the file at fault, and no actor is left.
        """
        directory = os.path.abspath(directory)
        description = manifest.read(directory)
        manifest.verify_files(directory, description)
        kind, params = description["kind"], dict(description["params"])
        ef_search = params.pop("ef_search", None)
        metric = getattr(zudarav.Metric, description["metric"])
        try:
            probe = KINDS[kind].index_class(description["dim"], metric, **params)
            if ef_search is not None:
                probe.ef_search = ef_search
        except (TypeError, ValueError) as exc:
            raise ValueError(f"corrupt manifest {directory}/{manifest.NAME}: {exc}") from None
        self = cls.__new__(cls)
        self._start(kind, probe, params, description["shards"], actor_options)
        self._saved = (directory, description)
        self._load_shards(range(self.shards))
        return self

    def _start(self, kind, probe, params, shards, actor_options):
        self._kind = kind
        self._probe = probe
        self._params = params
        self._write_lock = threading.RLock()
        self._saved = None
        self._actor_options = {**DEFAULT_ACTOR_OPTIONS, **(actor_options or {})}
        self._actors = [self._new_actor(shard) for shard in range(shards)]

    def _new_actor(self, shard):
        return _ShardActor.options(**self._actor_options).remote(shard)

    def __getstate__(self):
        state = dict(self.__dict__)
        del state["_write_lock"]  # a lock does not pickle; each copy has its own
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._write_lock = threading.RLock()

    def _shard_params(self, shard):
        """The parameters of shard `shard`: a graph shard has a seed of its own."""
        params = dict(self._params)
        if self._kind == "approx":
            params["seed"] = shard_seed(params["seed"], shard)
        return params

    def _load_shards(self, shards):
        """Loads the new actors of `shards` from the last save or load and
        checks what each loaded against the manifest; kills them all when
        one fails."""
        directory, description = self._saved
        paths = {s: os.path.join(directory, description["files"][s]["name"]) for s in shards}
        ef_search = self._probe.ef_search if self._kind == "approx" else None
        prune = self._params.get("prune")
        try:
            found = self._gather(
                {
                    s: self._actors[s].load.remote(self._kind, path, prune, ef_search, self.shards)
                    for s, path in paths.items()
                }
            )
            for shard, path in paths.items():
                self._check_loaded(shard, path, found[shard])
        except BaseException:
            for shard in shards:
                ray.kill(self._actors[shard])
            raise

    def _check_loaded(self, shard, path, found):
        """Raises ValueError naming `path` when the file shard `shard` loaded
        (its header and ids as Shard.load describes them) is not what the
        manifest describes."""
        expected = {"dimension": self.dimension, "metric": self.metric}
        if self._kind == "approx":
            params = self._shard_params(shard)
            expected.update({name: params[name] for name in FILE_PARAMS})
            # A file records the larger of the capacity and its slot count.
            expected["capacity"] = max(params["capacity"], found["slots"])
        for field, value in expected.items():
            if found[field] != value:
                raise ValueError(
                    f"corrupt shard file {path}: {field} {found[field]},"
                    f" expected {value} from the manifest"
                )
        if found["astray"] is not None:
            owner = int(shard_of([found["astray"]], self.shards)[0])
            raise ValueError(
                f"corrupt shard file {path}: id {found['astray']} belongs on shard {owner}"
            )

    # -- properties ---------------------------------------------------------

    @property
    def actors(self) -> list[Any]:
        """The shard actor handles, in shard order."""
        return list(self._actors)

    @property
    def shards(self) -> int:
        return len(self._actors)

    @property
    def kind(self) -> str:
        return self._kind

    @property
    def dimension(self) -> int:
        return self._probe.dimension

    @property
    def metric(self) -> zudarav.Metric:
        return self._probe.metric

    @property
    def params(self) -> dict[str, Any]:
        """The index parameters (for approx shards the seed is the one every
        shard seed derives from)."""
        return dict(self._params)

    @property
    def ef_search(self) -> int:
        return self._approx_probe().ef_search

    @ef_search.setter
    def ef_search(self, value: SupportsIndex) -> None:
        with self._write_lock:
            self._approx_probe().ef_search = value
            self._call_all("set_ef_search", self._probe.ef_search)

    @property
    def tombstones(self) -> int:
        self._approx_probe()
        return sum(self._call_all("tombstones"))

    def _approx_probe(self):
        if self._kind != "approx":
            raise AttributeError("a sharded index of kind 'flat' has no graph parameters")
        return self._probe

    # -- calls to shards ----------------------------------------------------

    def _gather(self, calls, allow_partial=False, returned=None):
        """{shard: result} of {shard: object ref}; raises the first failure in
        shard order, after every call has ended, unless allow_partial skips
        the shards whose actor died. `returned` is as _outcomes takes it."""
        results, failures = _outcomes(calls, returned)
        for shard in sorted(failures):
            if not (allow_partial and isinstance(failures[shard], ShardDownError)):
                raise failures[shard]
        return results

    def _call_all(self, method, *args, allow_partial=False, returned=None):
        calls = {s: getattr(a, method).remote(*args) for s, a in enumerate(self._actors)}
        results = self._gather(calls, allow_partial, returned)
        return [results[s] for s in sorted(results)]

    def _call_owner(self, method, id, *args):
        """Calls `method` on the shard that owns `id` (checked as the index
        checks an id)."""
        self._probe.contains(id)
        id = operator.index(id)
        shard = int(shard_of([id], self.shards)[0])
        return self._gather({shard: getattr(self._actors[shard], method).remote(id, *args)})[shard]

    # -- writes -------------------------------------------------------------

    def add(self, id: SupportsIndex, vector: Vector) -> None:
        with self._write_lock:
            id, vector = self._checked_pair(id, vector)
            self._call_owner("add", id, vector)

    def upsert(self, id: SupportsIndex, vector: Vector) -> None:
        with self._write_lock:
            id, vector = self._checked_pair(id, vector)
            self._call_owner("upsert", id, vector)

    def _checked_pair(self, id, vector):
        """(id, float32 vector) after the checks `add` makes."""
        check = zudarav.FlatIndex(self.dimension, self.metric)
        check.add(id, vector)
        id = int(check.ids()[0])
        return id, np.array(check.get(id), dtype=np.float32)

    def add_batch(
        self,
        ids: Ids,
        vectors: Batch,
        *,
        progress: Progress = None,
        threads: SupportsIndex | None = None,
    ) -> None:
        """Adds every pair or none: the batch is checked in full (shape,
        finiteness, ids repeated within it or stored on any shard) before
        any shard changes. `progress` is reported in rows as each shard's
        part is stored; what it raises takes the batch back and is raised.
        `threads`, when given, is passed to each shard's add_batch: its part
        is inserted on that many threads."""
        report = ProgressReport(progress)
        options = _threads_option(threads)
        empty = np.zeros((0, self.dimension), np.float32)
        self._probe.add_batch(np.zeros(0, np.uint64), empty, **options)
        with self._write_lock:
            keys, rows = self._checked_batch(ids, vectors)
            parts = self._split(keys)
            present = self._gather(
                {s: self._actors[s].first_present.remote(keys[at]) for s, at in parts.items()}
            )
            positions = [parts[s][p] for s, p in present.items() if p >= 0]
            positions.append(_first_repeat(keys))
            first = min(positions)
            if first < len(keys):
                raise ValueError(f"duplicate id: {keys[first]}")
            calls = {
                s: self._actors[s].add_batch.remote(keys[at], rows[at], options)
                for s, at in parts.items()
            }
            results, failures = _outcomes(
                calls, lambda s: report.advance(len(parts[s]), len(keys))
            )
            kept = report.end()
            if failures or kept is not None:
                _outcomes({s: self._actors[s].remove_all.remote(keys[parts[s]]) for s in results})
                raise failures[min(failures)] if failures else kept

    def _checked_batch(self, ids, vectors):
        """(uint64 ids, float32 rows) after the checks add_batch makes, in
        its order, but for repeated or stored ids: those are left to the
        caller, which reports the first of them in batch order."""
        if isinstance(ids, Iterator):
            ids = list(ids)  # read twice below
        check = zudarav.FlatIndex(self.dimension, self.metric)
        # A filter is converted as add_batch converts its ids, and may repeat
        # one; distinct stand-ins then let add_batch check only the rows.
        check.search_batch(np.zeros((0, self.dimension), np.float32), 1, filter=ids)
        id_array = _id_array(ids)
        check.add_batch(np.arange(len(id_array), dtype=np.uint64), vectors)
        del check
        rows = _float32(vectors).reshape(len(id_array), self.dimension)
        return id_array, rows

    def _split(self, ids):
        """{shard: positions of its ids in batch order}, non-empty parts only."""
        owners = shard_of(ids, self.shards)
        order = np.argsort(owners, kind="stable")
        bounds = np.searchsorted(owners[order], np.arange(self.shards + 1))
        return {
            s: order[bounds[s] : bounds[s + 1]]
            for s in range(self.shards)
            if bounds[s + 1] > bounds[s]
        }

    def remove(self, id: SupportsIndex) -> None:
        with self._write_lock:
            self._call_owner("remove", id)

    def compact(
        self, *, progress: Progress = None, threads: SupportsIndex | None = None
    ) -> None:
        """Compacts every shard; `progress` is reported in shards as each
        ends (what it raises is raised once every shard has compacted: a
        compaction changes no answer, so none is undone). `threads`, when
        given, is passed to each shard's compact."""
        probe = self._approx_probe()
        report = ProgressReport(progress)
        options = _threads_option(threads)
        probe.compact(**options)
        with self._write_lock:
            try:
                self._call_all(
                    "compact", options, returned=lambda _: report.advance(1, self.shards)
                )
            finally:
                kept = report.end()
            if kept is not None:
                raise kept

    # -- reads --------------------------------------------------------------

    def contains(self, id: SupportsIndex) -> bool:
        return self._call_owner("contains", id)

    __contains__ = contains

    def get(self, id: SupportsIndex) -> list[float]:
        return self._call_owner("get", id)

    get_vector = get

    def size(self) -> int:
        return sum(self._call_all("size"))

    __len__ = size

    def ids(self) -> npt.NDArray[np.uint64]:
        """The live ids of every shard, shard by shard (each in slot order)."""
        return np.concatenate(self._call_all("ids")).astype(np.uint64, copy=False)

    def search(
        self,
        query: Vector,
        k: SupportsIndex,
        *,
        ef_search: SupportsIndex | None = None,
        filter: Ids | None = None,
        exclude: Ids | None = None,
        allow_partial: bool = False,
    ) -> list[tuple[int, float]]:
        """The k nearest over every shard, in the library's result order.
        With allow_partial=True, shards whose actor died are left out
        instead of raising."""
        options = self._search_options(ef_search=ef_search, filter=filter, exclude=exclude)
        self._probe.search(query, k, **options)
        query = _float32(query)
        _convert_filter(options)
        lists = self._call_all("search", query, k, options, allow_partial=allow_partial)
        return merge_lists(lists, operator.index(k)) if lists else []

    def search_batch(
        self,
        queries: Batch,
        k: SupportsIndex,
        *,
        ef_search: SupportsIndex | None = None,
        threads: SupportsIndex | None = None,
        filter: Ids | None = None,
        filters: Sequence[Ids] | None = None,
        exclude: Ids | None = None,
        allow_partial: bool = False,
    ) -> BatchAnswer:
        """search for each query: (ids uint64 (n, k), distances float32 (n, k)),
        padded as the single-machine search_batch pads. `threads` is the
        thread count of each shard."""
        options = self._search_options(
            ef_search=ef_search, threads=threads, filter=filter, filters=filters, exclude=exclude
        )
        # The probe holds nothing, so its answer is all padding: the answer
        # when no shard answers.
        unanswered = self._probe.search_batch(queries, k, **options)
        rows = _float32(queries).reshape(-1, self.dimension)
        _convert_filter(options)
        parts = self._call_all(
            "search_batch", ray.put(rows), k, options, allow_partial=allow_partial
        )
        return merge_rows(parts, operator.index(k)) if parts else unanswered

    def _search_options(self, **options):
        """The keywords given (id lists given as iterators read into lists, as
        they are read twice: by the probe, then converted for the shards)."""
        options = {name: value for name, value in options.items() if value is not None}
        for name in ("filter", "exclude"):
            if name in options:
                options[name] = _reread(options[name])
        if "filters" in options:
            options["filters"] = [_reread(ids) for ids in _reread(options["filters"])]
        return options

    # -- persistence and recovery -------------------------------------------

    def save(self, directory: Path) -> None:
        """Saves every shard into `directory` (created if missing), then the
        manifest, atomically and last. `directory` must be reachable at the
        same path from every actor and from the driver."""
        directory = os.path.abspath(directory)
        with self._write_lock:
            os.makedirs(directory, exist_ok=True)
            generation = 1 + max(_generations(directory), default=0)
            names = [shard_file_name(s, generation, self._kind) for s in range(self.shards)]
            calls = {
                s: a.save.remote(os.path.join(directory, names[s]))
                for s, a in enumerate(self._actors)
            }
            results, failures = _outcomes(calls)
            if failures:
                for name in names:
                    pathlib.Path(directory, name).unlink(missing_ok=True)
                raise failures[min(failures)]
            description = self._description(generation, names, results)
            manifest.write_atomically(
                os.path.join(directory, manifest.NAME), manifest.encode(description)
            )
            _remove_leftovers(directory, generation)
            self._saved = (directory, description)

    def _description(self, generation, names, digests):
        params = dict(self._params)
        if self._kind == "approx":
            params["ef_search"] = self._probe.ef_search
        return {
            "format": manifest.FORMAT,
            "version": manifest.VERSION,
            "generation": generation,
            "dim": self.dimension,
            "metric": _METRIC_NAMES[self.metric],
            "kind": self._kind,
            "shards": self.shards,
            "params": params,
            "placement": PLACEMENT,
            "files": [
                {"name": names[s], "size": digests[s][1], "sha256": digests[s][0]}
                for s in range(self.shards)
            ],
        }

    def recover(self) -> list[int]:
        """Restarts every shard whose actor died (or was restarted by Ray
        without its index) from the last save or load of this index, and
        returns their numbers. Writes made to those shards since are lost."""
        with self._write_lock:
            results, failures = _outcomes(
                {s: a.has_index.remote() for s, a in enumerate(self._actors)}
            )
            for shard in failures:
                if not isinstance(failures[shard], ShardDownError):
                    raise failures[shard]
            lost = sorted([*failures, *(s for s, held in results.items() if not held)])
            if lost and self._saved is None:
                raise RuntimeError(
                    f"shard {lost[0]} cannot be restarted: this index was never saved or loaded"
                )
            if lost:
                directory, description = self._saved
                manifest.verify_files(
                    directory, {"files": [description["files"][s] for s in lost]}
                )
            for shard in lost:
                self._actors[shard] = self._new_actor(shard)
            self._load_shards(lost)
            return lost


class ShardDownError(RuntimeError):
    """A call reached a shard whose actor is gone; the message names the
    shard. `recover()` restarts it from the last save."""


def _outcomes(calls, returned=None):
    """({shard: result}, {shard: exception}) once every call has ended; an
    exception raised in a shard is the original one, unwrapped.
    `returned(shard)`, when given, is called as each call returns, in the
    order they end."""
    results, failures = {}, {}
    shards = {ref: shard for shard, ref in calls.items()}
    pending = list(shards)
    while pending:
        [ref], pending = ray.wait(pending)
        shard = shards[ref]
        try:
            results[shard] = ray.get(ref)
        except ray.exceptions.RayActorError:
            failures[shard] = ShardDownError(
                f"shard {shard} is down: its actor died; recover() restarts it from the last save"
            )
        except ray.exceptions.RayTaskError as exc:
            failures[shard] = exc.cause if isinstance(exc.cause, BaseException) else exc
        else:
            if returned is not None:
                returned(shard)
    return results, failures


def _params_of(probe):
    if isinstance(probe, zudarav.FlatIndex):
        return {}
    return {
        "capacity": probe.capacity,
        "m": probe.m,
        "ef_construction": probe.ef_construction,
        "seed": probe.seed,
        "prune": probe.prune,
    }


def _threads_option(threads):
    """The keywords passing `threads` on, when it was given."""
    return {} if threads is None else {"threads": threads}


def _id_array(ids):
    """A checked id list as uint64."""
    try:
        view = memoryview(ids)
    except TypeError:
        return np.fromiter((operator.index(i) for i in ids), dtype=np.uint64)
    return np.asarray(view).astype(np.uint64).reshape(-1)


def _float32(values):
    """Checked vectors as float32, narrowed from double as the index narrows
    them (numbers that are not float32 already go through float64)."""
    array = np.asarray(values)
    if array.dtype == np.float32:
        return array
    return np.asarray(values, dtype=np.float64).astype(np.float32)


def _reread(values):
    """values as something that can be read twice."""
    return list(values) if isinstance(values, Iterator) else values


def _convert_filter(options):
    """Converts checked id lists to the uint64 arrays every shard takes."""
    for name in ("filter", "exclude"):
        if name in options:
            options[name] = _id_array(options[name])
    if "filters" in options:
        options["filters"] = [_id_array(ids) for ids in options["filters"]]


def _first_repeat(ids):
    """The position of the first id seen earlier in `ids`, or len(ids)."""
    repeats = np.ones(len(ids), dtype=bool)
    repeats[np.unique(ids, return_index=True)[1]] = False
    found = np.flatnonzero(repeats)
    return int(found[0]) if len(found) else len(ids)


def _generations(directory):
    for name in os.listdir(directory):
        if match := SHARD_FILE.fullmatch(name):
            yield int(match.group(1))


def _remove_leftovers(directory, generation):
    """Removes the shard files of other generations and the temporaries of
    interrupted saves."""
    for name in os.listdir(directory):
        match = SHARD_FILE.fullmatch(name)
        if (match and int(match.group(1)) != generation) or _TEMPORARY.fullmatch(name):
            pathlib.Path(directory, name).unlink(missing_ok=True)
