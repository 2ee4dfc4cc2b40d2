"""A PNG picture read a strip of rows at a time, so that whoever cuts it
(the builder's sheet cells) holds one strip, never the whole picture.

The image data are inflated as the strips need them; each strip's filtered
rows go to Pillow's PNG decoder as a small PNG of their own, headed by the
row above them unfiltered (a row of filter type 0), since each row's
filters refer to the row above. Pictures of 8-bit samples, not interlaced,
are read this way (Pillow's unpacked rows are then the PNG's own); others
are not (png_strips returns None).

    for top, strip, lead in png_strips(f, 64):
        ...  # the rows from `top`: those of `strip` from its row `lead` on
"""

from __future__ import annotations

import io
import zlib
from collections.abc import Iterator
from typing import TYPE_CHECKING

from vekanim_tools._core.picture_kind import CHANNELS, CHUNK_FRAME, CHUNK_HEAD, PNG_SIGNATURE, png_chunks, write_chunk
from vekanim_tools._core.safe_open import RegularFile

if TYPE_CHECKING:
    from PIL import Image

#: Compressed bytes read from the file at a time.
READ_BYTES = 1 << 20
#: The chunks that say how the pixels are drawn, copied into every strip.
DRAWING = (b"PLTE", b"tRNS")


def png_strips(f: RegularFile, rows: int) -> Iterator[tuple[int, Image.Image, int]] | None:
    """The picture of PNG file `f` in strips of `rows` rows (the last one
    fewer): (the index of the strip's first row, a picture holding the
    strip from its row `lead` on, `lead`); None for a picture that is not
    read this way (interlaced, or of samples other than 8 bits)."""
    header, drawing, data = _chunks(f)
    if header is None or header[8] != 8 or header[12] != 0 or header[9] not in CHANNELS:
        return None
    return _strips(f, header, drawing, data, max(1, rows))


def _chunks(f: RegularFile) -> tuple[bytes | None, bytes, list[tuple[int, int]]]:
    """The header's 13 bytes, the drawing chunks (whole) and where every
    IDAT chunk's data lie (offset, length)."""
    header, drawing, data = None, b"", []
    for pos, length, kind in png_chunks(f.read_at, f.size):
        if kind == b"IHDR":
            header = f.read_at(pos + CHUNK_HEAD, 13)
        elif kind in DRAWING:
            drawing += f.read_at(pos, CHUNK_FRAME + length)
        elif kind == b"IDAT":
            data.append((pos + CHUNK_HEAD, length))
    return header, drawing, data


def _compressed(f: RegularFile, data: list[tuple[int, int]]) -> Iterator[bytes]:
    for offset, length in data:
        for start in range(offset, offset + length, READ_BYTES):
            yield f.read_at(start, min(READ_BYTES, offset + length - start))


def _strips(
    f: RegularFile, header: bytes, drawing: bytes, data: list[tuple[int, int]], rows: int
) -> Iterator[tuple[int, Image.Image, int]]:
    from PIL import Image

    width, height = int.from_bytes(header[:4], "big"), int.from_bytes(header[4:8], "big")
    row_bytes = 1 + width * CHANNELS[header[9]]
    inflate = zlib.decompressobj()
    compressed = _compressed(f, data)
    above = b""  # the last row of the strip before, unfiltered, with filter byte 0
    for top in range(0, height, rows):
        count = min(rows, height - top)
        want = count * row_bytes
        filtered = bytearray()
        while len(filtered) < want:
            chunk = inflate.unconsumed_tail or next(compressed, b"")
            if not chunk:
                break  # cut short: the rows that are there, then Pillow's own error
            filtered += inflate.decompress(chunk, want - len(filtered))
        lead = 1 if above else 0
        deflate = zlib.compressobj(0)
        stored = [deflate.compress(above), deflate.compress(filtered), deflate.flush()]
        del filtered
        png = io.BytesIO()
        png.write(PNG_SIGNATURE)
        write_chunk(png, b"IHDR", header[:4] + (count + lead).to_bytes(4, "big") + header[8:])
        png.write(drawing)
        write_chunk(png, b"IDAT", *stored)
        write_chunk(png, b"IEND")
        del stored
        png.seek(0)
        with Image.open(png, formats=("PNG",)) as im:
            im.load()
        del png
        above = b"\0" + im.crop((0, lead + count - 1, width, lead + count)).tobytes()
        yield top, im, lead
