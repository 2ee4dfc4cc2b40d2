"""PNG files of RGBA pictures: the chunks, the rows filtered as Pillow's
PNG encoder filters them by default and compressed at one of the
COMPRESSION settings, a picture written strip by strip (PngWriter) or whole
(save_whole_png), and the compressed data that two pictures share
(SharedData). The pixels are those Pillow would write; the bytes depend on
the setting and on the compressor's version."""

from __future__ import annotations

import struct
import threading
import zlib
from collections import deque
from concurrent.futures import Executor, Future
from typing import IO

import numpy as np

from vekanim_tools import Compression
from vekanim_tools._core import _native
from vekanim_tools._core.picture_kind import PNG_SIGNATURE, write_chunk

#: At most this many bytes of compressed frames wait to be taken (SharedData).
SHARED_MOST = 64 << 20
#: Image data are split into chunks of at most this many bytes.
CHUNK_MOST = 1 << 20
_RGBA_8 = (8, 6, 0, 0, 0)  # bit depth, colour type, compression, filter, interlace


#: Per setting: the level of a whole picture's stream in the native deflate
#: (_native.DEFLATE_LIBRARY), and the zlib level of a picture written strip
#: by strip (the sheet). Chosen by bench/deflate_sweep.py (bench/RESULTS.md):
#: fast the quickest that writes frames smaller than Pillow's settings did,
#: small the smallest within 3 times their time; below zlib 6 the sheet
#: grows past what they wrote, and above it takes over 10 times as long.
COMPRESSION: dict[Compression, tuple[int, int]] = {"fast": (4, 6), "default": (6, 6), "small": (9, 6)}


#: The deflate window: a piece of a stream is primed with this much of the
#: data before it.
WINDOW = 32 << 10
_ZLIB_HEADER = b"\x78\x9c"  # deflate, 32 KiB window, no dictionary
_FINAL_BLOCK = b"\x03\x00"  # an empty last block, after a flush


def _piece(data: np.ndarray, before: bytes, level: int) -> bytes:
    """The raw deflate of `data`, a piece of a stream whose earlier data end
    with `before`, flushed to a byte boundary so that pieces join."""
    deflate = zlib.compressobj(level, zlib.DEFLATED, -15, 9, zlib.Z_DEFAULT_STRATEGY, *([before] if before else []))
    return deflate.compress(data) + deflate.flush(zlib.Z_SYNC_FLUSH)


class PngWriter:
    """Writes one RGBA PNG to `fp` as its rows come, strip by strip, the
    rows filtered as Pillow's PNG encoder does by default and compressed as
    one zlib stream, each strip a piece of it primed with the WINDOW bytes
    before it; with `pool`, the pieces are compressed on it, up to `ahead`
    at once (the file is the same). Holds the strips being compressed and
    up to CHUNK_MOST bytes of compressed data."""

    def __init__(
        self,
        fp: IO[bytes],
        width: int,
        height: int,
        compression: Compression = "default",
        pool: Executor | None = None,
        ahead: int = 1,
    ) -> None:
        self.fp = fp
        self.width = width
        self.height = height
        self.pool = pool
        self.ahead = max(1, ahead)
        self._level = COMPRESSION[compression][1]
        self._rows = 0
        self._above: np.ndarray | None = None
        self._window = b""  # the last WINDOW bytes of the filtered rows so far
        self._adler = zlib.adler32(b"")
        self._pieces: deque[Future[bytes] | bytes] = deque()
        # Compressed data not yet written, so that chunks are not cut small.
        self._data = bytearray(_ZLIB_HEADER)
        png_header(fp, width, height)

    def add(self, rows: np.ndarray) -> None:
        """The next rows of the picture, a (rows, width, 4) uint8 array."""
        if rows.shape[1:] != (self.width, 4) or self._rows + len(rows) > self.height:
            raise ValueError(f"rows of shape {rows.shape} do not continue a {self.width}x{self.height} RGBA picture")
        if not len(rows):
            return
        rows = np.ascontiguousarray(rows)
        filtered = _native.filter_png_rows(rows, self._above).reshape(-1)
        self._adler = zlib.adler32(filtered, self._adler)
        before = self._window
        self._window = (before + filtered[-WINDOW:].tobytes())[-WINDOW:]
        self._pieces.append(
            _piece(filtered, before, self._level) if self.pool is None
            else self.pool.submit(_piece, filtered, before, self._level)
        )
        self._above = rows[-1].reshape(-1).copy()
        self._rows += len(rows)
        while len(self._pieces) > (self.ahead if self.pool is not None else 0):
            self._take_piece()

    def close(self) -> None:
        if self._rows != self.height:
            raise ValueError(f"{self._rows} rows written of {self.height}")
        while self._pieces:
            self._take_piece()
        self._data += _FINAL_BLOCK + struct.pack(">I", self._adler)
        self._idat()
        write_chunk(self.fp, b"IEND")

    def _take_piece(self) -> None:
        """The first piece not yet taken, once compressed, after the data."""
        done = self._pieces.popleft()
        self._data += done if isinstance(done, bytes) else done.result()
        if len(self._data) >= CHUNK_MOST:
            self._idat()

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


def save_whole_png(
    pixels: np.ndarray,
    fp: IO[bytes],
    shared: SharedData | None = None,
    key: int | None = None,
    compression: Compression = "default",
) -> None:
    """An RGBA PNG of `pixels`, whose compressed data are taken from
    `shared` under `key` when they are there, else made here; the file is
    the same either way (the data in `shared` are made at the same
    setting)."""
    data = None if shared is None or key is None else shared.take(key)
    if data is None:
        data = compressed(pixels, compression)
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


def compressed(pixels: np.ndarray, compression: Compression = "default") -> bytes:
    """The filtered rows of RGBA pixels as one zlib stream, compressed whole
    by the native deflate with the interpreter let go."""
    rows = _native.filter_png_rows(np.ascontiguousarray(pixels))
    return _native.deflate_zlib(rows.reshape(-1), COMPRESSION[compression][0])
