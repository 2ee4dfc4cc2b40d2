"""The structure of a VEK file without decoding it: its header, its frame
headers, where it ends, and the problems that the readers accept silently
(see the package's text)."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import overload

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


class FrameHeaders(Sequence[FrameHeader]):
    """The frame headers of a scan, made on demand from the native frame
    table, which holds them compactly."""

    def __init__(self, table: _native.FrameTable) -> None:
        self._table = table

    def __len__(self) -> int:
        return len(self._table)

    @overload
    def __getitem__(self, i: int) -> FrameHeader: ...
    @overload
    def __getitem__(self, i: slice) -> list[FrameHeader]: ...
    def __getitem__(self, i: int | slice) -> FrameHeader | list[FrameHeader]:
        if isinstance(i, slice):
            return [self[k] for k in range(*i.indices(len(self)))]
        if i < 0:
            i += len(self)
        f = self._table[i]
        return FrameHeader(
            index=i,
            offset=f.offset,
            frame_size=f.frame_size,
            height_word=f.height_word,
            height=f.height,
            width=f.width,
            y_offset=f.y_offset,
            x_offset=f.x_offset,
            unk1=f.unk1,
            unk2=f.unk2,
            shadow=f.shadow,
            background=f.background,
        )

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


def header_of(h: _native.ScanHeader, file_size: int) -> Header:
    """The header from the native reader's (the counts it derives from the
    fields are the header's own properties)."""
    # The reader's offset stops at the end of a file cut short.
    return Header(
        h.extended,
        h.has_background,
        h.speed,
        h.ref_length,
        h.reference,
        h.frame_count,
        frames_offset(h.extended, h.ref_length),
        file_size,
    )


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


def scan_of(scanned: _native.ScanResult, limit: int) -> Scan:
    """The Scan from the native scan; `limit` is the longest palette
    reference it read (see scan_read)."""
    problems = []
    for p in scanned.problems:
        k = ProblemKind(p.kind)
        has_frame, has_row = _WHERE[k]
        what = reference_too_long(p.value, limit) if k is ProblemKind.REFERENCE_TOO_LONG else ""
        problems.append(
            Problem(
                k,
                p.frame if has_frame else None,
                p.row if has_row else None,
                p.run if has_row else None,
                p.value,
                what,
            )
        )
    complete = scanned.complete
    return Scan(
        file_size=scanned.file_size,
        header=header_of(scanned.header, scanned.file_size),
        frames=FrameHeaders(scanned.frames),
        complete=complete,
        end_frame=None if complete or scanned.end_frame < 0 else scanned.end_frame,
        end_row=None if complete or scanned.end_row < 0 else scanned.end_row,
        data_end=scanned.data_end,
        trailing=scanned.trailing,
        image_bytes=scanned.image_bytes,
        max_frame_pixels=scanned.max_frame_pixels,
        problems=tuple(problems),
        problem_count=scanned.problem_count,
        frames_held=scanned.frames_held,
        rows=scanned.rows,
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
