"""The layout of VEK animation files and palette files, written down once.

Every reader and writer of the format in this package (and the benchmark
workloads and the fuzzing corpus) takes its numbers from here, most through
vekanim_tools._core.fileformat, which offers these names with the header reader.

An animation file::

    [extended header]  "FKEV", 4 reserved bytes, 1 byte background flag
    speed              u32
    reference length   u32  (N)
    reference          N bytes, the palette file's path, usually ending in a zero byte
    frame count        u32  (the background frame, if any, comes after these)
    frames             one after the other:
        frame header   14 bytes: FRAME_HEADER
        rows           height rows: u8 run count, then per run
                       u8 gap (transparent pixels), u8 count, count palette
                       indices (none in a shadow frame)

The height word of a frame: bit 15 marks a shadow frame, whose height is the
low 8 bits; after a shadow frame every later frame of the file is also read
with the low 8 bits of its height word only.

A palette file: u16 colour count, u16 colour model, then r, g, b, a bytes per
colour. All integers are little-endian.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass
from collections.abc import Sequence

MAGIC = b"FKEV"
#: The extended header: magic, 4 reserved bytes, background flag.
EXTENDED_HEADER = struct.Struct("<4s4xB")
#: speed, reference length
HEADER = struct.Struct("<II")
FRAME_COUNT = struct.Struct("<I")
#: frame_size, height word, width, y_offset, x_offset, unk1, unk2
FRAME_HEADER = struct.Struct("<IHHhhBB")

SHADOW_BIT = 0x8000
#: A shadow frame's height, and every height after a shadow frame.
SHORT_HEIGHT_MASK = 0xFF
#: The largest height of a plain frame that is not cut on reading.
MAX_PLAIN_HEIGHT = 0x7FFF
#: Gap and count of a run are one byte each; so is a row's run count.
MAX_RUN = 255
MAX_RUNS_PER_ROW = 255
#: The least bytes a row takes (its run count) and a run (gap and count).
ROW_HEADER_SIZE = 1
RUN_HEADER_SIZE = 2

#: The largest frame count a reader reads (the count is taken as signed).
MAX_FRAMES_READ = 0x7FFF_FFFF

#: colour count, colour model
PALETTE_HEADER = struct.Struct("<HH")
PALETTE_ENTRY_SIZE = 4
MAX_PALETTE_COLORS = 0xFFFF
#: A loaded palette always holds this many colours.
PALETTE_SLOTS = 256

#: Problems a scan lists by default (all are counted).
MAX_LISTED_PROBLEMS = 1000


#: One colour: r, g, b, a.
Color = tuple[int, int, int, int]

def palette_bytes(colors: Sequence[Color], model: int = 0, count: int | None = None) -> bytes:
    """A palette file: colour count, colour model, then r, g, b, a per colour
    (``count`` overrides the count field, for damaged files)."""
    n = len(colors) if count is None else count
    out = bytearray(PALETTE_HEADER.pack(n, model & 0xFFFF))
    for c in colors:
        out += bytes(c)
    return bytes(out)


def palette_file_size(count: int) -> int:
    """The bytes of a palette file that holds all the `count` colours it counts."""
    return PALETTE_HEADER.size + count * PALETTE_ENTRY_SIZE


def height_word(height: int, shadow: bool) -> int:
    """The height word that a frame of `height` rows is written with."""
    return (height & SHORT_HEIGHT_MASK) | SHADOW_BIT if shadow else height


__all__ = [
    "EXTENDED_HEADER",
    "FRAME_COUNT",
    "FRAME_HEADER",
    "HEADER",
    "MAGIC",
    "MAX_FRAMES_READ",
    "MAX_LISTED_PROBLEMS",
    "MAX_PALETTE_COLORS",
    "MAX_PLAIN_HEIGHT",
    "MAX_RUN",
    "MAX_RUNS_PER_ROW",
    "PALETTE_ENTRY_SIZE",
    "PALETTE_HEADER",
    "PALETTE_SLOTS",
    "ROW_HEADER_SIZE",
    "RUN_HEADER_SIZE",
    "SHADOW_BIT",
    "SHORT_HEIGHT_MASK",
    "Color",
    "PaletteHeader",
    "frame_headers_fit",
    "header_bytes",
    "height_read",
    "height_word",
    "needs_extended_header",
    "palette_bytes",
    "palette_file_size",
    "palette_header",
    "tallest_height",
]


def tallest_height(shadow: bool, after_shadow: bool) -> int:
    """The most rows that a frame's height word keeps on reading: a shadow
    frame, and every frame after a shadow frame of the same file, is read
    with the low 8 bits of its height word only."""
    return SHORT_HEIGHT_MASK if shadow or after_shadow else MAX_PLAIN_HEIGHT


def height_read(word: int, after_shadow: bool) -> int:
    """The height that a reader takes from the height word `word` of a frame
    (`after_shadow`: an earlier frame of the file was a shadow frame)."""
    return word & tallest_height(bool(word & SHADOW_BIT), after_shadow)


def needs_extended_header(speed: int, background: bool) -> bool:
    """Whether an animation is written with the extended header: when it has
    a background frame, or when its speed's bytes would read as the magic."""
    return background or HEADER.pack(speed, 0)[: len(MAGIC)] == MAGIC


def header_bytes(speed: int, reference: bytes, frame_count: int, *, extended: bool, background: bool = False) -> bytes:
    """The header of an animation file up to its first frame: the extended
    header (when `extended`, with the background flag), the speed, the
    palette reference with its length and the frame count (not counting a
    background frame)."""
    start = EXTENDED_HEADER.pack(MAGIC, 1 if background else 0) if extended else b""
    return start + HEADER.pack(speed, len(reference)) + reference + FRAME_COUNT.pack(frame_count)


@dataclass(frozen=True)
class PaletteHeader:
    """A palette file's header, read as the module reads it: bytes that a
    file cut short does not hold read as 0."""

    count: int
    model: int
    #: Whether the file holds the whole header.
    complete: bool

    @property
    def file_size(self) -> int:
        """The bytes of a file that holds every colour this header counts."""
        return palette_file_size(self.count)


def palette_header(head: bytes) -> PaletteHeader:
    """The header at the start of `head`, the first bytes of a palette file
    (a shorter `head` is a file cut short)."""
    whole = head[: PALETTE_HEADER.size]
    count, model = PALETTE_HEADER.unpack(whole.ljust(PALETTE_HEADER.size, b"\0"))
    return PaletteHeader(count, model, len(whole) == PALETTE_HEADER.size)


def frame_headers_fit(count: int, room: int) -> bool:
    """Whether `count` frame headers fit in `room` bytes."""
    return count * FRAME_HEADER.size <= room
