"""A sprite sheet cut into cells of one size (vekanim-build --grid) as it
is read, so that the builder holds a strip of cell rows, not the sheet."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING

from vekanim_tools._core.picture_guard import PictureRefused, open_picture
from vekanim_tools._core.png_rows import png_strips
from vekanim_tools._core.safe_open import RegularFile, open_regular
from vekanim_tools._core.wording import picture_unreadable
from vekanim_tools.errors import CommandError

if TYPE_CHECKING:
    from vekanim_tools.build.frames import Array


def sheet_cells(
    path: Path, grid: tuple[int, int], count: int | None, opened: RegularFile | None = None
) -> Iterator[Array]:
    """The cells of `grid` of the sheet `path` (read from `opened` when
    given), row by row (the first `count`), each a view of the row of cells
    it was cut from: a PNG is read a strip of rows at a time (see png_rows)
    into one row of cells at a time, and no further than the last cell
    wanted; other pictures are decoded whole."""
    w, h = grid
    if w < 1 or h < 1:
        raise CommandError(f"--grid {w}x{h}: cells need a width and height of at least 1")
    from vekanim_tools.build.frames import STRIP_PIXELS, pillow_rgba

    try:
        with contextlib.ExitStack() as stack:
            f = opened if opened is not None else stack.enter_context(open_regular(path))
            im = stack.enter_context(open_picture(f))
            width, height = im.size
            cols, rows = width // w, height // h
            if count is not None and not 1 <= count <= cols * rows:
                raise CommandError(f"--count {count}, but the sheet holds {cols * rows} cells of {w}x{h}", path)
            left = cols * rows if count is None else count
            strips = png_strips(f, max(1, STRIP_PIXELS // max(1, width))) if im.format == "PNG" else None
            bands = _bands((pillow_rgba(strip, (0, lead, width, strip.height))
                            for _, strip, lead in (strips if strips is not None else [(0, im, 0)])), h, width)
            for _, band in zip(range(rows), bands):
                for x in range(0, cols * w, w):
                    if not left:
                        return
                    left -= 1
                    yield band[:, x : x + w]
    except PictureRefused:
        raise  # it names the picture and says why
    except (OSError, ValueError) as e:
        raise CommandError(picture_unreadable(e), path) from None


def _bands(strips: Iterator[Array], h: int, width: int) -> Iterator[Array]:
    """The rows of `strips` (RGBA, one after the other) in bands of `h`
    rows, each band a new array; rows left over at the end are dropped."""
    import numpy as np

    band, filled = np.empty((h, width, 4), np.uint8), 0
    for rgba in strips:
        pos = 0
        while pos < len(rgba):
            take = min(h - filled, len(rgba) - pos)
            band[filled : filled + take] = rgba[pos : pos + take]
            filled, pos = filled + take, pos + take
            if filled == h:
                yield band
                band, filled = np.empty((h, width, 4), np.uint8), 0
