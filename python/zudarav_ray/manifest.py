"""manifest.json: what a saved sharded index consists of.

A save writes every shard file under a name carrying the save's generation
number, then this manifest, atomically and last. The manifest names the
files of one complete save with their sizes and SHA-256 digests, so a crash
at any point leaves a directory whose manifest still describes a complete
set: the previous one until the new manifest is renamed in, the new one
after. Files of older generations are deleted only after that rename.
"""

import json
import os
import pathlib

from .placement import PLACEMENT
from .shard import KINDS, file_digest, shard_file_name

NAME = "manifest.json"
FORMAT = "zudarav-sharded-index"
VERSION = 1
METRICS = ("L2", "COSINE", "DOT")


def write_atomically(path, data):
    """Writes `data` to `path` through a synced temporary file renamed over
    it, then syncs the directory: `path` is the old or the new content."""
    path = pathlib.Path(path)
    partial = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        with open(partial, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(partial, path)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
    directory = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def encode(description):
    return (json.dumps(description, indent=2, sort_keys=True) + "\n").encode()


def read(directory):
    """The manifest of `directory`, checked field by field.

    Raises FileNotFoundError when there is none and ValueError "corrupt
    manifest {path}: ..." when it is not one this release wrote.
    """
    path = pathlib.Path(directory) / NAME
    text = path.read_bytes()

    def corrupt(what):
        return ValueError(f"corrupt manifest {path}: {what}")

    try:
        description = json.loads(text)
    except ValueError as exc:
        raise corrupt(f"not JSON ({exc})") from None
    if not isinstance(description, dict) or description.get("format") != FORMAT:
        raise corrupt("not a sharded index manifest")
    if description.get("version") != VERSION:
        raise corrupt(f"unsupported version {description.get('version')!r}")
    expected = {
        "generation": int, "dim": int, "metric": str, "kind": str, "shards": int,
        "params": dict, "placement": str, "files": list,
    }
    for field, kind in expected.items():
        if not isinstance(description.get(field), kind):
            raise corrupt(f"missing or invalid field {field!r}")
    if description["kind"] not in KINDS or description["metric"] not in METRICS:
        raise corrupt("unknown kind or metric")
    if description["placement"] != PLACEMENT:
        raise corrupt(f"unknown placement function {description['placement']!r}")
    files = description["files"]
    if len(files) != description["shards"] or description["shards"] < 1:
        raise corrupt("the file list does not match the shard count")
    for shard, entry in enumerate(files):
        if not (
            isinstance(entry, dict)
            and isinstance(entry.get("size"), int)
            and isinstance(entry.get("sha256"), str)
        ):
            raise corrupt(f"invalid file entry {entry!r}")
        # The name carries the shard and the generation, so entries out of
        # order or of another save are refused.
        name = shard_file_name(shard, description["generation"], description["kind"])
        if entry.get("name") != name:
            raise corrupt(f"file entry {shard} names {entry.get('name')!r}, not {name!r}")
    return description


def verify_files(directory, description):
    """Checks every shard file's size and SHA-256 against the manifest.

    Raises FileNotFoundError for a missing file and ValueError "corrupt shard
    file {path}: ..." for one that differs, naming the file either way.
    """
    for entry in description["files"]:
        path = pathlib.Path(directory) / entry["name"]
        digest, size = file_digest(path)
        if size != entry["size"]:
            raise ValueError(
                f"corrupt shard file {path}: {size} bytes, the manifest records {entry['size']}"
            )
        if digest != entry["sha256"]:
            raise ValueError(f"corrupt shard file {path}: SHA-256 differs from the manifest")
