"""The APNG file, written as its canvases come: each frame after the first
stored cut to where it differs from the one before. Frame times are whole
milliseconds, spread as the sheet's JSON spreads them
(vekanim_tools.convert.timing)."""

from __future__ import annotations

import contextlib
import struct
from collections import deque
from collections.abc import Iterable, Sequence
from concurrent.futures import Executor, Future, ThreadPoolExecutor
from fractions import Fraction
from typing import IO

import numpy as np
from PIL import PngImagePlugin

from vekanim_tools._core.geometry import visible_box
from vekanim_tools.convert.loading import ConversionError
from vekanim_tools.convert.timing import LOOP_FOREVER, frame_times
from vekanim_tools.convert import png
from vekanim_tools import Compression
from vekanim_tools._core.picture_kind import write_chunk
from vekanim_tools.convert.png import SharedData, compressed, image_data, png_header

_APNG_MAX_DELAY = 65535  # numerator and denominator are 16 bits


class ApngWriter:
    """Writes an APNG that plays `loop` times (0: forever) to `fp` (a file
    open for writing and seeking) one RGBA canvas at a time. Each frame replaces the one before (no
    disposal, source blend) and, after the first, is stored cut to the box
    where it differs from it; identical canvases in a row are stored once,
    shown for their times together; canvases that are all the same make a
    plain PNG. With `pool`, frames are compressed on it, up to `ahead` of
    them at once, and written in order as they are done. Holds the canvas
    waiting for its time and where it differs from the one before, and the
    frames being compressed, nothing more."""

    def __init__(
        self,
        fp: IO[bytes],
        width: int,
        height: int,
        shared: SharedData | None = None,
        compression: Compression = "default",
        pool: Executor | None = None,
        ahead: int = 1,
        loop: int = LOOP_FOREVER,
    ) -> None:
        self.fp = fp
        self.loop = loop
        self.pool = pool
        self.ahead = max(1, ahead)
        # Frames stored, not yet written: (fcTL fields after the sequence
        # number, compressed data, the frame whose PNG may take them).
        self._queue: deque[tuple[tuple[int, ...], Future[bytes] | bytes, int | None]] = deque()
        self.shared = shared
        self.compression: Compression = compression
        self._alone: int | None = None
        self._stored = False  # a canvas was stored
        self._pending: np.ndarray | None = None
        self._changed: np.ndarray | None = None
        self._shown = 0
        self._count = 0
        self._sequence = 0
        self._control_at = 0
        png_header(fp, width, height)

    def add(self, pixels: np.ndarray, time_ms: int, alone: int | None = None) -> None:
        """One canvas, a (height, width, 4) RGBA array shown for `time_ms`;
        `alone` the index of the frame whose pixels it is exactly, if any:
        its compressed data, when stored whole, go to `shared` for that
        frame's PNG."""
        changed = None
        if self._pending is not None:
            changed = _changed(self._pending, pixels)
            if not changed.any():
                self._shown += time_ms
                return
        self._flush()
        # What differs from the canvas before, which is stored when this one is.
        self._changed = changed
        self._pending = pixels
        self._alone = alone
        self._shown = time_ms

    def close(self) -> None:
        if not self._stored and self._pending is not None:
            # One picture only: a plain PNG.
            image_data(self.fp, compressed(self._pending, self.compression))
        else:
            self._flush()
            while self._queue:
                self._write_next()
            end = self.fp.tell()
            self.fp.seek(self._control_at)
            self._chunk(b"acTL", struct.pack(">II", self._count, self.loop))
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
        crop = pixels[top:bottom, left:right]
        data: Future[bytes] | bytes = (
            compressed(crop, self.compression) if self.pool is None
            else self.pool.submit(compressed, crop, self.compression)
        )
        whole = (left, top, right, bottom) == (0, 0, pixels.shape[1], pixels.shape[0])
        control = (right - left, bottom - top, left, top, delay.numerator, delay.denominator)
        self._queue.append((control, data, self._alone if whole else None))
        self._count += 1
        self._stored = True
        self._pending = None
        while len(self._queue) > (self.ahead if self.pool is not None else 0):
            self._write_next()

    def _write_next(self) -> None:
        """The frame stored first of those not yet written, once compressed."""
        control, done, alone = self._queue.popleft()
        data = done if isinstance(done, bytes) else done.result()
        first = self._sequence == 0
        self._chunk(
            b"fcTL",
            struct.pack(
                ">IIIIIHHBB", self._sequence, *control,
                PngImagePlugin.Disposal.OP_NONE, PngImagePlugin.Blend.OP_SOURCE,
            ),
        )
        self._sequence += 1
        if alone is not None and self.shared is not None:
            self.shared.put(alone, data)
        if first:
            image_data(self.fp, data)  # the first frame is the picture that plain PNG readers show
        else:
            self._frame_data(data)

    def _frame_data(self, data: bytes) -> None:
        """Compressed data of a frame after the first, as numbered fdAT
        chunks of at most CHUNK_MOST bytes."""
        view = memoryview(data)
        for start in range(0, len(view), png.CHUNK_MOST):
            self._chunk(b"fdAT", struct.pack(">I", self._sequence), view[start : start + png.CHUNK_MOST])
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



def save_apng(
    images: Iterable[np.ndarray],
    fp: IO[bytes],
    fps: float,
    shared: SharedData | None = None,
    alone: Sequence[int | None] = (),
    compression: Compression = "default",
    threads: int = 1,
    loop: int = LOOP_FOREVER,
) -> None:
    """Animated PNG, lossless, written as the canvases come: every frame is
    the whole canvas, shown at `fps` in whole milliseconds, and replaces the
    previous one; it plays `loop` times (0: forever). alone[i] is the frame
    whose pixels canvas i is exactly, whose compressed data go to `shared`
    (see ApngWriter.add); frames compressed at `compression`, on `threads`
    threads (the file is the same)."""
    with contextlib.ExitStack() as stack:
        pool = stack.enter_context(ThreadPoolExecutor(threads)) if threads > 1 else None
        writer: ApngWriter | None = None
        for i, (pixels, time_ms) in enumerate(zip(images, frame_times(fps))):
            if writer is None:
                writer = ApngWriter(fp, pixels.shape[1], pixels.shape[0], shared, compression, pool, threads, loop)
            writer.add(pixels, time_ms, alone[i] if i < len(alone) else None)
        if writer is None:
            raise ConversionError("no frames to play")
        writer.close()
