"""`progress=` of the sharded writes, taken as the single-machine classes
take it: None or False shows nothing; True draws a bar on stderr when it is
a terminal (tqdm's when tqdm can be imported, else a line of its own); a
callable is called with (done, total).

The shards run their parts on their own, so reports come as each part ends.
What a report raises is kept rather than raised at once: the write waits
for every shard, then undoes or finishes before the caller raises it.
"""

import sys

import numpy as np
import zudarav

_PLAIN_BAR_WIDTH = 30


class ProgressReport:
    """The reports of one write."""

    def __init__(self, progress):
        if not (progress is None or isinstance(progress, bool) or callable(progress)):
            # Refused by a single index, so with its message.
            zudarav.FlatIndex(1).add_batch([], np.zeros((0, 1), np.float32), progress=progress)
        self._callable = progress if callable(progress) else None
        self._bar = progress is True and _stderr_is_terminal()
        self._tqdm = None
        self._plain = False  # tqdm could not be imported
        self._line_open = False  # the plain bar's line awaits its end
        self._done = 0
        self._kept = None

    def advance(self, units, total):
        """Reports `units` more of `total` done; after a report raised, none."""
        self._done += units
        if self._kept is not None:
            return
        try:
            if self._callable is not None:
                self._callable(self._done, total)
            elif self._bar:
                self._draw(units, total)
        except BaseException as exc:
            self._kept = exc

    def end(self):
        """Closes the bar and returns what a report raised, or None."""
        if self._line_open:
            sys.stderr.write("\n")
        if self._tqdm is not None:
            self._tqdm.close()
        return self._kept

    def _draw(self, units, total):
        if self._tqdm is None and not self._plain:
            try:
                from tqdm import tqdm
            except ImportError:
                self._plain = True
            else:
                self._tqdm = tqdm(total=total)
        if self._plain:
            self._draw_plain(total)
        else:
            self._tqdm.update(units)

    def _draw_plain(self, total):
        filled = _PLAIN_BAR_WIDTH if total == 0 else self._done * _PLAIN_BAR_WIDTH // total
        bar = ("#" * filled).ljust(_PLAIN_BAR_WIDTH, ".")
        self._line_open = self._done != total
        sys.stderr.write(f"\r[{bar}] {self._done}/{total}" + ("" if self._line_open else "\n"))


def _stderr_is_terminal():
    """Whether sys.stderr is a terminal; any failure to tell counts as no."""
    try:
        return bool(sys.stderr.isatty())
    except Exception:
        return False
