"""The layout of VEK animation files and palette files, written down once.

Every reader and writer of the format in this package (and the benchmark
workloads and the fuzzing corpus) takes its numbers from here.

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

import os
import struct
from collections.abc import Sequence
from dataclasses import dataclass
from typing import BinaryIO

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


@dataclass(frozen=True)
class Header:
    """An animation file's header, read as the module reads it: a field that
    the file holds only in part has the bytes that are there in its low-order
    bytes, and fields after the end of the file are 0. Made by read_header
    here and by the native scan alike."""

    extended: bool
    has_background: bool
    speed: int
    reference_length: int
    #: The reference bytes that the file holds (at most reference_length),
    #: none beyond the limit of a reference (see misfit()).
    reference: bytes
    #: The frame count field, not counting a background frame.
    frame_count: int
    #: Where the first frame header begins.
    frames_offset: int
    file_size: int

    @property
    def palette_reference(self) -> bytes:
        """The palette path as the module uses it: the reference up to its
        first zero byte."""
        return self.reference.split(b"\0", 1)[0]

    reference_path = palette_reference

    @property
    def frames_announced(self) -> int:
        """Frame records that follow: the count plus the background frame
        (a 32-bit sum, as the module adds them)."""
        return (self.frame_count + self.has_background) & 0xFFFF_FFFF

    @property
    def frames_read(self) -> int:
        """Of the records announced, those a reader reads: none for a count
        above 2**31 - 1, which the module takes as negative."""
        announced = self.frames_announced
        return announced if announced <= MAX_FRAMES_READ else 0

    def misfit(self, max_reference: int | None = None) -> str | None:
        """Why the header's counts cannot fit in the file at all (a file that
        is not an animation easily announces gigabytes), or None. A count
        that the file holds only in part counts as the module reads it: the
        bytes that are there. Truncated but plausible files pass. A palette
        reference longer than `max_reference` (by default the limit of
        vekanim_tools.limits in force) names no file: it misfits too."""
        size = self.file_size
        before_reference = self.frames_offset - self.reference_length - FRAME_COUNT.size
        if size < before_reference:
            return f"only {size} bytes"
        if self.reference_length > size - before_reference:
            return f"palette reference of {self.reference_length} bytes in a file of {size} bytes"
        too_long = self.reference_too_long(max_reference)
        if too_long is not None:
            return too_long
        room = size - self.frames_offset
        if not frame_headers_fit(self.frame_count, room):
            from vekanim_tools._core.wording import frames_exceed_file

            return frames_exceed_file(self.frame_count, room)
        return None

    def reference_too_long(self, max_reference: int | None = None) -> str | None:
        """Why the palette reference names no file (it is announced longer
        than `max_reference`, by default the limit in force), or None."""
        limit = reference_limit(max_reference)
        if self.reference_length <= limit:
            return None
        from vekanim_tools._core.wording import reference_too_long

        return reference_too_long(self.reference_length, limit)

    @property
    def remaining(self) -> int:
        """Bytes of the file after the header."""
        return max(0, self.file_size - self.frames_offset)


def frame_headers_fit(count: int, room: int) -> bool:
    """Whether `count` frame headers fit in `room` bytes."""
    return count * FRAME_HEADER.size <= room


def frames_offset(extended: bool, reference_length: int) -> int:
    """Where the first frame header of a file begins (after its end when the
    file is cut short)."""
    return (EXTENDED_HEADER.size if extended else 0) + HEADER.size + reference_length + FRAME_COUNT.size


def reference_limit(given: int | None = None) -> int:
    """The longest palette reference read: `given`, or the limit of
    vekanim_tools.limits in force now."""
    if given is not None:
        return given
    from vekanim_tools._core.limits import current

    return current().reference_bytes


def _u32(data: bytes) -> int:
    return int.from_bytes(data[:4], "little")


def read_header(f: BinaryIO, max_reference: int | None = None) -> Header:
    """Reads the header of the animation file open in `f` (from its start;
    the position is left after the frame count). Of the palette reference
    no more is read than the file holds, nor than `max_reference` bytes (by
    default the limit of vekanim_tools.limits): a longer one misfits."""
    size = f.seek(0, os.SEEK_END)
    f.seek(0)
    extended = f.read(len(MAGIC)) == MAGIC
    background = False
    if extended:
        f.seek(EXTENDED_HEADER.size - 1)
        background = f.read(1) not in (b"", b"\0")
    else:
        f.seek(0)
    speed = _u32(f.read(4))
    ref_length = _u32(f.read(4))
    # Never more than the file holds, nor than a file name takes: the length
    # may be anything, and a sparse file holds gigabytes that cost nothing.
    start = f.tell()
    reference = f.read(min(ref_length, reference_limit(max_reference), max(0, size - start)))
    f.seek(start + ref_length)  # past the end of a file cut short: the count reads as 0
    count = _u32(f.read(4))
    offset = frames_offset(extended, ref_length)
    return Header(
        extended=extended,
        has_background=background,
        speed=speed,
        reference_length=ref_length,
        reference=reference,
        frame_count=count,
        frames_offset=offset,
        file_size=size,
    )
