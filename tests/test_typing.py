"""Type checkers find the stub of the installed module as a user's project
would: typed use of every class passes, with numpy arrays and with lists, and
misuse is reported."""

import importlib.util
import os
import pathlib
import re
import runpy
import shutil
import subprocess
import sys

import pytest

EXAMPLE = pathlib.Path(__file__).with_name("typing_example.py")

# Each line from the fourth on is one mistake a checker must report.
MISUSE = """\
import numpy as np
import zudarav

zudarav.FlatIndex("4")
zudarav.FlatIndex(4).add(1, "1234")
zudarav.ApproxIndex(4).search(np.zeros(4), k=1.5)
zudarav.DiskIndexBuilder(4).save(b"vectors.zdi")
zudarav.FlatIndex(4).add_batch(np.arange(2), [1.0, 2.0])
"""
MISUSE_LINES = {4, 5, 6, 7, 8}


def mypy(file, tmp_path):
    return [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "mypy-cache"),
            "--python-executable", sys.executable, str(file)]


def pyright(file, tmp_path):
    return [sys.executable, "-m", "pyright", "--pythonpath", sys.executable, str(file)]


@pytest.fixture(params=[mypy, pyright], ids=["mypy", "pyright"])
def check(request, tmp_path, stub_package):
    """Runs one type checker over a file from an empty project folder; gives
    its exit code and output."""
    command = request.param
    name = command.__name__
    if importlib.util.find_spec(name) is None:
        pytest.skip(f"{name} is not installed (tests/requirements.txt lists it)")
    if name == "pyright" and shutil.which("node") is None:
        pytest.skip("pyright needs Node.js (the Debian package nodejs)")
    assert (stub_package / "__init__.pyi").exists()
    # No check for a newer pyright release: the result must not depend on it.
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1")

    def run(file):
        done = subprocess.run(command(file, tmp_path), cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=600)
        return done.returncode, done.stdout + done.stderr

    return run


def test_typed_example_passes(check):
    status, output = check(EXAMPLE)
    assert status == 0, output


def test_misuse_is_reported(check, tmp_path):
    misuse = tmp_path / "misuse.py"
    misuse.write_text(MISUSE)
    status, output = check(misuse)
    assert status != 0
    reported = {int(line) for line in re.findall(r"misuse\.py:(\d+):", output)}
    assert reported == MISUSE_LINES, output


def test_typed_example_runs():
    runpy.run_path(str(EXAMPLE), run_name="__main__")
