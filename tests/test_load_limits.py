"""ApproxIndex.load within bounds: from files that are not regular ones (an
endless device, a FIFO whose writer is late or never comes), under Ctrl-C,
and under a memory limit."""

import os
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

from zudarav import ApproxIndex


def run_child(script, *args):
    """A Python child running script with args, its output read as text."""
    return subprocess.Popen(
        [sys.executable, "-c", script, *map(str, args)], stdout=subprocess.PIPE, text=True
    )


def test_an_endless_device_is_refused_by_its_first_bytes():
    with pytest.raises(ValueError) as caught:
        ApproxIndex.load("/dev/zero")
    assert str(caught.value) == "corrupt file: invalid magic"


@pytest.mark.parametrize("writer_delay", [0.0, 0.3], ids=["writer_first", "writer_late"])
def test_a_fifo_loads_what_its_writer_sends(tmp_path, writer_delay):
    index = ApproxIndex(4, m=4, ef_construction=16)
    rows = np.random.default_rng(2).standard_normal((300, 4)).astype(np.float32)
    index.add_batch(np.arange(300, dtype=np.uint64), rows)
    index.save(tmp_path / "graph")
    saved = (tmp_path / "graph").read_bytes()
    os.mkfifo(tmp_path / "fifo")

    def write():
        threading.Event().wait(writer_delay)
        with open(tmp_path / "fifo", "wb") as fifo:
            fifo.write(saved)

    writer = threading.Thread(target=write)
    writer.start()
    loaded = ApproxIndex.load(tmp_path / "fifo")
    writer.join()
    loaded.save(tmp_path / "again")
    assert (tmp_path / "again").read_bytes() == saved
    assert loaded.search(rows[7], 3) == index.search(rows[7], 3)


# The child handles Ctrl-C as an interactive interpreter does, even when the
# tests run where SIGINT is ignored (a background job, say), which children
# inherit.
INTERRUPTED_LOAD = """
import os, signal, sys
from zudarav import ApproxIndex
signal.signal(signal.SIGINT, signal.default_int_handler)
descriptors = len(os.listdir("/proc/self/fd"))
print("waiting", flush=True)
try:
    ApproxIndex.load(sys.argv[1])
except KeyboardInterrupt:
    print("interrupted", len(os.listdir("/proc/self/fd")) == descriptors, flush=True)
"""


def test_ctrl_c_ends_a_load_waiting_for_a_writer(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    child = run_child(INTERRUPTED_LOAD, tmp_path / "fifo")
    try:
        assert child.stdout.readline() == "waiting\n"
        threading.Event().wait(0.5)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=10)
    finally:
        child.kill()
    # KeyboardInterrupt reached Python, and the FIFO was closed behind it.
    assert out == "interrupted True\n"
    assert child.returncode == 0


LOAD_WITHIN = """
import resource, sys
from zudarav import ApproxIndex
pages = int(open("/proc/self/statm").read().split()[0])
budget = pages * resource.getpagesize() + int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_AS, (budget, resource.RLIM_INFINITY))
try:
    ApproxIndex.load(sys.argv[1])
    print("ok")
except MemoryError:
    print("MemoryError")
"""


def many_nodes_file(path, n):
    """A valid graph file of n live one-dimensional nodes without neighbours."""
    header = b"LRDB" + np.array([2, 1, 0], "<u4").tobytes()
    header += np.array([1, n, n, 2, 4, 50, 7, 0], "<u8").tobytes()
    header += np.array([0], "<i4").tobytes() + np.array([1], "<u4").tobytes()
    header += np.array([0], "<u8").tobytes()
    node = np.dtype([("id", "<u8"), ("level", "<u4"), ("flags", "<u4"), ("x", "<f4"), ("degree", "<u8")])
    nodes = np.zeros(n, node)
    nodes["id"] = np.arange(n)
    path.write_bytes(header + nodes.tobytes())


@pytest.mark.parametrize("budget, outcome", [(4 << 20, "MemoryError"), (512 << 20, "ok")])
def test_a_valid_file_too_large_for_memory_raises_memory_error(tmp_path, budget, outcome):
    many_nodes_file(tmp_path / "graph", 1 << 18)
    child = run_child(LOAD_WITHIN, tmp_path / "graph", budget)
    out, _ = child.communicate(timeout=60)
    assert out == outcome + "\n"
