"""Animated GIF, written frame by frame.

Every frame is made from the animation's palette indices where they can
serve: the file's global colour table is the animation's palette, with one
index that no visible pixel uses reserved for transparency, so colours come
out exact. A frame falls back to its own colour table, made from its RGBA
canvas (exact up to 255 colours, else Pillow's median cut), where the
indices cannot serve: no free index, a shadow frame or one drawn over a
shadow, or translucent colours drawn over something visible. GIF has
one-bit transparency: pixels whose alpha is below GIF_ALPHA_THRESHOLD are
transparent, the others opaque with their colour.

Each frame is stored cut to its visible box and cleared after it shows
(disposal 2); a frame with no visible pixel is stored as one transparent
pixel, so that every frame has a picture of its own. Frame times are
spread over whole hundredths so that each frame starts at its exact time
rounded (vekanim_tools.convert.timing).
"""

from __future__ import annotations

import struct
from collections.abc import Sequence
from typing import IO

import numpy as np
from PIL import GifImagePlugin, Image

from vekanim_tools._core.geometry import Canvas, visible_box
from vekanim_tools.convert.canvas import Playback
from vekanim_tools.convert.loading import ConversionError, Frame
from vekanim_tools.convert.timing import LOOP_FOREVER, gif_repeats, gif_times

GIF_ALPHA_THRESHOLD = 128
# GIF stores sides and delays (in hundredths of a second) in 16 bits.
GIF_MAX_SIDE = 65535
GIF_MAX_DELAY_CS = 65535
_COLORS = 256
_DISPOSE_TO_BACKGROUND = 2


def loop_extension(repeats: int) -> bytes:
    """The application extension that has a GIF played `repeats` more
    times after the first (0: forever)."""
    return b"!\xff\x0bNETSCAPE2.0\x03\x01" + struct.pack("<H", repeats) + b"\x00"


def transparent_index(frames: Sequence[Frame], colors: np.ndarray) -> int | None:
    """An index that no frame shows as visible in a GIF (the highest such), or
    None when all are used."""
    solid = colors[:, 3] >= GIF_ALPHA_THRESHOLD
    used = np.zeros(_COLORS, bool)
    for f in frames:
        idx = f.indices
        if idx is not None and idx.size:
            used[np.unique(idx[idx >= 0])] = True
    free = np.flatnonzero(~(used & solid))
    return int(free[-1]) if len(free) else None


def index_canvas(
    play: Playback, canvas: Canvas, i: int, colors: np.ndarray, key: int, under_indices: np.ndarray | None = None
) -> np.ndarray | None:
    """The i-th frame that plays as GIF indices on `canvas` (`key` where it
    is transparent), drawn as the RGBA frames are: None where the palette
    indices cannot say what the RGBA frame shows. `under_indices` are those
    of the frame beneath every frame (play.under), when there is one."""
    frame = play.frames[i]
    under = play.under if play.under is not None and not play.under.empty else None
    if play.shadow_of(i) is not None or (under is not None and under_indices is None):
        return None
    idx = frame.indices
    if idx is None:
        return None
    alpha = colors[:, 3]
    out = np.full((canvas.height, canvas.width), key, np.uint8)
    beneath = np.zeros(out.shape, bool)
    if under is not None:
        assert under_indices is not None
        x, y = canvas.place(under)
        a = alpha[np.maximum(under_indices, 0)] * (under_indices >= 0)
        region = out[y : y + under.height, x : x + under.width]
        region[a >= GIF_ALPHA_THRESHOLD] = under_indices[a >= GIF_ALPHA_THRESHOLD]
        beneath[y : y + under.height, x : x + under.width] = a > 0
    if frame.empty:
        return out
    x, y = canvas.place(frame)
    a = alpha[np.maximum(idx, 0)] * (idx >= 0)
    below = beneath[y : y + frame.height, x : x + frame.width]
    if ((a > 0) & (a < 255) & below).any():
        return None  # a blend of two colours: no index holds it
    region = out[y : y + frame.height, x : x + frame.width]
    if under is None:
        region[...] = np.where(a >= GIF_ALPHA_THRESHOLD, idx, key)
    else:
        shown = (a == 255) | ((a >= GIF_ALPHA_THRESHOLD) & ~below)
        region[shown] = idx[shown]
    return out


def quantised(rgba: np.ndarray) -> tuple[np.ndarray, bytes, int]:
    """A canvas's GIF indices, colour table and transparent index from its
    RGBA pixels: exact up to 255 colours, else reduced by median cut."""
    solid = rgba[..., 3] >= GIF_ALPHA_THRESHOLD
    rgb = np.where(solid[..., None], rgba[..., :3], 0).astype(np.uint8)
    codes = (rgb[..., 0].astype(np.uint32) << 16) | (rgb[..., 1].astype(np.uint32) << 8) | rgb[..., 2]
    found, inverse = np.unique(codes[solid], return_inverse=True)
    if len(found) < _COLORS:
        key = len(found)
        out = np.full(solid.shape, key, np.uint8)
        out[solid] = inverse
        table = np.stack([(found >> 16) & 255, (found >> 8) & 255, found & 255], axis=1).astype(np.uint8)
    else:
        image = Image.frombytes("RGB", (rgb.shape[1], rgb.shape[0]), rgb.tobytes())
        reduced = image.quantize(colors=_COLORS - 1, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
        key = _COLORS - 1
        out = np.asarray(reduced).copy()
        out[~solid] = key
        table = np.asarray(reduced.getpalette() or [], np.uint8).reshape(-1, 3)
    palette = np.zeros((_COLORS, 3), np.uint8)
    palette[: len(table)] = table[:_COLORS]
    return out, palette.tobytes(), key


class GifWriter:
    """Writes a GIF that plays `loop` times (0: forever) to `fp` one canvas
    at a time; identical canvases in a row are stored once, shown for their
    times together."""

    def __init__(self, fp: IO[bytes], canvas: Canvas, palette: bytes, loop: int = LOOP_FOREVER) -> None:
        self.fp = fp
        self.palette = palette
        self._pending: tuple[np.ndarray, bytes | None, int] | None = None
        self._shown = 0
        fp.write(b"GIF89a" + struct.pack("<HHBBB", canvas.width, canvas.height, 0xF7, 0, 0) + palette)
        repeats = gif_repeats(loop)
        if repeats is not None:
            fp.write(loop_extension(repeats))

    def add(self, indices: np.ndarray, local_palette: bytes | None, key: int, time_ms: int) -> None:
        """One canvas of GIF indices shown for `time_ms` (whole hundredths);
        `local_palette` its own colour table (None: the file's), `key` its
        transparent index."""
        pending = self._pending
        if pending is not None and pending[1:] == (local_palette, key) and np.array_equal(pending[0], indices):
            self._shown += time_ms
            if self._shown // 10 > GIF_MAX_DELAY_CS:
                raise ConversionError(
                    f"a GIF cannot show one picture for more than {GIF_MAX_DELAY_CS / 100} s; identical frames in"
                    f" a row here last {self._shown / 1000} s (raise --fps or choose other formats)"
                )
            return
        self._flush()
        self._pending = (indices, local_palette, key)
        self._shown = time_ms

    def close(self) -> None:
        self._flush()
        self.fp.write(b";")

    def _flush(self) -> None:
        if self._pending is None:
            return
        indices, local_palette, key = self._pending
        box = visible_box(indices != key) or (0, 0, 1, 1)
        left, top, right, bottom = box
        cut = np.ascontiguousarray(indices[top:bottom, left:right])
        picture = Image.frombytes("P", (right - left, bottom - top), cut.tobytes())
        picture.putpalette(local_palette or self.palette)
        for chunk in GifImagePlugin.getdata(
            picture,
            (left, top),
            duration=self._shown,
            disposal=_DISPOSE_TO_BACKGROUND,
            transparency=key,
            include_color_table=local_palette is not None,
        ):
            self.fp.write(chunk)
        self._pending = None


def save_gif(
    play: Playback,
    canvas: Canvas,
    images: Sequence[np.ndarray],
    fp: IO[bytes],
    fps: float,
    colors: np.ndarray | None,
    loop: int = LOOP_FOREVER,
) -> int:
    """Writes the GIF of the frames that play at `fps`, `loop` times (0:
    forever), frame by frame, and returns how many frames fell back to a
    colour table of their own; `images` holds their RGBA canvases, asked
    for only by the frames that fall back."""
    key = None if colors is None else transparent_index([*play.frames, *([play.under] if play.under else [])], colors)
    palette = np.zeros((_COLORS, 3), np.uint8)
    if colors is not None:
        palette[: len(colors)] = colors[:_COLORS, :3]
    fallbacks = 0
    under_indices = None if play.under is None or colors is None or key is None else play.under.indices
    writer = GifWriter(fp, canvas, palette.tobytes(), loop)
    times = gif_times(fps, len(images))
    for i in range(len(images)):
        indices = None
        if colors is not None and key is not None:
            indices = index_canvas(play, canvas, i, colors, key, under_indices)
        if indices is not None and key is not None:
            writer.add(indices, None, key, times[i])
        else:
            fallbacks += 1
            writer.add(*quantised(images[i]), times[i])
    writer.close()
    return fallbacks
