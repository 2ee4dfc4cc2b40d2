"""Pictures from rendered frames: the sprite sheet, written strip by strip,
and the frames that GIF and APNG play on their canvas, made one at a time
(the files are vekanim_tools.convert.png's, apng's and gif's)."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import IO, overload

import numpy as np
from PIL import Image

from vekanim_tools import DEFAULT_SHADOW_OPACITY, Compression
from vekanim_tools.convert.canvas import Canvas, Playback
from vekanim_tools.convert.loading import Frame
from vekanim_tools.convert.packing import Layout
from vekanim_tools.convert.png import PngWriter

#: About how many bytes of a sprite sheet are made and written at a time:
#: the strip made, its filtered rows, and on two threads the strip before
#: it being compressed hold about twice this.
STRIP_BYTES = 2 << 20


def sheet_strips(frames: Sequence[Frame], layout: Layout, strip_bytes: int = STRIP_BYTES) -> Iterator[np.ndarray]:
    """The sprite sheet from top to bottom, as (rows, width, 4) RGBA arrays
    of about `strip_bytes` each (at least one row), every frame painted
    where `layout` places it; so that no more than one strip is held, and
    the frames that cross it: each frame is decoded once, when the first
    strip that it reaches is made, and let go after its last row (before
    frames that start lower are decoded)."""
    rows = max(1, strip_bytes // max(1, layout.width * 4))
    # The frames not yet reached, the highest last.
    waiting = sorted(
        ((y, x, k) for k, (f, (x, y)) in enumerate(zip(frames, layout.places)) if not f.empty), reverse=True
    )
    # The frames reached and not yet painted to their last row: (y, x, pixels).
    painting: list[tuple[int, int, np.ndarray]] = []
    for top in range(0, layout.height, rows):
        bottom = min(top + rows, layout.height)
        strip = np.zeros((bottom - top, layout.width, 4), np.uint8)
        painting = [held for held in painting if _paint(strip, top, *held)]
        while waiting and waiting[-1][0] < bottom:
            y, x, k = waiting.pop()
            painting.append((y, x, frames[k].pixels))
            if not _paint(strip, top, *painting[-1]):
                painting.pop()
        yield strip


def _paint(strip: np.ndarray, top: int, y: int, x: int, pixels: np.ndarray) -> bool:
    """Paints the rows of a frame's `pixels` placed at (x, y) of the sheet
    that fall in `strip`, the sheet's rows from `top`; whether the frame
    goes on below the strip."""
    bottom = top + len(strip)
    height, width = int(pixels.shape[0]), int(pixels.shape[1])
    strip[max(y, top) - top : min(y + height, bottom) - top, x : x + width] = pixels[max(top - y, 0) : bottom - y]
    return y + height > bottom


def save_sheet(
    frames: Sequence[Frame], layout: Layout, fp: IO[bytes], compression: Compression = "default", threads: int = 1
) -> None:
    """The sprite sheet as a PNG file, written strip by strip, the strips
    compressed on `threads` - 1 threads beside the one that makes them (the
    file is the same on any number)."""
    with contextlib.ExitStack() as stack:
        pool = stack.enter_context(ThreadPoolExecutor(threads - 1)) if threads > 1 else None
        png = PngWriter(fp, layout.width, layout.height, compression, pool, threads - 1)
        for strip in sheet_strips(frames, layout):
            png.add(strip)
        png.close()


def faded(image: Image.Image, opacity: float) -> Image.Image:
    """`image` with its alpha scaled by `opacity` (0 to 1)."""
    out = image.copy()
    out.putalpha(image.getchannel("A").point(lambda a: round(a * opacity)))
    return out


class AnimationFrames(Sequence[np.ndarray]):
    """The frames that GIF and APNG play, as (height, width, 4) RGBA arrays,
    each placed by its offsets on `canvas`, with the frame beneath them
    drawn under every one and, under each frame, its shadow frame at
    `shadow_opacity`. A frame is made when it is asked for and not kept, so
    that the writers hold no more than the frames they work on; what lies
    beneath every frame (the background frame, a single shadow frame) is
    drawn once and kept, a shadow frame that lies beneath one frame only
    is made with it."""

    def __init__(self, play: Playback, canvas: Canvas, shadow_opacity: float = DEFAULT_SHADOW_OPACITY) -> None:
        self.play = play
        self.canvas = canvas
        self.shadow_opacity = shadow_opacity
        under = play.under
        self._base: Image.Image | None = None
        if under is not None:
            self._base = Image.new("RGBA", (canvas.width, canvas.height), (0, 0, 0, 0))
            if not under.empty:
                self._base.alpha_composite(under.image, canvas.place(under))
        shadows = {s.index for s in play.shadows if s is not None}
        # The faded shadow frame that lies beneath every frame, if only one does.
        self._shade: tuple[int, Image.Image] | None = None
        if len(shadows) == 1 and len(play.shadows) > 1:
            shadow = play.shadows[0]
            assert shadow is not None
            if not shadow.empty:
                self._shade = (shadow.index, faded(shadow.image, shadow_opacity))

    def _faded(self, shadow: Frame) -> Image.Image:
        """A shadow frame as it is drawn beneath a frame."""
        if self._shade is not None and self._shade[0] == shadow.index:
            return self._shade[1]
        return faded(shadow.image, self.shadow_opacity)

    def __len__(self) -> int:
        return len(self.play.frames)

    @overload
    def __getitem__(self, i: int) -> np.ndarray: ...
    @overload
    def __getitem__(self, i: slice) -> list[np.ndarray]: ...
    def __getitem__(self, i: int | slice) -> np.ndarray | list[np.ndarray]:
        if isinstance(i, slice):
            return [self[j] for j in range(*i.indices(len(self)))]
        f = self.play.frames[i]
        canvas = self.canvas
        shadow = self.play.shadow_of(i)
        if shadow is not None and shadow.empty:
            shadow = None
        if self._base is None and shadow is None:
            # Nothing beneath: the frame's pixels go onto a clear canvas unchanged.
            pixels = np.zeros((canvas.height, canvas.width, 4), np.uint8)
            if not f.empty:
                x, y = canvas.place(f)
                pixels[y : y + f.height, x : x + f.width] = f.pixels
            return pixels
        if self._base is not None:
            img = self._base.copy()
        else:
            img = Image.new("RGBA", (canvas.width, canvas.height), (0, 0, 0, 0))
        if shadow is not None:
            img.alpha_composite(self._faded(shadow), canvas.place(shadow))
        if not f.empty:
            img.alpha_composite(f.image, canvas.place(f))
        return np.asarray(img)

    def __iter__(self) -> Iterator[np.ndarray]:
        return (self[i] for i in range(len(self)))

    def alone(self, i: int) -> int | None:
        """The index of the frame whose pixels the i-th canvas is, exactly
        (it fills the canvas and nothing lies beneath it), else None."""
        f = self.play.frames[i]
        shadow = self.play.shadow_of(i)
        if self._base is not None or (shadow is not None and not shadow.empty) or f.empty:
            return None
        fills = (f.width, f.height) == (self.canvas.width, self.canvas.height) and self.canvas.place(f) == (0, 0)
        return f.index if fills else None


def animation_frames(
    play: Playback, canvas: Canvas, shadow_opacity: float = DEFAULT_SHADOW_OPACITY
) -> AnimationFrames:
    """The frames that GIF and APNG play (see AnimationFrames)."""
    return AnimationFrames(play, canvas, shadow_opacity)
