"""Writes the seed corpus of the disk reader fuzz target into fuzz/corpus/disk/.

The seeds are small valid files of each metric plus near misses of the main
checks, so the fuzzer starts past the header and reaches the row scans.
"""
import math
import pathlib
import struct


def disk_file(dim, ids, floats, metric=0, version=1, reserved=0, magic=b"LRDB", count=None):
    count = len(ids) if count is None else count
    header = magic + struct.pack("<IQQII", version, dim, count, metric, reserved)
    return header + struct.pack(f"<{len(ids)}Q", *ids) + struct.pack(f"<{len(floats)}f", *floats)


SEEDS = {
    "empty_dim0": disk_file(0, [], []),
    "empty_dim3_cosine": disk_file(3, [], [], metric=1),
    "two_rows_l2": disk_file(3, [1, 2], [1.0, 2.0, 3.0, -4.0, 0.5, 0.0]),
    "four_rows_dot": disk_file(2, [9, 3, 2**64 - 1, 0], [1, 0, 0, 1, -1, 0.25, 3.0e38, -1e-40], metric=2),
    "cosine_rows": disk_file(4, [5, 6, 7], [float(i % 5) - 2 for i in range(12)], metric=1),
    "duplicate_ids": disk_file(1, [4, 4], [1.0, 2.0]),
    "non_finite": disk_file(2, [1, 2], [1.0, math.inf, 0.0, math.nan]),
    "truncated": disk_file(3, [1, 2], [1.0, 2.0, 3.0, 4.0, 5.0]),
    "huge_count": disk_file(1, [1], [1.0], count=2**61 - 1),
    "bad_version": disk_file(1, [1], [1.0], version=2),
}


def main():
    out = pathlib.Path(__file__).resolve().parent / "corpus" / "disk"
    out.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
