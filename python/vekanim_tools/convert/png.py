"""PNG files written as Pillow's PNG encoder writes them by default: the
chunks, the rows filtered and compressed with its settings, a picture
written strip by strip (PngWriter) or whole (save_whole_png), and the
compressed data that two pictures share (SharedData)."""

from __future__ import annotations

import struct
import threading
import zlib
from typing import IO

import numpy as np

from vekanim_tools._core import _native
from vekanim_tools._core.picture_kind import PNG_SIGNATURE, write_chunk

#: At most this many bytes of compressed frames wait to be taken (SharedData).
SHARED_MOST = 64 << 20
#: Image data are split into chunks of at most this many bytes.
CHUNK_MOST = 1 << 20
_RGBA_8 = (8, 6, 0, 0, 0)  # bit depth, colour type, compression, filter, interlace


def _deflater() -> zlib._Compress:
    """A compressor of filtered rows with the settings of Pillow's PNG
    encoder by default (default level, filtered strategy, 32 KiB window,
    memory level 9), so that pictures come out as Pillow would write them."""
    return zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, 15, 9, zlib.Z_FILTERED)


class PngWriter:
    """Writes one RGBA PNG to `fp` as its rows come, strip by strip, the
    rows filtered and compressed as Pillow's PNG encoder does by default
    (so the image data are those of Pillow's file), holding no more than
    one strip, the compressor's state and up to CHUNK_MOST bytes of its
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
        png_header(fp, width, height)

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
        if len(self._data) >= CHUNK_MOST:
            self._idat()

    def close(self) -> None:
        if self._rows != self.height:
            raise ValueError(f"{self._rows} rows written of {self.height}")
        self._data += self._deflate.flush()
        self._idat()
        write_chunk(self.fp, b"IEND")

    def _idat(self) -> None:
        with memoryview(self._data) as view:
            image_data(self.fp, view)
        self._data.clear()


def png_header(fp: IO[bytes], width: int, height: int) -> None:
    fp.write(PNG_SIGNATURE)
    write_chunk(fp, b"IHDR", struct.pack(">II5B", width, height, *_RGBA_8))


def image_data(fp: IO[bytes], data: bytes | memoryview) -> None:
    """Compressed image data as IDAT chunks of at most CHUNK_MOST bytes."""
    view = memoryview(data)
    for start in range(0, len(view), CHUNK_MOST):
        write_chunk(fp, b"IDAT", view[start : start + CHUNK_MOST])


def save_whole_png(pixels: np.ndarray, fp: IO[bytes], shared: SharedData | None = None, key: int | None = None) -> None:
    """An RGBA PNG of `pixels`, whose compressed data are taken from
    `shared` under `key` when they are there, else made here; the file is
    the same either way."""
    data = None if shared is None or key is None else shared.take(key)
    if data is None:
        data = compressed(pixels)
    png_header(fp, pixels.shape[1], pixels.shape[0])
    image_data(fp, data)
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


def compressed(pixels: np.ndarray) -> bytes:
    """The filtered, compressed rows of RGBA pixels, as Pillow's PNG
    encoder makes them with its default settings."""
    deflate = _deflater()
    return deflate.compress(_native.filter_png_rows(np.ascontiguousarray(pixels))) + deflate.flush()
