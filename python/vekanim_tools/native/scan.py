"""The structure of a VEK file without decoding it: its header, its frame
headers, where it ends, and the problems that the readers accept silently
(see the package's text)."""

from __future__ import annotations

import struct
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any, overload

from vekanim_tools._core import _native
from vekanim_tools import limits as _limits
from vekanim_tools._core.fileformat import (
    MAX_LISTED_PROBLEMS,
    PALETTE_SLOTS,
    Header,
    frames_offset,
    read_header,
    reference_limit,
)
from vekanim_tools._core.safe_open import RegularFile
from vekanim_tools._core.wording import Problem, ProblemKind, reference_too_long
from vekanim_tools.native.source import Source, read_source

#: Frame headers a scan lists by default (all are counted).
MAX_LISTED_FRAMES = 100_000

#: Which of frame, row and run each problem of the scan concerns.
_WHERE = {
    ProblemKind.FRAMES_EXCEED_FILE: (False, False),
    ProblemKind.ROWS_EXCEED_FILE: (True, False),
    ProblemKind.HEIGHT_CUT: (True, False),
    ProblemKind.RUN_PAST_WIDTH: (True, True),
    ProblemKind.INDEX_OUT_OF_PALETTE: (True, True),
    ProblemKind.BACKGROUND_WITHOUT_FRAMES: (False, False),
    ProblemKind.REFERENCE_PAST_END: (False, False),
    ProblemKind.REFERENCE_TOO_LONG: (False, False),
}


@dataclass(frozen=True)
class FrameHeader:
    index: int
    offset: int  # of the frame record in the file
    frame_size: int
    height_word: int  # as stored, shadow flag (bit 15) included
    height: int  # rows as read (cut to 8 bits after a shadow frame)
    width: int
    y_offset: int
    x_offset: int
    unk1: int
    unk2: int
    shadow: bool
    background: bool


# One ScanFrame record of the core: offset, frame_size, height word, height,
# shadow, width, y_offset, x_offset, unk1, unk2, background.
_FRAME = struct.Struct("<QIHH?xHhhBB2x?3x")


class FrameHeaders(Sequence[FrameHeader]):
    """The frame headers of a scan, made on demand from a compact table."""

    def __init__(self, table: bytes) -> None:
        self._table = table

    def __len__(self) -> int:
        return len(self._table) // _FRAME.size

    @overload
    def __getitem__(self, i: int) -> FrameHeader: ...
    @overload
    def __getitem__(self, i: slice) -> list[FrameHeader]: ...
    def __getitem__(self, i: int | slice) -> FrameHeader | list[FrameHeader]:
        if isinstance(i, slice):
            return [self[k] for k in range(*i.indices(len(self)))]
        n = len(self)
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError("frame index out of range")
        off, size, word, height, shadow, width, y, x, u1, u2, bg = _FRAME.unpack_from(self._table, i * _FRAME.size)
        return FrameHeader(i, off, size, word, height, width, y, x, u1, u2, shadow, bg)

    def __iter__(self) -> Iterator[FrameHeader]:
        return (self[i] for i in range(len(self)))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, FrameHeaders) and self._table == other._table

    def __hash__(self) -> int:
        return hash(self._table)


@dataclass(frozen=True)
class Scan:
    file_size: int
    header: Header
    frames: FrameHeaders  # frames whose record starts inside the file (the first max_frames)
    complete: bool  # the file holds everything it announces
    end_frame: int | None  # where the file ran out: frame (None: in the file header)
    end_row: int | None  # ... and row (None: in the frame header)
    data_end: int  # where the announced data ends, or the file size when it ran out
    trailing: int  # bytes after the announced data
    image_bytes: int  # RGBA bytes of every frame's image
    max_frame_pixels: int
    problems: tuple[Problem, ...]  # the first max_problems
    problem_count: int
    frames_held: int  # frames whose record starts inside the file
    rows: int  # rows of those frames

    @property
    def image_pixels(self) -> int:
        return self.image_bytes // 4

    def announced(self) -> _limits.Announced:
        """What the file announces, for the limits against hostile files."""
        return _limits.Announced(
            frame_count=self.header.frames_read,
            remaining=self.header.remaining,
            rows=self.rows,
            max_frame_pixels=self.max_frame_pixels,
            total_pixels=self.image_pixels,
            sizes=lambda: ((f.width, f.height) for f in self.frames),
        )


def header_of(fields: tuple[Any, ...], file_size: int) -> Header:
    """The header from the native reader's fields (the counts it derives
    from them are the header's own properties)."""
    extended, background, speed, ref_length, reference, count, _announced, _read, _offset = fields
    # The reader's offset stops at the end of a file cut short.
    return Header(extended, background, speed, ref_length, reference, count, frames_offset(extended, ref_length), file_size)


def scan(
    source: Source,
    *,
    palette_colors: int | None = None,
    max_problems: int = MAX_LISTED_PROBLEMS,
    max_frames: int | None = MAX_LISTED_FRAMES,
    max_reference: int | None = None,
) -> Scan:
    """The structure of a VEK file, without decoding it (see the package)."""
    with read_source(source) as (data, name, _):
        return scan_read(data, name, palette_colors, max_problems, max_frames, max_reference)


def scan_read(
    data: bytes | bytearray | memoryview | None,
    name: bytes | None,
    palette_colors: int | None,
    max_problems: int,
    max_frames: int | None,
    max_reference: int | None = None,
) -> Scan:
    """scan() of what read_source() gave. Of a palette reference longer
    than `max_reference` bytes (by default the limit of vekanim_tools.limits
    in force) no more is read, nor anything after it: the scan has the
    problem REFERENCE_TOO_LONG and no frames."""
    colors = PALETTE_SLOTS if palette_colors is None else palette_colors
    if colors < 0 or max_problems < 0 or (max_frames is not None and max_frames < 0):
        raise ValueError("palette_colors, max_problems and max_frames cannot be negative")
    limit = reference_limit(max_reference)
    scanned = _native.scan(
        data,
        name,
        min(colors, PALETTE_SLOTS),
        max_problems,
        max_reference=limit,
        **({} if max_frames is None else {"max_frames": max_frames}),
    )
    return scan_of(scanned, limit)


def scan_of(scanned: tuple[Any, ...], limit: int) -> Scan:
    """The Scan from the native scan's fields; `limit` is the longest
    palette reference it read (see scan_read)."""
    (
        head,
        table,
        size,
        complete,
        end_frame,
        end_row,
        data_end,
        trailing,
        image_bytes,
        max_pixels,
        found,
        count,
        held,
        rows,
    ) = scanned
    problems = []
    for kind, frame, row, run, value in found:
        k = ProblemKind(kind)
        has_frame, has_row = _WHERE[k]
        what = reference_too_long(value, limit) if k is ProblemKind.REFERENCE_TOO_LONG else ""
        problems.append(
            Problem(k, frame if has_frame else None, row if has_row else None, run if has_row else None, value, what)
        )
    return Scan(
        file_size=size,
        header=header_of(head, size),
        frames=FrameHeaders(table),
        complete=complete,
        end_frame=None if complete or end_frame < 0 else end_frame,
        end_row=None if complete or end_row < 0 else end_row,
        data_end=data_end,
        trailing=trailing,
        image_bytes=image_bytes,
        max_frame_pixels=max_pixels,
        problems=tuple(problems),
        problem_count=count,
        frames_held=held,
        rows=rows,
    )


def read_announced(f: RegularFile) -> tuple[Header, Scan | None, bytes]:
    """The header of the animation open as `f`, its scan and the bytes that
    its header and frames announce: what follows (trailing bytes) is never
    read. The scan is None, and no bytes are read, for a header whose counts
    cannot fit in the file (Header.misfit())."""
    header = read_header(f.stream())
    if header.misfit() is not None:
        return header, None, b""
    found = scan(f.native_name, max_problems=0, max_frames=None)
    return header, found, f.read_at(0, found.data_end)


def check_limits(found: Scan, name: str, limits: _limits.Limits | None = None) -> None:
    """Refuses, naming the file, what is over `limits` (by default those of
    vekanim_tools.limits in force now): LimitError, DecompressionBombError;
    a DecompressionBombWarning for a frame over the warning limit."""
    _limits.check(found.announced(), name, limits)
