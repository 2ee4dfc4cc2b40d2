"""Pictures from strangers (PNG, GIF, APNG), opened for the builder and the
palette readers with the same limits as animations, checked from what the
picture's header announces before any pixel is decoded. Only those formats
are opened, told by their first bytes (see picture_kind).

A 46 KB GIF can announce 2000 frames of 4000 x 4000 pixels; a small PNG a
canvas of 9000 x 9000. Every frame counts against the per-frame limit and
all frames of an animated picture together against the animation limit of
vekanim_tools.limits.

    with open_picture("run.gif") as im:
        ...  # im.n_frames frames of im.size, within the limits
"""

from __future__ import annotations

import contextlib
import io
import os
from collections.abc import Callable, Iterator
from typing import IO, TYPE_CHECKING

from vekanim_tools import limits
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.picture_kind import screen
from vekanim_tools._core.safe_open import RegularFile, StrPath, open_regular
from vekanim_tools.errors import PictureRefused as PictureRefused, as_kind  # also importable from here

if TYPE_CHECKING:
    from PIL import Image


#: The formats opened, as Pillow names them (APNG is "PNG").
FORMATS = ("PNG", "GIF")


def announced(width: int, height: int, frames: int) -> limits.Announced:
    """What a picture of `frames` frames of width x height announces."""
    pixels = width * height
    return limits.Announced(
        frame_count=frames,
        remaining=0,
        rows=0,
        max_frame_pixels=pixels,
        total_pixels=frames * pixels,
        sizes=lambda: [(width, height)],
    )


def _screen(read_at: Callable[[int, int], bytes], size: int, name: str) -> None:
    try:
        screen(read_at, size, FORMATS)
    except PictureRefused as e:
        raise PictureRefused(f"{name}: {e}") from None


@contextlib.contextmanager
def open_picture(path: StrPath | RegularFile, data: bytes | None = None) -> Iterator[Image.Image]:
    """The picture at `path` opened (a regular file, without blocking; or
    the file already open there), not yet decoded; or, with `data`, the
    picture those bytes of it hold. Raises PictureRefused for one of
    another format, over the limits or that runs out of memory while the
    block decodes it, OSError when it cannot be opened or read."""
    from PIL import Image

    name = display(path.name if isinstance(path, RegularFile) else path)
    with contextlib.ExitStack() as stack:
        if data is not None:
            fp: IO[bytes] = io.BytesIO(data)
            _screen(lambda offset, count: data[offset : offset + count], len(data), name)
        else:
            f = path if isinstance(path, RegularFile) else stack.enter_context(open_regular(path))
            _screen(f.read_at, f.size, name)
            fp = stack.enter_context(os.fdopen(os.dup(f.fd), "rb"))
        try:
            with Image.open(fp, formats=FORMATS) as im:
                width, height = im.size
                limits.check_pixels(announced(width, height, getattr(im, "n_frames", 1)), name)
                yield im
        except limits.PixelLimitError as e:
            raise as_kind(e, PictureRefused) from None
        except limits.DecompressionBombError as e:  # Pillow's own, while it decodes
            raise PictureRefused(str(e), name) from None
        except MemoryError:
            raise PictureRefused("not enough memory to decode this picture", name) from None
        except (SyntaxError, ValueError, EOFError) as e:
            if isinstance(e, PictureRefused):
                raise
            raise PictureRefused(f"cannot read the picture: {e}", name) from None


__all__ = ["FORMATS", "PictureRefused", "announced", "open_picture"]
