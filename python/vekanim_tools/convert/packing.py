"""What goes into a sprite sheet and where: frames trimmed to their visible
pixels (``--trim``) and frames of varying sizes packed in shelves
(``--pack``) instead of the uniform grid of vekanim_tools.convert.canvas.

A trimmed frame is an ordinary Frame whose pixels are the visible box of the
original (cut from them each time they are decoded) and whose offsets are
moved by the same amount, so that it lands exactly where the original
pixels did.
"""

from __future__ import annotations

import dataclasses
import functools
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TypeVar, cast

import numpy as np

from vekanim_tools._core.geometry import visible_box
from vekanim_tools.convert.loading import Frame
from vekanim_tools.convert.canvas import Places, SheetLayout, sheet_layout


@dataclass(frozen=True)
class PackedLayout:
    """A sheet of frames in shelves: rows of frames side by side, each row
    as high as its highest frame. It has no columns or cells."""

    width: int
    height: int
    padding: int
    # (x, y) of every frame's top-left pixel in the sheet, in frame order.
    places: Places


#: A sprite sheet's arrangement: the uniform grid or shelves.
Layout = SheetLayout | PackedLayout


def trim_frame(frame: Frame) -> Frame:
    """`frame` cut to the box of its pixels whose alpha is above 0, its
    offsets moved to match. A frame with no visible pixel keeps its top-left
    pixel, so that it still has a place; a frame with nothing to cut off, or
    of width or height 0, is returned as it is. The frame is decoded once
    here, for its box; the cut frame keeps the box, not the pixels."""
    if frame.empty:
        return frame
    box = visible_box(frame.pixels[..., 3]) or (0, 0, 1, 1)
    if box == (0, 0, frame.width, frame.height):
        return frame
    left, top, right, bottom = box
    read = frame.read_indices
    return dataclasses.replace(
        frame,
        width=right - left,
        height=bottom - top,
        read_pixels=functools.partial(_cut, frame.read_pixels, box),
        read_indices=None if read is None else functools.partial(_cut, read, box),
        offset_x=frame.offset_x + left,
        offset_y=frame.offset_y + top,
    )


_Decoded = TypeVar("_Decoded", bound="np.ndarray | None")


def _cut(read: Callable[[], _Decoded], box: tuple[int, int, int, int]) -> _Decoded:
    """What `read` decodes (pixels or indices), cut to `box` (left, top,
    right, bottom)."""
    decoded = read()
    left, top, right, bottom = box
    return decoded if decoded is None else cast(_Decoded, decoded[top:bottom, left:right])


def shelf_pack(frames: Sequence[Frame], padding: int = 0) -> PackedLayout:
    """Frames in shelves, the highest first: each shelf is filled from the
    left until the next frame would pass a width near the square root of
    the frames' total area (at least the widest frame), then a new shelf
    starts below it. `padding` clear pixels lie between frames and shelves.
    A frame of width or height 0 has no pixels and is placed at (0, 0)."""
    places = np.zeros((len(frames), 2), np.int64)
    placed = [i for i, f in enumerate(frames) if not f.empty]
    if not placed:
        return PackedLayout(width=0, height=0, padding=padding, places=Places(places))
    area = sum((frames[i].width + padding) * (frames[i].height + padding) for i in placed)
    limit = max(max(frames[i].width for i in placed), math.isqrt(area - 1) + 1)
    order = sorted(placed, key=lambda i: (-frames[i].height, -frames[i].width, i))
    x = y = shelf = width = 0
    for i in order:
        f = frames[i]
        if x and x + f.width > limit:
            y += shelf + padding
            x = shelf = 0
        places[i] = (x, y)
        width = max(width, x + f.width)
        shelf = max(shelf, f.height)
        x += f.width + padding
    return PackedLayout(width=width, height=y + shelf, padding=padding, places=Places(places))


def plan_sheet(
    frames: Sequence[Frame], columns: int | None, padding: int, *, trim: bool = False, pack: bool = False
) -> tuple[list[Frame], Layout]:
    """The frames as the sheet holds them (trimmed or as they are) and their
    arrangement (shelves or the uniform grid)."""
    held = [trim_frame(f) for f in frames] if trim else list(frames)
    return held, shelf_pack(held, padding) if pack else sheet_layout(held, columns, padding)
