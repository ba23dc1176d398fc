"""The test command's stage bookkeeping: one closing line naming every
stage's result, and a failing status unless every stage passed."""

import pathlib
import subprocess

import pytest

STAGES = pathlib.Path(__file__).parents[1] / "scripts" / "stages.sh"


@pytest.mark.parametrize(
    "steps, line, passed",
    [
        ('run_stage "a" true; run_stage "b" true', "summary: a passed, b passed", True),
        ('run_stage "a" false; run_stage "b c" true', "summary: a failed, b c passed", False),
        ('run_stage "a" true; record_stage "b" "not run"', "summary: a passed, b not run", False),
        ('run_stage "a" sh -c "exit 5"; run_stage "b" false', "summary: a failed, b failed", False),
    ],
)
def test_summary_names_every_stage(steps, line, passed):
    script = f'source "{STAGES}"; {steps}; summary'
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.splitlines()[-1] == line
    assert (done.returncode == 0) == passed
