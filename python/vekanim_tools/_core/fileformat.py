"""An animation file's header, read as the module reads it, under the
limits in force; with every name of the layout (vekanim_tools._core.layout),
so that readers and writers find the format in one place."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import BinaryIO

from vekanim_tools import limits
from vekanim_tools._core.layout import *  # noqa: F403  (the layout's names, offered here too)
from vekanim_tools._core.layout import EXTENDED_HEADER, FRAME_COUNT, FRAME_HEADER, HEADER, MAGIC, MAX_FRAMES_READ
from vekanim_tools._core.wording import frames_exceed_file, reference_too_long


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
            return frames_exceed_file(self.frame_count, room)
        return None

    def reference_too_long(self, max_reference: int | None = None) -> str | None:
        """Why the palette reference names no file (it is announced longer
        than `max_reference`, by default the limit in force), or None."""
        limit = reference_limit(max_reference)
        if self.reference_length <= limit:
            return None
        return reference_too_long(self.reference_length, limit)

    @property
    def remaining(self) -> int:
        """Bytes of the file after the header."""
        return max(0, self.file_size - self.frames_offset)


def frames_offset(extended: bool, reference_length: int) -> int:
    """Where the first frame header of a file begins (after its end when the
    file is cut short)."""
    return (EXTENDED_HEADER.size if extended else 0) + HEADER.size + reference_length + FRAME_COUNT.size


def reference_limit(given: int | None = None) -> int:
    """The longest palette reference read: `given`, or the limit of
    vekanim_tools.limits in force now."""
    if given is not None:
        return given
    return limits.current().reference_bytes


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
