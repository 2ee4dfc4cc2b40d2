"""A sprite sheet cut into cells of one size (vekanim-build --grid) as it
is read, so that the builder holds a strip of cell rows, not the sheet."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING

from vekanim_tools._core.picture_guard import PictureRefused, open_picture
from vekanim_tools._core.png_rows import png_strips
from vekanim_tools._core.safe_open import open_regular
from vekanim_tools.build.sources import CommandError, unreadable

if TYPE_CHECKING:
    from vekanim_tools.build.frames import Array


def sheet_cells(path: Path, grid: tuple[int, int], count: int | None) -> Iterator[Array]:
    """The sheet's cells of `grid`, row by row (the first `count`), each a
    view of the strip of rows it was cut from: a PNG is read a strip of
    cell rows at a time (see png_rows), and no further than the last cell
    wanted; other pictures are decoded whole."""
    w, h = grid
    if w < 1 or h < 1:
        raise CommandError(f"--grid {w}x{h}: cells need a width and height of at least 1")
    from vekanim_tools.build.frames import STRIP_PIXELS, pillow_rgba

    try:
        with open_regular(path) as f, open_picture(f) as im:
            width, height = im.size
            cols, rows = width // w, height // h
            if count is not None and not 1 <= count <= cols * rows:
                raise CommandError(f"{path}: --count {count}, but the sheet holds {cols * rows} cells of {w}x{h}")
            left = cols * rows if count is None else count
            cell_rows = h * max(1, STRIP_PIXELS // max(1, width * h))
            strips = png_strips(f, cell_rows) if im.format == "PNG" else None
            for top, strip, lead in strips if strips is not None else [(0, im, 0)]:
                rgba = pillow_rgba(strip, (0, lead, width, strip.height))
                for y in range(0, rgba.shape[0] - h + 1, h):
                    if (top + y) // h >= rows:
                        break
                    for x in range(0, cols * w, w):
                        if not left:
                            return
                        left -= 1
                        yield rgba[y : y + h, x : x + w]
    except PictureRefused as e:
        raise CommandError(str(e)) from None
    except (OSError, ValueError) as e:
        raise unreadable(path, e) from None
