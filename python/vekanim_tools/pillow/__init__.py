"""A Pillow plug-in for VEK animations.

    from PIL import Image, ImageSequence
    import vekanim_tools.pillow

    vekanim_tools.pillow.register()                  # once; palette=... for files whose palette is elsewhere
    with Image.open("walk.vek") as im:
        print(im.format, im.mode, im.size, im.n_frames)
        for frame in ImageSequence.Iterator(im):
            print(frame.info["offset"], frame.info["box"], frame.info["shadow"])

Importing this module registers nothing; :func:`register` does, once. Every
frame lies on the animation's canvas (the smallest box that holds every
frame at its offsets, as the converter's), so that ``size`` is the same for
all frames, as for Pillow's GIF and APNG. ``info`` of the current frame
holds ``speed``, ``box`` (the frame's own (x, y, width, height) on the
canvas), ``offset`` (its (offset_x, offset_y)), ``origin`` (where offset
(0, 0) lies on the canvas), ``shadow``, ``background``, and for Pillow's
GIF and APNG writers ``duration`` (100 ms: the converter's default rate),
``loop`` (0: forever) and ``disposal`` (2: each frame on a clear canvas, as
both writers read it), so that ``im.save("walk.gif", save_all=True)`` and
``im.save("walk.png", save_all=True)`` play as the converter's pictures.

Palette indices: frames open in mode "RGBA" (colours) by default; in "P"
or "PA" they hold the animation's palette indices, its colours (RGBA) the
image's palette. "P" gives uncovered pixels the first fully clear colour
(``info["transparency"]``; refused when the palette has none), "PA" index
0 and alpha 0 there. Ask with ``register(mode="PA")``, ``open(path,
mode="P")`` or Pillow's ``im.draft("P", None)`` before a frame is loaded::

    with vekanim_tools.pillow.open("walk.vek", mode="PA") as im:
        indices = im.getchannel("P")

"P" and "PA" pictures saved as VEK keep their indices (and their palette).

Opening reads the header and finds where each frame's record lies; Pillow
loads a frame's pixels through the decoder registered as "VEK" (the native
decoder of vekanim_tools.native), reading only that frame's record, when
they are first asked for. The limits of vekanim_tools.limits (Pillow's
``Image.MAX_IMAGE_PIXELS``) are checked before anything is decoded. The
palette is the file the animation names, searched from its folder upwards
as the module searches; else the one given to :func:`register`;
:func:`open` takes one for a single file, and also reads bytes and file
objects.

Errors follow Pillow: what is not a VEK animation is not identified
(``UnidentifiedImageError`` from ``Image.open`` and :func:`open`); a VEK
animation that cannot be read (no palette, counts beyond the file) raises
:class:`VekImageError`, an OSError that is also a ``VekLoadError``.

Saving (``im.save("new.vek", save_all=True, append_images=[...])``): see
vekanim_tools.pillow.saving and :func:`save`. Frames unchanged from a VEK
image keep what the file holds, and no palette is written while the palette
reference still leads to the same colours from the new file; elsewhere the
save is refused, in one line, before anything is written (give
``palette_out`` or ``root`` to write the palette too); other pictures go
through the builder. The format has no field for a frame's time, so
Pillow's ``duration`` is not stored.
"""

from __future__ import annotations

import contextlib
import io
import os
from typing import IO

from PIL import Image, UnidentifiedImageError

from vekanim_tools import limits
from vekanim_tools._core.picture_guard import announced
from vekanim_tools._core.safe_open import open_regular
from vekanim_tools.errors import VekLoadError, as_kind
from vekanim_tools.native import Palette
from vekanim_tools.native.opened import OpenedAnimation, drawing_colors
from vekanim_tools.pillow import settings
from vekanim_tools.pillow.image import DECODER, FORMAT, MODES, VekDecoder, VekImageError, VekImageFile, _accept
from vekanim_tools.pillow.saving import save, save_all_handler, save_handler

EXTENSIONS = (".vek",)
MIME = "image/x-vek"

_registered = [False]


def _opened_palette(opened: OpenedAnimation) -> Palette:
    """The colours of the palette `opened` found, else those given to
    register(); VekImageError when there are neither."""
    import numpy as np

    with contextlib.suppress(OSError):
        if opened.palette() is None and settings.registered_palette() is not None:
            return settings.registered_palette()
    try:
        return np.frombuffer(drawing_colors(opened), np.uint8).reshape(-1, 4)
    except VekLoadError as e:
        raise as_kind(e, VekImageError) from None


def open(
    source: str | bytes | os.PathLike[str] | IO[bytes] | OpenedAnimation,
    palette: Palette = None,
    *,
    mode: str | None = None,
) -> Image.Image:
    """Opens one VEK animation as a Pillow image: `source` a path, the
    file's bytes, a binary file object or an animation opened already
    (vekanim_tools.native.opened: the palette it found is used); `palette`
    a palette file or colours, used instead of the one the animation names;
    `mode` one of MODES ("P" and "PA": palette indices). Raises
    UnidentifiedImageError for what is not a VEK animation."""
    # Its frames are loaded by Pillow, through the plug-in's decoder.
    Image.register_decoder(DECODER, VekDecoder)
    filename: str | bytes | None = None
    fp: IO[bytes]
    if isinstance(source, OpenedAnimation):
        # Read through the descriptor opened, in the colours found then.
        palette = _opened_palette(source) if palette is None else palette
        filename = os.fsdecode(source.source)
        fp = os.fdopen(os.dup(source.file.fd), "rb")
        fp.seek(0)
    elif isinstance(source, (str, os.PathLike)):
        # A regular file only, opened without blocking (a FIFO would hang).
        filename = os.fspath(source)
        with open_regular(filename) as f:
            fp = os.fdopen(os.dup(f.fd), "rb")
    else:
        fp = io.BytesIO(source) if isinstance(source, bytes) else source
    shown = os.fsdecode(filename) if filename is not None else "<VEK data>"
    try:
        im = VekImageFile(fp, filename, palette=palette, mode=mode)
    except SyntaxError as e:
        if filename is not None:
            fp.close()
        raise UnidentifiedImageError(f"cannot identify image file {shown!r}: {e}") from None
    except BaseException:
        if filename is not None:
            fp.close()
        raise
    if filename is not None:
        im._exclusive_fp = True  # the image closes the file it was opened from
    try:
        # The canvas every frame is drawn on, under Pillow's pixel limit as
        # Image.open holds any picture to it.
        limits.check_pixels(announced(*im.size, frames=1), shown)
    except BaseException:
        im.close()
        raise
    return im


def register(
    *,
    palette: Palette = None,
    root: str | os.PathLike[str] | None = None,
    allow_outside: bool = False,
    mode: str = "RGBA",
) -> None:
    """Makes Pillow open and save VEK files; `palette` is used for files
    whose own palette is not found; `mode` is the mode they open in (one of
    MODES: "P" and "PA" give palette indices). The palette a file names is looked for
    only inside `root` (by default: the current folder for files inside it,
    else the file's folder), unless `allow_outside` (see
    vekanim_tools._core.confine). Calling it again only changes these."""
    if mode not in MODES:
        raise ValueError(f"VEK images open in the modes {', '.join(MODES)}, not {mode!r}")
    settings.remember(palette, root, allow_outside, mode)
    if _registered[0]:
        return
    Image.register_open(FORMAT, VekImageFile, _accept)
    Image.register_decoder(DECODER, VekDecoder)
    Image.register_save(FORMAT, save_handler)
    Image.register_save_all(FORMAT, save_all_handler)
    for ext in EXTENSIONS:
        Image.register_extension(FORMAT, ext)
    Image.register_mime(FORMAT, MIME)
    _registered[0] = True


__all__ = ["FORMAT", "MODES", "VekImageError", "VekImageFile", "open", "register", "save"]
