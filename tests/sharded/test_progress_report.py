"""The progress bar of the sharded writes, drawn as the single classes draw
theirs; no Ray actors."""

import sys
import types

import pytest

pytest.importorskip("ray", reason="zudarav_ray needs Ray: pip install '.[ray]'")

from zudarav_ray.progress import ProgressReport  # noqa: E402


def draw(steps, total):
    """Reports `steps` units of `total` on a bar, then ends it."""
    report = ProgressReport(True)
    for units in steps:
        report.advance(units, total)
    assert report.end() is None


@pytest.mark.parametrize(
    "terminal, steps, shown",
    [
        (False, [3, 1], ""),
        (True, [3, 1], "\r[" + "#" * 22 + "." * 8 + "] 3/4\r[" + "#" * 30 + "] 4/4\n"),
        # A write that stops part-way ends the line all the same.
        (True, [1], "\r[" + "#" * 7 + "." * 23 + "] 1/4\n"),
    ],
)
def test_without_tqdm_a_terminal_gets_a_line_of_its_own(capsys, monkeypatch, terminal, steps, shown):
    monkeypatch.setattr(sys.stderr, "isatty", lambda: terminal)
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import fails
    draw(steps, 4)
    assert capsys.readouterr().err == shown


def test_the_bar_is_tqdm_s_when_it_imports(capsys, monkeypatch):
    bars = []

    class Bar:
        def __init__(self, total):
            self.total, self.updates, self.closed = total, [], False
            bars.append(self)

        def update(self, units):
            self.updates.append(units)

        def close(self):
            self.closed = True

    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=Bar))
    draw([3, 1], 4)
    assert [(bar.total, bar.updates, bar.closed) for bar in bars] == [(4, [3, 1], True)]
    assert capsys.readouterr().err == ""
