"""Pictures from rendered frames: the sprite sheet, written strip by strip,
the frames that GIF and APNG play on their canvas, made one at a time, and
the APNG file, written as its frames come (the GIF is
vekanim_tools.convert.gif's). PNG image data are filtered and compressed
here as Pillow's PNG encoder does by default."""

from __future__ import annotations

import os
import struct
import threading
import zlib
from collections.abc import Iterable, Iterator, Sequence
from fractions import Fraction
from typing import IO, overload

import numpy as np
from PIL import Image, PngImagePlugin

from vekanim_tools import DEFAULT_SHADOW_OPACITY
from vekanim_tools._core import _native
from vekanim_tools._core.geometry import frame_duration_ms, visible_box
from vekanim_tools._core.picture_kind import PNG_SIGNATURE, write_chunk
from vekanim_tools.convert.canvas import Canvas, Playback
from vekanim_tools.convert.loading import ConversionError, Frame
from vekanim_tools.convert.packing import Layout

#: About how many bytes of a sprite sheet are made and written at a time.
STRIP_BYTES = 4 << 20
#: At most this many bytes of compressed frames wait to be taken (SharedData).
SHARED_MOST = 64 << 20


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


def save_sheet(frames: Sequence[Frame], layout: Layout, path: str | os.PathLike[str]) -> None:
    """The sprite sheet as a PNG file, written strip by strip."""
    with open(path, "wb") as fp:
        png = PngWriter(fp, layout.width, layout.height)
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


# Frame data is split into chunks of at most this many bytes.
_CHUNK_MOST = 1 << 20
_APNG_MAX_DELAY = 65535  # numerator and denominator are 16 bits
_RGBA_8 = (8, 6, 0, 0, 0)  # bit depth, colour type, compression, filter, interlace


class ApngWriter:
    """Writes a looping APNG to `fp` (a file open for writing and seeking)
    one RGBA canvas at a time. Each frame replaces the one before (no
    disposal, source blend) and, after the first, is stored cut to the box
    where it differs from it; identical canvases in a row are stored once,
    shown for their times together; canvases that are all the same make a
    plain PNG. Holds the canvas waiting for its time and where it differs
    from the one before, nothing more."""

    def __init__(
        self, fp: IO[bytes], width: int, height: int, step_ms: int, shared: SharedData | None = None
    ) -> None:
        self.fp = fp
        self.step = step_ms
        self.shared = shared
        self._alone: int | None = None
        self._stored = False  # a canvas was stored
        self._pending: np.ndarray | None = None
        self._changed: np.ndarray | None = None
        self._shown = 0
        self._count = 0
        self._sequence = 0
        self._control_at = 0
        _png_header(fp, width, height)

    def add(self, pixels: np.ndarray, alone: int | None = None) -> None:
        """One canvas, a (height, width, 4) RGBA array; `alone` the index of
        the frame whose pixels it is exactly, if any: its compressed data,
        when stored whole, go to `shared` for that frame's PNG."""
        changed = None
        if self._pending is not None:
            changed = _changed(self._pending, pixels)
            if not changed.any():
                self._shown += self.step
                return
        self._flush()
        # What differs from the canvas before, which is stored when this one is.
        self._changed = changed
        self._pending = pixels
        self._alone = alone
        self._shown = self.step

    def close(self) -> None:
        if not self._stored and self._pending is not None:
            # One picture only: a plain PNG.
            _image_data(self.fp, _compressed(self._pending))
        else:
            self._flush()
            end = self.fp.tell()
            self.fp.seek(self._control_at)
            self._chunk(b"acTL", struct.pack(">II", self._count, 0))
            self.fp.seek(end)
        self._chunk(b"IEND", b"")

    def _flush(self) -> None:
        pixels = self._pending
        if pixels is None:
            return
        if not self._stored:
            # The frame count is written once it is known.
            self._control_at = self.fp.tell()
            self._chunk(b"acTL", bytes(8))
            left, top, right, bottom = 0, 0, pixels.shape[1], pixels.shape[0]
        else:
            box = visible_box(self._changed)
            assert box is not None  # identical canvases were merged
            left, top, right, bottom = box
        delay = Fraction(self._shown, 1000).limit_denominator(_APNG_MAX_DELAY)
        if delay.numerator > _APNG_MAX_DELAY:
            raise ConversionError(
                f"an APNG cannot show one picture for more than {_APNG_MAX_DELAY} s; identical frames in a row"
                f" here last {self._shown / 1000} s (raise --fps or choose other formats)"
            )
        self._chunk(
            b"fcTL",
            struct.pack(
                ">IIIIIHHBB", self._sequence, right - left, bottom - top, left, top,
                delay.numerator, delay.denominator, PngImagePlugin.Disposal.OP_NONE, PngImagePlugin.Blend.OP_SOURCE,
            ),
        )
        self._sequence += 1
        data = _compressed(pixels[top:bottom, left:right])
        whole = (left, top, right, bottom) == (0, 0, pixels.shape[1], pixels.shape[0])
        if whole and self._alone is not None and self.shared is not None:
            self.shared.put(self._alone, data)
        if not self._stored:
            _image_data(self.fp, data)  # the first frame is the picture that plain PNG readers show
        else:
            self._frame_data(data)
        self._count += 1
        self._stored = True
        self._pending = None

    def _frame_data(self, data: bytes) -> None:
        """Compressed data of a frame after the first, as numbered fdAT
        chunks of at most _CHUNK_MOST bytes."""
        view = memoryview(data)
        for start in range(0, len(view), _CHUNK_MOST):
            self._chunk(b"fdAT", struct.pack(">I", self._sequence), view[start : start + _CHUNK_MOST])
            self._sequence += 1

    def _chunk(self, kind: bytes, *parts: bytes | memoryview) -> None:
        write_chunk(self.fp, kind, *parts)


def _changed(before: np.ndarray, after: np.ndarray) -> np.ndarray:
    """Where two RGBA canvases of one size differ, a (height, width) bool
    array (each pixel compared as one 32-bit word)."""
    words_before = np.ascontiguousarray(before).view(np.uint32)[..., 0]
    words_after = np.ascontiguousarray(after).view(np.uint32)[..., 0]
    changed: np.ndarray = words_before != words_after
    return changed




def _deflater() -> zlib._Compress:
    """A compressor of filtered rows with the settings of Pillow's PNG
    encoder by default (default level, filtered strategy, 32 KiB window,
    memory level 9), so that pictures come out as Pillow would write them."""
    return zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, 15, 9, zlib.Z_FILTERED)


class PngWriter:
    """Writes one RGBA PNG to `fp` as its rows come, strip by strip, the
    rows filtered and compressed as Pillow's PNG encoder does by default
    (so the image data are those of Pillow's file), holding no more than
    one strip, the compressor's state and up to _CHUNK_MOST bytes of its
    output."""

    def __init__(self, fp: IO[bytes], width: int, height: int) -> None:
        self.fp = fp
        self.width = width
        self.height = height
        self._rows = 0
        self._above: np.ndarray | None = None
        self._deflate = _deflater()
        # Compressed data not yet written, so that chunks are not cut small.
        self._data = bytearray()
        _png_header(fp, width, height)

    def add(self, rows: np.ndarray) -> None:
        """The next rows of the picture, a (rows, width, 4) uint8 array."""
        if rows.shape[1:] != (self.width, 4) or self._rows + len(rows) > self.height:
            raise ValueError(f"rows of shape {rows.shape} do not continue a {self.width}x{self.height} RGBA picture")
        if not len(rows):
            return
        rows = np.ascontiguousarray(rows)
        self._data += self._deflate.compress(_native.filter_png_rows(rows, self._above))
        self._above = rows[-1].reshape(-1).copy()
        self._rows += len(rows)
        if len(self._data) >= _CHUNK_MOST:
            self._idat()

    def close(self) -> None:
        if self._rows != self.height:
            raise ValueError(f"{self._rows} rows written of {self.height}")
        self._data += self._deflate.flush()
        self._idat()
        write_chunk(self.fp, b"IEND")

    def _idat(self) -> None:
        with memoryview(self._data) as view:
            _image_data(self.fp, view)
        self._data.clear()


def _png_header(fp: IO[bytes], width: int, height: int) -> None:
    fp.write(PNG_SIGNATURE)
    write_chunk(fp, b"IHDR", struct.pack(">II5B", width, height, *_RGBA_8))


def _image_data(fp: IO[bytes], data: bytes | memoryview) -> None:
    """Compressed image data as IDAT chunks of at most _CHUNK_MOST bytes."""
    view = memoryview(data)
    for start in range(0, len(view), _CHUNK_MOST):
        write_chunk(fp, b"IDAT", view[start : start + _CHUNK_MOST])


def save_whole_png(pixels: np.ndarray, path: str | os.PathLike[str], shared: SharedData | None = None,
                   key: int | None = None) -> None:
    """An RGBA PNG of `pixels`, whose compressed data are taken from
    `shared` under `key` when they are there, else made here; the file is
    the same either way."""
    data = None if shared is None or key is None else shared.take(key)
    if data is None:
        data = _compressed(pixels)
    with open(path, "wb") as fp:
        _png_header(fp, pixels.shape[1], pixels.shape[0])
        _image_data(fp, data)
        write_chunk(fp, b"IEND")


class SharedData:
    """Compressed image data that two pictures hold alike, a frame's PNG and
    the APNG frame that shows that frame alone and whole, made once: the
    APNG puts them, the frame's PNG takes them. Kept only until taken, up to
    `most` bytes in all (more are made again rather than held); data for a
    key whose taker has already come and gone are not kept."""

    def __init__(self, most: int = SHARED_MOST) -> None:
        self.most = most
        self._lock = threading.Lock()
        self._data: dict[int, bytes] = {}
        self._taken: set[int] = set()
        self._size = 0

    def put(self, key: int, data: bytes) -> None:
        with self._lock:
            if key in self._taken or key in self._data or self._size + len(data) > self.most:
                return
            self._data[key] = data
            self._size += len(data)

    def take(self, key: int) -> bytes | None:
        with self._lock:
            self._taken.add(key)
            data = self._data.pop(key, None)
            if data is not None:
                self._size -= len(data)
            return data


def _compressed(pixels: np.ndarray) -> bytes:
    """The filtered, compressed rows of RGBA pixels, as Pillow's PNG
    encoder makes them with its default settings."""
    deflate = _deflater()
    return deflate.compress(_native.filter_png_rows(np.ascontiguousarray(pixels))) + deflate.flush()


def save_apng(
    images: Iterable[np.ndarray],
    path: str | os.PathLike[str],
    fps: float,
    shared: SharedData | None = None,
    alone: Sequence[int | None] = (),
) -> None:
    """Animated PNG, lossless, written as the canvases come: every frame is
    the whole canvas and replaces the previous one. alone[i] is the frame
    whose pixels canvas i is exactly, whose compressed data go to `shared`
    (see ApngWriter.add)."""
    with open(path, "wb") as fp:
        writer: ApngWriter | None = None
        for i, pixels in enumerate(images):
            if writer is None:
                writer = ApngWriter(fp, pixels.shape[1], pixels.shape[0], frame_duration_ms(fps), shared)
            writer.add(pixels, alone[i] if i < len(alone) else None)
        if writer is None:
            raise ConversionError("no frames to play")
        writer.close()
