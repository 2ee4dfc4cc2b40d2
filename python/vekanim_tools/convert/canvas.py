"""Where frames go: which frames an animation plays and which lies beneath
them, the common canvas that holds them all at their offsets, and the grid
of a sprite sheet.

The canvas itself is vekanim_tools._core.geometry's, shared with the Pillow
plug-in.
"""

from __future__ import annotations

import math
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Literal, overload

import numpy as np

from vekanim_tools._core.geometry import Canvas, canvas_of
from vekanim_tools.convert.loading import Animation, Frame

__all__ = [
    "Canvas", "Places", "Playback", "SheetLayout", "animation_canvas", "playback", "shadow_pairs", "sheet_layout",
]

BackgroundMode = Literal["under", "skip"]
ShadowMode = Literal["under", "skip", "frames"]


@dataclass(frozen=True)
class Playback:
    """The frames that GIF and APNG play, in order, the frame drawn beneath
    every one of them (the background frame), if any, and for each frame
    that plays the shadow frame drawn beneath it (None: no shadow)."""

    frames: list[Frame]
    under: Frame | None
    shadows: list[Frame | None] = field(default_factory=list)

    def shadow_of(self, i: int) -> Frame | None:
        """The shadow frame drawn beneath the i-th frame that plays."""
        return self.shadows[i] if self.shadows else None


def shadow_pairs(sprites: Sequence[Frame], shadows: Sequence[Frame]) -> list[Frame | None] | None:
    """The shadow frame that lies beneath each sprite frame: as many shadow
    frames as sprite frames pair in order; a single shadow frame lies under
    every sprite frame. None when they do not pair (no sprite or shadow
    frames, or other counts)."""
    if not sprites or not shadows:
        return None
    if len(shadows) == len(sprites):
        return list(shadows)
    if len(shadows) == 1:
        return [shadows[0]] * len(sprites)
    return None


def playback(anim: Animation, background: BackgroundMode = "under", shadows: ShadowMode = "frames") -> Playback:
    """The background frame is left out of the frames that play; with
    background "under" it lies beneath them. An animation that has nothing
    but a background frame plays that frame.

    Shadow frames play as frames of their own ("frames"), are left out
    ("skip"), or are drawn beneath the sprite frames they belong to
    ("under", paired by shadow_pairs; frames that do not pair play as
    "frames"). An animation of shadow frames only plays them."""
    playing = anim.foreground
    if not playing:
        return Playback(frames=list(anim.frames), under=None)
    under = anim.background if background == "under" else None
    sprites = [f for f in playing if not f.shadow]
    if shadows == "frames" or not sprites or len(sprites) == len(playing):
        return Playback(frames=playing, under=under)
    if shadows == "skip":
        return Playback(frames=sprites, under=under)
    pairs = shadow_pairs(sprites, [f for f in playing if f.shadow])
    if pairs is None:
        return Playback(frames=playing, under=under)
    return Playback(frames=sprites, under=under, shadows=pairs)


def animation_canvas(play: Playback) -> Canvas:
    """The smallest canvas that holds every frame that plays (and the frames
    beneath them), each placed by its offsets."""
    beneath = [f for f in [play.under, *play.shadows] if f is not None]
    return canvas_of((f.offset_x, f.offset_y, f.width, f.height) for f in [*play.frames, *beneath])


#: Places made into Python numbers at a time while iterating.
BLOCK = 4096


class Places(Sequence[tuple[int, int]]):
    """(x, y) of every frame's top-left pixel in a sheet, in frame order,
    held as one array of two numbers a frame (not a tuple each)."""

    def __init__(self, xy: np.ndarray | Sequence[tuple[int, int]] = ()) -> None:
        self._xy = np.asarray(xy, np.int64).reshape(-1, 2)

    def __len__(self) -> int:
        return len(self._xy)

    @overload
    def __getitem__(self, i: int) -> tuple[int, int]: ...
    @overload
    def __getitem__(self, i: slice) -> list[tuple[int, int]]: ...
    def __getitem__(self, i: int | slice) -> tuple[int, int] | list[tuple[int, int]]:
        if isinstance(i, slice):
            return [(int(x), int(y)) for x, y in self._xy[i].tolist()]
        x, y = self._xy[i].tolist()
        return x, y

    def __iter__(self) -> Iterator[tuple[int, int]]:
        for start in range(0, len(self._xy), BLOCK):
            for x, y in self._xy[start : start + BLOCK].tolist():
                yield x, y

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Sequence) and list(self) == list(other)

    def __hash__(self) -> int:
        return hash(self._xy.tobytes())

    def __repr__(self) -> str:
        return f"Places({list(self)!r})"


@dataclass(frozen=True)
class SheetLayout:
    columns: int
    rows: int
    cell_width: int
    cell_height: int
    padding: int
    # (x, y) of every frame's top-left pixel in the sheet, in frame order.
    places: Places = field(default_factory=Places)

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
    k = np.arange(n, dtype=np.int64)
    places = Places(np.stack([(k % cols) * (cw + padding), (k // cols) * (ch + padding)], axis=1))
    return SheetLayout(columns=cols, rows=rows, cell_width=cw, cell_height=ch, padding=padding, places=places)
