"""What a picture file is, told from its first bytes, and what its PNG
chunks may hold, checked from their headers before any of them is read.

The builder and the palette readers open PNG (APNG included) and GIF
only: every other format Pillow knows stays out of reach of a stranger's
file, whatever its name. A PNG chunk names its length in four bytes, and a
small file with holes can announce 4 GB of image data for a 4 x 4 picture:
the chunks must lie within the file, and together hold no more than deflate
could need for the pixels the header and the frame controls announce (and
limits.MAX_PICTURE_EXTRA_BYTES beside them).

    with open_regular("run.png") as f:
        screen(f.read_at, f.size, ("PNG", "GIF"))  # "PNG", or raises PictureRefused
"""

from __future__ import annotations

import struct
import zlib
from collections.abc import Callable, Iterable, Iterator
from typing import IO

from vekanim_tools import limits
from vekanim_tools.errors import PictureRefused

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
#: The formats told by their first bytes, as Pillow names them.
SIGNATURES = ((PNG_SIGNATURE, "PNG"), (b"GIF87a", "GIF"), (b"GIF89a", "GIF"))
#: Other formats, only to say what a refused file is.
OTHERS = (
    (b"II*\0", "a TIFF picture"),
    (b"MM\0*", "a TIFF picture"),
    (b"\xff\xd8\xff", "a JPEG picture"),
    (b"BM", "a BMP picture"),
    (b"\0\0\0\x0cjP  ", "a JPEG 2000 picture"),
    (b"\xffO\xffQ", "a JPEG 2000 picture"),
    (b"8BPS", "a Photoshop document"),
    (b"qoif", "a QOI picture"),
    (b"DDS ", "a DDS texture"),
    (b"\0\0\1\0", "an icon"),
    (b"FKEV", "a VEK animation"),
)
#: Bytes looked at to tell a format.
HEAD_SIZE = 16

#: A chunk's length and type, and the bytes around its data (length, type, CRC).
CHUNK_HEAD = 8
CHUNK_FRAME = 12
#: The most bytes of the chunks that describe the pixels: the header, the
#: palette and its transparency, APNG's frame count, controls and frame
#: data sequence numbers.
DESCRIBING = {b"IHDR": 13, b"PLTE": 3 * 256, b"tRNS": 256, b"acTL": 8, b"fcTL": 26, b"fdAT": 4}
#: Samples per pixel of each PNG colour type.
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def picture_format(head: bytes) -> str | None:
    """The format the first bytes of a file tell ("PNG", "GIF"), if any."""
    return next((kind for magic, kind in SIGNATURES if head.startswith(magic)), None)


def what(head: bytes) -> str:
    """What a file of another format is, as far as its first bytes tell."""
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "a WebP picture"
    for magic, kind in OTHERS:
        if head.startswith(magic):
            return kind
    if not head:
        return "an empty file"
    return f"not a picture read here (it begins {head[:8].hex(' ')})"


def screen(read_at: Callable[[int, int], bytes], size: int, formats: Iterable[str]) -> str:
    """The format of the file that `read_at(offset, count)` reads (`size`
    bytes), one of `formats`; raises PictureRefused, saying why, for any
    other and for PNG chunks beyond the file or the limits."""
    head = read_at(0, HEAD_SIZE)
    kind = picture_format(head)
    wanted = tuple(formats)
    if kind not in wanted:
        raise PictureRefused(f"{what(head)}, not {' or '.join(wanted)}: refused")
    if kind == "PNG":
        _png_chunks(read_at, size)
    return kind


def write_chunk(fp: IO[bytes], kind: bytes, *parts: bytes | memoryview) -> None:
    """One PNG chunk whose data are `parts` one after the other."""
    crc = zlib.crc32(kind)
    for part in parts:
        crc = zlib.crc32(part, crc)
    fp.write(struct.pack(">I", sum(len(p) for p in parts)) + kind)
    for part in parts:
        fp.write(part)
    fp.write(struct.pack(">I", crc))


def deflate_bound(raw: int) -> int:
    """The most bytes a zlib stream of `raw` bytes takes (zlib's compressBound)."""
    return raw + (raw >> 12) + (raw >> 14) + (raw >> 25) + 13


def filtered_bytes(width: int, height: int, bits: int, interlaced: bool) -> int:
    """The bytes of a PNG image's filtered rows, at most (each row one
    filter byte more; Adam7's passes hold fewer than 2 x height + 7 rows)."""
    rows = 2 * height + 7 if interlaced else height
    return rows * (1 + (width * bits + 7) // 8)


def png_chunks(read_at: Callable[[int, int], bytes], size: int) -> Iterator[tuple[int, int, bytes]]:
    """(offset, length, type) of every chunk of the PNG file that
    `read_at(offset, count)` reads (`size` bytes), up to IEND, read from
    their headers alone; raises PictureRefused for one that runs past the
    end of the file."""
    pos = len(PNG_SIGNATURE)
    while pos + CHUNK_HEAD <= size:
        head = read_at(pos, CHUNK_HEAD)
        length, kind = int.from_bytes(head[:4], "big"), head[4:8]
        if pos + CHUNK_FRAME + length > size:
            raise PictureRefused(
                f"chunk {kind.decode('latin-1')!r} of {length} bytes at byte {pos}"
                f" runs past the end of the file ({size} bytes): refused"
            )
        yield pos, length, kind
        if kind == b"IEND":
            return
        pos += CHUNK_FRAME + length


def _png_chunks(read_at: Callable[[int, int], bytes], size: int) -> None:
    """Each chunk within the file; all of them together within what the
    announced frames and the chunks that describe them need."""
    held, need, bits, interlaced, image_seen = 0, 0, 0, False, False
    for pos, length, kind in png_chunks(read_at, size):
        if kind == b"IHDR" and length >= 13:
            data = read_at(pos + CHUNK_HEAD, 13)
            width, height = int.from_bytes(data[:4], "big"), int.from_bytes(data[4:8], "big")
            bits, interlaced = data[8] * CHANNELS.get(data[9], 4), data[12] != 0
            need += deflate_bound(filtered_bytes(width, height, bits, interlaced))
        elif kind == b"IDAT":
            image_seen = True
        elif kind == b"fcTL" and length >= 12 and image_seen:
            # A frame after the image (a control before it is the image's own).
            data = read_at(pos + CHUNK_HEAD + 4, 8)
            width, height = int.from_bytes(data[:4], "big"), int.from_bytes(data[4:], "big")
            need += deflate_bound(filtered_bytes(width, height, bits, interlaced))
        need += min(length, DESCRIBING.get(kind, 0))
        held += length
    most = need + limits.current().picture_extra_bytes
    if held > most:
        raise PictureRefused(
            f"its chunks hold {held} bytes, more than the pixels it announces could need"
            f" (at most {most}, vekanim_tools.limits.MAX_PICTURE_EXTRA_BYTES beside them): refused"
        )
