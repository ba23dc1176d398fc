"""Writes the seed corpora of the approximate index's fuzz targets:
fuzz/corpus/graph/ (graph files) and fuzz/corpus/record/ (older records).

The seeds are small valid files (empty, with removed slots, upper layers,
each metric, both generator-section encodings, both record versions), so the
fuzzers start from files that pass every check and reach the rebuild.
"""
import math
import pathlib
import struct

NO_ENTRY = 2**64 - 1


def ring_graph(n, dim, m, metric=0, removed=(), seed=7):
    """A valid graph over n slots: every slot links to its ring neighbours on
    layer 0; every fourth slot also sits on layer 1, linked the same way."""
    levels = [1 if s % 4 == 0 else 0 for s in range(n)]
    upper = [s for s in range(n) if levels[s] == 1]
    nodes = []
    for s in range(n):
        layer0 = sorted({(s + d) % n for d in (-2, -1, 1, 2)} - {s})[: 2 * m]
        layers = [layer0]
        if levels[s] == 1:
            i = upper.index(s)
            layers.append(sorted({upper[(i + d) % len(upper)] for d in (-1, 1)} - {s})[:m])
        vector = [math.sin(s * 1.7 + d) for d in range(dim)]
        nodes.append((1000 + s, levels[s], 1 if s in removed else 0, vector, layers))
    return dict(dim=dim, m=m, metric=metric, seed=seed, capacity=max(n, 16),
                entry=0 if n else None, max_level=max(levels, default=-1), nodes=nodes)


def graph_file(g, rng_encoding=1, rng=b"", ef_construction=None, ef_search=50):
    count = len(g["nodes"])
    header = b"LRDB" + struct.pack(
        "<IIIQQQQQQQQiIQ", 2, 1, g["metric"], g["dim"], count, g["capacity"], g["m"],
        ef_construction or 2 * g["m"], ef_search, g["seed"],
        NO_ENTRY if g["entry"] is None else g["entry"], g["max_level"], rng_encoding, len(rng))
    body = b""
    for ext_id, level, flags, vector, layers in g["nodes"]:
        body += struct.pack("<QII", ext_id, level, flags) + struct.pack(f"<{len(vector)}f", *vector)
        for layer in layers:
            body += struct.pack(f"<Q{len(layer)}Q", len(layer), *layer)
    return header + body + rng


def record_file(g, version=2, padding=0):
    """The graph as an older record; version 1 pads its lists to the capacity."""
    nodes = g["nodes"]
    dim, m = g["dim"], g["m"]
    capacity = len(nodes) + padding if version == 1 else g["capacity"]
    vectors = [x for node in nodes for x in node[3]] + [0.0] * (padding * dim)
    ext_ids = [node[0] for node in nodes] + [0] * padding
    levels = [node[1] for node in nodes] + [0] * padding
    neighbors = [node[4] for node in nodes] + [[[]]] * padding
    id_map = [(node[0], s) for s, node in enumerate(nodes) if node[2] == 0]
    out = b"HNSW" + struct.pack(
        "<IQIQQQQQQdQQ", version, dim, g["metric"], capacity, m, m, 2 * m, 2 * m, 50,
        1 / math.log(m), g["seed"], len(nodes))
    out += b"\x00" if g["entry"] is None else b"\x01" + struct.pack("<Q", g["entry"])
    out += struct.pack("<i", g["max_level"])
    out += struct.pack(f"<Q{len(vectors)}f", len(vectors), *vectors)
    out += struct.pack(f"<Q{len(ext_ids)}Q", len(ext_ids), *ext_ids)
    out += struct.pack(f"<Q{len(levels)}i", len(levels), *levels)
    out += struct.pack("<Q", len(neighbors))
    for layers in neighbors:
        out += struct.pack("<Q", len(layers))
        for layer in layers:
            out += struct.pack(f"<Q{len(layer)}Q", len(layer), *layer)
    out += struct.pack("<Q", len(id_map))
    for key, slot in id_map:
        out += struct.pack("<QQ", key, slot)
    return out


def mt_state(words, position=None):
    text = " ".join(str((i * 2654435761) % 2**32) for i in range(words))
    return (text + ("" if position is None else f" {position}") + "\n").encode()


GRAPH_SEEDS = {
    "empty": graph_file(ring_graph(0, 3, 4)),
    "single": graph_file(ring_graph(1, 2, 2)),
    "ring_l2": graph_file(ring_graph(12, 3, 2, removed={5, 6})),
    "ring_cosine": graph_file(ring_graph(9, 4, 3, metric=1), ef_search=0),
    "ring_dot_removed": graph_file(ring_graph(8, 2, 2, metric=2, removed={0, 3})),
    "mt_with_position": graph_file(ring_graph(6, 2, 2), rng_encoding=2, rng=mt_state(624, 17)),
    "mt_state": graph_file(ring_graph(5, 1, 2), rng_encoding=3, rng=mt_state(624)),
}

RECORD_SEEDS = {
    "empty_v2": record_file(ring_graph(0, 3, 4)),
    "ring_v2": record_file(ring_graph(12, 3, 2, removed={5, 6})),
    "ring_cosine_v2": record_file(ring_graph(9, 4, 3, metric=1)),
    "ring_v1_padded": record_file(ring_graph(8, 2, 2, metric=2, removed={1}), version=1, padding=3),
    "single_v1": record_file(ring_graph(1, 2, 2), version=1),
}


def main():
    root = pathlib.Path(__file__).resolve().parent / "corpus"
    for name, seeds in (("graph", GRAPH_SEEDS), ("record", RECORD_SEEDS)):
        out = root / name
        out.mkdir(parents=True, exist_ok=True)
        for seed_name, data in seeds.items():
            (out / seed_name).write_bytes(data)


if __name__ == "__main__":
    main()
