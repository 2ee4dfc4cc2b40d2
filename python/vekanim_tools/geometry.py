"""Where frames go: which frames an animation plays and which lies beneath
them, the common canvas that holds them all at their offsets, and the grid
of a sprite sheet.

A frame's ``offset_x``/``offset_y`` is taken as the position of its top-left
pixel relative to the animation's origin.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Literal

from vekanim_tools.animation import Animation, Frame

BackgroundMode = Literal["under", "skip"]


@dataclass(frozen=True)
class Playback:
    """The frames that GIF and APNG play, in order, and the frame drawn
    beneath every one of them (the background frame), if any."""

    frames: list[Frame]
    under: Frame | None


def playback(anim: Animation, background: BackgroundMode = "under") -> Playback:
    """The background frame is left out of the frames that play; with
    background "under" it lies beneath them. An animation that has nothing
    but a background frame plays that frame."""
    playing = anim.foreground
    if not playing:
        return Playback(frames=list(anim.frames), under=None)
    return Playback(frames=playing, under=anim.background if background == "under" else None)


@dataclass(frozen=True)
class Canvas:
    """The common canvas of an animation: size, and where the animation's
    origin (offset 0, 0) lies on it."""

    width: int
    height: int
    origin_x: int
    origin_y: int

    def place(self, frame: Frame) -> tuple[int, int]:
        """Where the top-left pixel of `frame` lies on the canvas."""
        return frame.offset_x + self.origin_x, frame.offset_y + self.origin_y


def animation_canvas(play: Playback) -> Canvas:
    """The smallest canvas that holds every frame that plays (and the frame
    beneath them), each placed by its offsets."""
    placed = [f for f in [*play.frames, *([play.under] if play.under else [])] if not f.empty]
    if not placed:
        return Canvas(width=1, height=1, origin_x=0, origin_y=0)
    left = min(f.offset_x for f in placed)
    top = min(f.offset_y for f in placed)
    right = max(f.offset_x + f.width for f in placed)
    bottom = max(f.offset_y + f.height for f in placed)
    return Canvas(width=right - left, height=bottom - top, origin_x=-left, origin_y=-top)


@dataclass(frozen=True)
class SheetLayout:
    columns: int
    rows: int
    cell_width: int
    cell_height: int
    padding: int
    # (x, y) of every frame's top-left pixel in the sheet, in frame order.
    places: list[tuple[int, int]] = field(default_factory=list)

    @property
    def width(self) -> int:
        return self.columns * self.cell_width + max(self.columns - 1, 0) * self.padding

    @property
    def height(self) -> int:
        return self.rows * self.cell_height + max(self.rows - 1, 0) * self.padding


def sheet_layout(frames: Sequence[Frame], columns: int | None = None, padding: int = 0) -> SheetLayout:
    """A grid of equal cells, as large as the largest frame, filled row by
    row; each frame sits at the top-left corner of its cell."""
    n = len(frames)
    cols = columns if columns else max(1, math.ceil(math.sqrt(n)))
    cols = max(1, min(cols, n))
    rows = math.ceil(n / cols) if n else 0
    cw = max((f.width for f in frames), default=0)
    ch = max((f.height for f in frames), default=0)
    places = [((i % cols) * (cw + padding), (i // cols) * (ch + padding)) for i in range(n)]
    return SheetLayout(columns=cols, rows=rows, cell_width=cw, cell_height=ch, padding=padding, places=places)
