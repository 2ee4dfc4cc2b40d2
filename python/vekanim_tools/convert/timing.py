"""When each frame that plays starts and how long it shows, in the units
that each output stores.

Frames play at `fps`: frame i starts at exactly i * 1000 / fps ms. A file
that keeps times in whole units (GIF: hundredths of a second, the sheet's
JSON and the APNG: milliseconds) gets, for every frame, the time between
its start and the next one's, both rounded to the unit (half up), so that
no error builds up: at 30 fps the frames of a GIF start at 0, 3, 7, 10,
13, 17 ... hundredths and show 3, 4, 3, 3, 4, 3 ... of them. A shortest
time (GIF_MIN_DELAY_CS) lengthens a frame and the next ones catch up.

How often the animation plays (`loop`) is 0 for forever, else the number
of times; GIF stores the number of repeats after the first play, APNG the
number of plays.

    from vekanim_tools.convert.timing import spread
    spread(30, 6, 10)          # [30, 40, 30, 30, 40, 30] ms: starts 0, 30, 70, 100 ...
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Iterator
from fractions import Fraction

#: Played without end (the default of --loop).
LOOP_FOREVER = 0
#: Hundredths of a second, the unit of GIF delays, in ms.
GIF_UNIT_MS = 10
#: Browsers play GIF frames shown for less than this many hundredths as if
#: shown for 100 ms.
GIF_MIN_DELAY_CS = 2


def _rounded(value: Fraction) -> int:
    return math.floor(value + Fraction(1, 2))


def frame_times(fps: float, unit_ms: int = 1, least: int = 1) -> Iterator[int]:
    """The times in ms of the frames playing at `fps`, one after another
    without end, each a whole number of `unit_ms` and at least `least`
    units, such that every frame starts at its exact start rounded to the
    unit (where the least time lets it)."""
    step = Fraction(1000) / Fraction(fps) / unit_ms
    shown = 0
    for i in itertools.count(1):
        units = max(least, _rounded(step * i) - shown)
        yield units * unit_ms
        shown += units


def spread(fps: float, count: int, unit_ms: int = 1, least: int = 1) -> list[int]:
    """The first `count` of frame_times(fps, unit_ms, least)."""
    return list(itertools.islice(frame_times(fps, unit_ms, least), count))


def gif_times(fps: float, count: int) -> list[int]:
    """The frame times of a GIF in ms (whole hundredths, at least
    GIF_MIN_DELAY_CS)."""
    return spread(fps, count, GIF_UNIT_MS, GIF_MIN_DELAY_CS)


def gif_too_fast(fps: float) -> bool:
    """Whether browsers would play a GIF at `fps` slower than asked."""
    return Fraction(100) / Fraction(fps) < GIF_MIN_DELAY_CS


def gif_repeats(loop: int) -> int | None:
    """The repeat count of a GIF that plays `loop` times (0: forever), None
    when it plays once and stores none."""
    if loop == LOOP_FOREVER:
        return 0
    return loop - 1 if loop > 1 else None
