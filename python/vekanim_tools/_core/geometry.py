"""Where frames lie and how long they show: the canvas that holds frames at
their offsets, a frame's visible box, the file names of frame pictures and
the frame time of a playing rate. Every tool that places, names or times
frames asks here.

A frame's ``offset_x``/``offset_y`` is the position of its top-left pixel
relative to the animation's origin.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any, Protocol


class Placed(Protocol):
    """Anything with a place relative to the animation's origin."""

    @property
    def offset_x(self) -> int: ...

    @property
    def offset_y(self) -> int: ...


@dataclass(frozen=True)
class Canvas:
    """A canvas that holds frames: its size, and where the animation's
    origin (offset 0, 0) lies on it."""

    width: int
    height: int
    origin_x: int
    origin_y: int

    def place(self, frame: Placed) -> tuple[int, int]:
        """Where the top-left pixel of `frame` lies on the canvas."""
        return frame.offset_x + self.origin_x, frame.offset_y + self.origin_y


def canvas_of(boxes: Iterable[tuple[int, int, int, int]]) -> Canvas:
    """The smallest canvas that holds every box (offset_x, offset_y, width,
    height); boxes of width or height 0 hold no pixel and are left out. With
    no pixel at all, a canvas of 1 by 1 with the origin at its corner."""
    placed = [(x, y, w, h) for x, y, w, h in boxes if w and h]
    if not placed:
        return Canvas(width=1, height=1, origin_x=0, origin_y=0)
    left = min(x for x, _, _, _ in placed)
    top = min(y for _, y, _, _ in placed)
    right = max(x + w for x, _, w, _ in placed)
    bottom = max(y + h for _, y, _, h in placed)
    return Canvas(width=right - left, height=bottom - top, origin_x=-left, origin_y=-top)


def visible_box(alpha: Any) -> tuple[int, int, int, int] | None:
    """The box (left, top, right, bottom) of the pixels of a 2-D alpha array
    (numpy) that are above 0; None when no pixel is."""
    rows = alpha.any(axis=1).nonzero()[0]
    if not len(rows):
        return None
    cols = alpha.any(axis=0).nonzero()[0]
    return int(cols[0]), int(rows[0]), int(cols[-1]) + 1, int(rows[-1]) + 1


def frame_file_name(index: int, count: int, suffix: str = ".png") -> str:
    """The file name of frame `index` of `count` frames: frame_000.png, with
    as many digits as the last index needs, at least 3; `suffix` ends it."""
    digits = max(3, len(str(count - 1)))
    return f"frame_{index:0{digits}d}{suffix}"


def frame_duration_ms(fps: float) -> int:
    """How long each frame shows, in whole milliseconds (at least 1), at a
    playing rate of `fps` frames per second."""
    return max(1, round(1000 / fps))
