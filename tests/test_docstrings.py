"""The documentation the classes carry, as one table: each row names where a
text is found and how it must appear (the whole text, its start, its end, a
part of it, or no text at all)."""

import pytest

from zudarav import ApproxIndex, DiskIndex, DiskIndexBuilder, FlatIndex

METRIC_DOC = "The metric this index was built with.\n\n"
VECTOR_FORMS = "Accepts a 1-D float32 buffer (numpy) or any float sequence."

DOCS = [
    (FlatIndex, None, "startswith", "Brute-force vector store with thread-safe k-NN search.\n\n`quantize`: "),
    (FlatIndex, "metric", "startswith", METRIC_DOC),
    (FlatIndex, "__init__", "==", FlatIndex.__doc__),
    (FlatIndex, "load", "in", "\n\n`quantize`: None keeps the floats alone"),
    (FlatIndex, "from_bytes", "in", "\n\n`quantize`: None keeps the floats alone"),
    (FlatIndex, "quantize", "startswith", "The codes the index keeps beside its floats"),
    (FlatIndex, "add_batch", "in", "All-or-nothing; the GIL is released while inserting.\n\n`progress`: "),
    (ApproxIndex, None, "startswith", "HNSW approximate nearest-neighbor index.\n\n`metric`: "),
    (ApproxIndex, "__init__", "==", ApproxIndex.__doc__),
    (ApproxIndex, "add", "startswith", "Add one vector. " + VECTOR_FORMS),
    (ApproxIndex, "search", "startswith", "k-NN search. " + VECTOR_FORMS),
    (ApproxIndex, "add_batch", "in",
     "All-or-nothing; the GIL is released while the graph is built.\n\n`progress`: "),
    (ApproxIndex, "add_batch", "in", "\n\n`threads`: None builds one vector at a time"),
    (ApproxIndex, "compact", "in", "\n\n`progress`: "),
    (ApproxIndex, "compact", "in", "\n\n`threads`: "),
    (ApproxIndex, "upsert", "startswith", "Inserts `vector` under `id`, replacing any existing entry."),
    (ApproxIndex, "compact", "startswith", "Rebuilds the graph without tombstoned slots, reclaiming their space."),
    (ApproxIndex, "remove", "startswith", "Removes the vector stored under `id`."),
    (ApproxIndex, "size", "==", "Number of vectors in the graph. See `FlatIndex.size`."),
    (ApproxIndex, "get_vector", "is", None),
    (ApproxIndex, "contains", "is", None),
    (ApproxIndex, "tombstones", "==",
     "Number of tombstoned slots: removed vectors whose space is not yet\n"
     "reclaimed. Re-adding a removed id allocates a fresh slot, so an upsert\n"
     "loop grows this even at constant length."),
    (ApproxIndex, "metric", "startswith", METRIC_DOC),
    (ApproxIndex, "m", "startswith", "The graph's `M`.\n\n"),
    (ApproxIndex, "ef_construction", "==", "The `ef_construction` the graph was built with."),
    (ApproxIndex, "seed", "==",
     "The seed the graph was built with. Two indexes built from the same\n"
     "vectors with the same seed have the same topology."),
    (ApproxIndex, "ef_search", "is", None),
    (ApproxIndex, "capacity", "is", None),
    (ApproxIndex, "prune", "startswith", "How an insertion cuts back a neighbour list its reverse link overfills:"),
    (ApproxIndex, "save", "==",
     "Writes the graph to `path`, which may be a `str` or any `os.PathLike`\n"
     "\u2014 `pathlib.Path` included."),
    (ApproxIndex, "load", "startswith",
     "Reads a graph written by `save`. Accepts the same path types.\n\n`prune`: "),
    (ApproxIndex, "load", "in", "\n\n`progress`: "),
    (DiskIndex, None, "==", "Exact search over a memory-mapped file. Read-only; build one with\n`DiskIndexBuilder`."),
    (DiskIndex, "open", "startswith", "Maps the store at `path`."),
    (DiskIndex, "open", "in", "\n\n`quantize`: None reads the mapped floats alone"),
    (DiskIndex, "quantize", "startswith", "The codes the index keeps in memory"),
    (DiskIndex, "metric", "startswith", METRIC_DOC),
    (DiskIndex, "get_vector", "==", "The same operation as `get`, under the spelling `ApproxIndex` uses."),
    (DiskIndexBuilder, "save", "==",
     "Writes the store to `path`, atomically: built beside the destination\n"
     "and renamed in after an fsync. `path` may be a `str` or any\n"
     "`os.PathLike` \u2014 `pathlib.Path` included."),
] + [
    row
    for cls in (FlatIndex, ApproxIndex, DiskIndex)
    for row in (
        (cls, "search_batch", "startswith", "k-NN search of many queries at once."),
        (cls, "search", "in", "`filter`: "),
        (cls, "search_batch", "in", "`threads`: how many threads share the work: None (the default) and -1"),
    )
]


def label(row):
    owner, name, relation, _ = row
    return f"{owner.__name__}.{name or '__doc__'} {relation}"


@pytest.mark.parametrize("owner, name, relation, text", DOCS, ids=[label(row) for row in DOCS])
def test_documentation(owner, name, relation, text):
    doc = (owner if name is None else getattr(owner, name)).__doc__
    if relation == "is":
        assert doc is text
    elif relation == "in":
        assert text in doc
    else:
        assert doc == text if relation == "==" else getattr(doc, relation)(text)
