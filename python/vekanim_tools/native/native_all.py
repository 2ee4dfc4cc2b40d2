"""VEK animations at native speed: frames straight into numpy arrays, and a
structural scan of a file without decoding it.

Both run in the same C++ core as ``vekanim`` (the extension module
``vekanim_tools._native``) and read every byte by the same rules as
``vekanim.VekF.load``; the interpreter lock is released while they work.

Frames as numpy arrays (numpy needed)::

    from vekanim_tools.native import load_arrays, load_frames
    arrays = load_arrays("walk.vek")              # list of (height, width, 4) uint8
    anim = load_frames("walk.vek", palette="main.pal")
    for f in anim.frames:
        print(f.index, f.pixels.shape, f.offset_x, f.offset_y, f.shadow, f.background)

The pixels are exactly those that ``VekF.get_frame_buffer`` renders for the
same file and palette, in the same order (the background frame last). Each
array owns memory that numpy allocated and the decoder filled once.

The structure of a file (no numpy needed)::

    from vekanim_tools.native import scan
    s = scan("walk.vek", palette_colors=200)
    s.header.frame_count, s.header.frames_announced, s.file_size
    s.complete, s.end_frame, s.end_row      # where the file ran out, if it did
    s.data_end, s.trailing                  # where the announced data ends; bytes after it
    s.frames[0].offset, s.frames[0].height_word, s.frames[0].height, s.frames[0].shadow
    s.image_bytes, s.max_frame_pixels       # what decoding would allocate
    s.frames_held, s.rows                   # frame records and rows the file holds
    for p in s.problems:                    # first max_problems of s.problem_count
        print(p.kind.name, p.frame, p.row, p.run, p.value, p)

API (``Source``: a path as str, bytes or os.PathLike; or the file's contents
as a bytearray or memoryview, or a binary file object, with which the
palette must be given since there is no folder to search from):

- ``scan(source, *, palette_colors=None, max_problems=1000,
  max_frames=100_000) -> Scan``: the header (``Header``), one
  ``FrameHeader`` for each of the first ``max_frames`` (None: all) frames
  whose record starts inside the file (``frames_held`` counts them all, and
  ``rows`` their rows; every later announced frame reads as an empty
  record; memory never grows with what the file only announces), whether
  and where the file ends before its announced data (``end_frame`` None: in
  the file header; ``end_row`` None: in the frame header), trailing bytes,
  and ``Problem`` s: ``FRAMES_EXCEED_FILE`` (more 14-byte frame headers
  announced than the remaining bytes hold), ``ROWS_EXCEED_FILE`` (more
  rows than the bytes after the frame header), ``HEIGHT_CUT`` (a plain
  frame's height word above 255 cut by an earlier shadow frame; value: the
  height word), ``RUN_PAST_WIDTH`` (value: the pixel where the run ends),
  ``INDEX_OUT_OF_PALETTE`` (only with ``palette_colors``; value: the
  index), ``BACKGROUND_WITHOUT_FRAMES``.
- ``load_arrays(source, *, palette=None, root=None, allow_outside=False) -> list[numpy.ndarray]``.
- ``load_frames(source, *, palette=None, root=None, allow_outside=False) -> DecodedAnimation``.

``palette``: None (the file the animation names, searched from its folder
upwards, no higher than the confinement folder ``root``: see
vekanim_tools._core.confine; ``allow_outside=True`` searches as the module
does), a palette file path, or colours: a
sequence of (r, g, b, a) tuples or an (n, 4) uint8 array, 1 to 256 of them,
filled up to 256 with opaque black as a loaded palette file is.

Errors: OSError when the file cannot be read; ``VekLoadError`` (a
ValueError, one line naming the file) where ``VekF.load`` returns None: no
palette colours; MemoryError, before anything large is allocated, where
``VekF.load`` would raise it. An animation without frames gives an empty
list.
"""

from __future__ import annotations

import contextlib
import enum
import io
import os
import struct
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Any, Union, overload

from vekanim_tools._core import _native
from vekanim_tools._core import limits
from vekanim_tools._core.confine import NAME_LIMIT, ReferenceRefused, confinement, open_palette
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core import fileformat
from vekanim_tools._core.safe_open import RegularFile, open_regular
from vekanim_tools._core.messages import native_stderr, show

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    Pixels = npt.NDArray[np.uint8]

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[Path, bytearray, memoryview, IO[bytes]]
Palette = Union[None, Path, Sequence[tuple[int, int, int, int]], "npt.NDArray[np.uint8]"]

__all__ = [
    "DecodedAnimation",
    "DecodedFrame",
    "FrameHeader",
    "FrameHeaders",
    "Header",
    "Problem",
    "ProblemKind",
    "Scan",
    "VekLoadError",
    "check_limits",
    "decode_frame",
    "find_palette",
    "palette_table",
    "read_announced",
    "load_arrays",
    "load_frames",
    "scan",
]


class VekLoadError(ValueError):
    """An animation from which no image results; the message is one line
    that names the file. `messages` holds what the reader printed meanwhile
    ("ERROR: ..." lines)."""

    def __init__(self, message: str, messages: list[str] | None = None) -> None:
        # The reader's own first words say why, e.g. "Could not open palette file: ...".
        super().__init__("".join([message, *(f" ({line})" for line in (messages or [])[:1])]))
        self.messages = messages or []


class ProblemKind(enum.Enum):
    FRAMES_EXCEED_FILE = 0
    ROWS_EXCEED_FILE = 1
    HEIGHT_CUT = 2
    RUN_PAST_WIDTH = 3
    INDEX_OUT_OF_PALETTE = 4
    BACKGROUND_WITHOUT_FRAMES = 5
    REFERENCE_PAST_END = 6


_WHERE = {
    ProblemKind.FRAMES_EXCEED_FILE: (False, False),
    ProblemKind.ROWS_EXCEED_FILE: (True, False),
    ProblemKind.HEIGHT_CUT: (True, False),
    ProblemKind.RUN_PAST_WIDTH: (True, True),
    ProblemKind.INDEX_OUT_OF_PALETTE: (True, True),
    ProblemKind.BACKGROUND_WITHOUT_FRAMES: (False, False),
    ProblemKind.REFERENCE_PAST_END: (False, False),
}


@dataclass(frozen=True)
class Problem:
    """Something in a file that the readers accept but that a checker or a
    limit should know of. ``frame``, ``row`` and ``run`` count from 0 and
    are None where they do not apply."""

    kind: ProblemKind
    frame: int | None
    row: int | None
    run: int | None
    value: int

    def __str__(self) -> str:
        """One line: "frame F row R run N: what" (where applies)."""
        where = " ".join(
            f"{name} {v}" for name, v in (("frame", self.frame), ("row", self.row), ("run", self.run)) if v is not None
        )
        what = {
            ProblemKind.FRAMES_EXCEED_FILE: f"{self.value} frames announced, more than the file can hold",
            ProblemKind.ROWS_EXCEED_FILE: f"{self.value} rows announced, more than the rest of the file can hold",
            ProblemKind.HEIGHT_CUT: f"height {self.value & 0x7FFF} read as {self.value & 0xFF}: cut by an earlier shadow frame",
            ProblemKind.RUN_PAST_WIDTH: f"a run goes on to pixel {self.value}, past the frame's width (clipped when drawn)",
            ProblemKind.INDEX_OUT_OF_PALETTE: f"colour index {self.value} is not in the palette (drawn transparent)",
            ProblemKind.BACKGROUND_WITHOUT_FRAMES: "the background flag is set but the header counts no frames",
            ProblemKind.REFERENCE_PAST_END: f"a palette reference of {self.value} bytes announced, more than the file holds",
        }[self.kind]
        return f"{where}: {what}" if where else what


@dataclass(frozen=True)
class Header:
    extended: bool  # begins with the magic "FKEV"
    has_background: bool
    speed: int
    reference_length: int  # as stored
    reference: bytes  # the bytes the file holds of the reference, up to reference_length
    frame_count: int  # the header's count, without the background frame
    frames_announced: int  # frame records that follow: frame_count plus the background frame
    frames_read: int  # of those, the ones a reader reads (none for a count above 2**31 - 1)
    frames_offset: int  # where the frame records begin

    @property
    def palette_reference(self) -> bytes:
        """The reference as the module uses it: up to its first zero byte."""
        return self.reference.split(b"\0", 1)[0]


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

    def announced(self) -> limits.Announced:
        """What the file announces, for the limits against hostile files."""
        return limits.Announced(
            frame_count=self.header.frames_read,
            remaining=max(0, self.file_size - self.header.frames_offset),
            rows=self.rows,
            max_frame_pixels=self.max_frame_pixels,
            total_pixels=self.image_pixels,
            sizes=lambda: ((f.width, f.height) for f in self.frames),
        )


@dataclass(frozen=True)
class DecodedFrame:
    index: int
    pixels: Pixels  # (height, width, 4) uint8, RGBA
    offset_x: int
    offset_y: int
    shadow: bool
    background: bool

    @property
    def width(self) -> int:
        return int(self.pixels.shape[1])

    @property
    def height(self) -> int:
        return int(self.pixels.shape[0])


@dataclass(frozen=True)
class DecodedAnimation:
    source: str  # the file's name, or a description of the contents given
    header: Header
    palette_file: str | None  # the palette file given, if any
    frames: list[DecodedFrame]

    @property
    def speed(self) -> int:
        return self.header.speed

    @property
    def has_background(self) -> bool:
        return self.header.has_background

    @property
    def palette_reference(self) -> bytes:
        return self.header.palette_reference


def _header(t: tuple[Any, ...]) -> Header:
    return Header(*t)


@contextlib.contextmanager
def _read(source: Source) -> Iterator[tuple[bytes | bytearray | memoryview | None, bytes | None, str]]:
    """The file's bytes (None for a regular file, which the native code
    streams through the descriptor opened here), a name under which the
    native code reads it (None for contents given) and a name for messages.
    Only regular files are opened, without blocking (see _core.safe_open)."""
    if isinstance(source, (str, bytes, os.PathLike)):
        name = os.fsencode(source)
        with open_regular(name) as f:
            yield None, f.native_name, display(name)
        return
    if isinstance(source, (bytearray, memoryview)):
        yield source, None, "<contents>"
        return
    data = source.read()
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError(f"source: a binary file object is needed, read() gave {type(data).__name__}")
    yield data, None, display(str(getattr(source, "name", "<file>")))


def scan(
    source: Source, *, palette_colors: int | None = None, max_problems: int = 1000, max_frames: int | None = 100_000
) -> Scan:
    """The structure of a VEK file, without decoding it (see the module)."""
    with _read(source) as (data, name, _):
        return _scan(data, name, palette_colors, max_problems, max_frames)


def _scan(
    data: bytes | bytearray | memoryview | None,
    name: bytes | None,
    palette_colors: int | None,
    max_problems: int,
    max_frames: int | None,
) -> Scan:
    colors = 256 if palette_colors is None else palette_colors
    if colors < 0 or max_problems < 0 or (max_frames is not None and max_frames < 0):
        raise ValueError("palette_colors, max_problems and max_frames cannot be negative")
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
    ) = _native.scan(data, name, min(colors, 256), max_problems, *(() if max_frames is None else (max_frames,)))
    problems = []
    for kind, frame, row, run, value in found:
        k = ProblemKind(kind)
        has_frame, has_row = _WHERE[k]
        problems.append(
            Problem(k, frame if has_frame else None, row if has_row else None, run if has_row else None, value)
        )
    return Scan(
        file_size=size,
        header=_header(head),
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


def read_announced(f: RegularFile) -> tuple[fileformat.Header, Scan | None, bytes]:
    """The header of the animation open as `f`, its scan and the bytes that
    its header and frames announce: what follows (trailing bytes) is never
    read. The scan is None, and no bytes are read, for a header whose counts
    cannot fit in the file (Header.misfit())."""
    header = fileformat.read_header(io.BufferedReader(io.FileIO(f.fd, closefd=False)))
    if header.misfit() is not None:
        return header, None, b""
    found = scan(f.native_name, max_problems=0, max_frames=None)
    return header, found, f.read_at(0, found.data_end)


def check_limits(found: Scan, name: str) -> None:
    """Refuses, naming the file, what is over the limits of
    vekanim_tools.limits (LimitError, DecompressionBombError; a
    DecompressionBombWarning for a frame over the warning limit)."""
    limits.check(found.announced(), name)


def find_palette(path: Path, reference: bytes) -> bytes | None:
    """The palette file that `reference` names for the animation at `path`,
    searched from its folder upwards as the module searches (the path is
    made absolute first, so that the search always starts in its folder);
    None when there is none."""
    return _native.find_palette(os.fsencode(os.path.abspath(os.fsencode(path))), reference)


def _palette_args(palette: Palette) -> tuple[bytes | None, bytes | None]:
    """(palette file, RGBA colour bytes) for the decoder."""
    if palette is None:
        return None, None
    if isinstance(palette, (str, bytes, os.PathLike)):
        return os.fsencode(palette), None
    import numpy as np

    colors = np.asarray(palette)
    if colors.ndim != 2 or colors.shape[1] != 4 or not 1 <= len(colors) <= 256:
        raise ValueError(f"palette: 1 to 256 colours of (r, g, b, a) are needed, got shape {colors.shape}")
    if colors.dtype != np.uint8:
        if not np.issubdtype(colors.dtype, np.integer) or colors.min() < 0 or colors.max() > 255:
            raise ValueError("palette: colour components must be integers from 0 to 255")
        colors = colors.astype(np.uint8)
    return None, colors.tobytes()


def palette_table(palette: Palette, name: str = "") -> bytes:
    """The colours that decoding uses, as RGBA bytes: `palette` given as
    colours, or a palette file loaded as the module loads it (its messages
    in the error). Raises VekLoadError, naming `name`, when the file does
    not load."""
    path, colors = _palette_args(palette)
    if colors is not None:
        return colors
    if path is None:
        raise ValueError("palette: a palette file or colours are needed")
    try:
        f = open_regular(path)
    except OSError as e:
        raise VekLoadError(f"{name}: palette file {display(path)} cannot be opened: {e.strerror or e}") from None
    with f, native_stderr() as messages:
        loaded = _native.load_palette(f.native_name)
    if loaded is None:
        raise VekLoadError(f"{name}: palette file {display(path)} could not be loaded", messages)
    return loaded


def decode_frame(data: bytes | bytearray | memoryview, frame: FrameHeader, colors: bytes) -> Pixels:
    """One frame of the file bytes `data` as a (height, width, 4) uint8 RGBA
    array, `frame` as scan() of the same bytes found it, in the colours of
    palette_table(): the pixels that decoding the whole file gives it."""
    with native_stderr() as messages:
        pixels = _native.decode_frame(data, frame.offset, frame.width, frame.height, frame.shadow, colors)
    show(messages)
    return pixels


def _decode(
    source: Source, palette: Palette, enforce_limits: bool, root: Path | None, allow_outside: bool
) -> tuple[str, Header, bytes, list[Pixels]]:
    palette_file, colors = _palette_args(palette)
    with _read(source) as (data, name, shown):
        if name is None and palette is None:
            raise ValueError(f"{shown}: a palette is needed for contents given without a file name")
        found = _scan(data, name, None, 0, None)
        if enforce_limits:
            check_limits(found, shown)
        with contextlib.ExitStack() as stack:
            if palette_file is not None:
                given = stack.enter_context(open_regular(palette_file))
                palette_file, shown_palette = given.native_name, display(given.name)
            elif colors is None:
                assert not isinstance(source, (bytearray, memoryview)) and name is not None
                conf = confinement(os.fsencode(source), root=root, allow_outside=allow_outside)  # type: ignore[arg-type]
                try:
                    pal = stack.enter_context(open_palette(os.fsencode(source), found.header.reference, conf))  # type: ignore[arg-type]
                except ReferenceRefused as e:
                    raise VekLoadError(f"{shown}: {e}") from None
                if pal is None:
                    raise VekLoadError(
                        f"{shown}: no palette: '{display(found.header.palette_reference, NAME_LIMIT)}' not found from the"
                        f" animation's folder up to {display(conf.root)}"
                    )
                palette_file, shown_palette = pal.native_name, display(pal.name)
            with native_stderr() as messages:
                head, table, arrays = _native.decode(data, name, palette_file, colors)
    header = _header(head)
    if arrays is None:
        messages = [line.replace(os.fsdecode(palette_file or b""), shown_palette) for line in messages]
        raise VekLoadError(f"{shown}: palette file {shown_palette} could not be loaded", messages)
    show(messages)  # what the rasteriser found, where the module shows it
    return shown, header, table, arrays


def load_arrays(
    source: Source,
    *,
    palette: Palette = None,
    enforce_limits: bool = True,
    root: Path | None = None,
    allow_outside: bool = False,
) -> list[Pixels]:
    """One (height, width, 4) uint8 RGBA array per frame, in the order of
    ``VekF.get_frame_buffer``, with exactly its pixels (see the module).
    Files over the limits of vekanim_tools.limits are refused first unless
    `enforce_limits` is false (then only memory bounds what is read). The
    palette the file names is looked for inside the confinement folder
    (`root`, see vekanim_tools._core.confine) unless `allow_outside`."""
    return _decode(source, palette, enforce_limits, root, allow_outside)[3]


def load_frames(
    source: Source,
    *,
    palette: Palette = None,
    enforce_limits: bool = True,
    root: Path | None = None,
    allow_outside: bool = False,
) -> DecodedAnimation:
    """The frames as arrays with what each frame carries besides its pixels,
    and the header (see the module and load_arrays)."""
    shown, header, table, arrays = _decode(source, palette, enforce_limits, root, allow_outside)
    headers = FrameHeaders(table)
    frames = []
    for i, pixels in enumerate(arrays):
        h = headers[i] if i < len(headers) else None
        frames.append(
            DecodedFrame(
                index=i,
                pixels=pixels,
                offset_x=h.x_offset if h else 0,
                offset_y=h.y_offset if h else 0,
                shadow=h.shadow if h else False,
                background=header.has_background and i == len(arrays) - 1,
            )
        )
    palette_file = os.fsdecode(palette) if isinstance(palette, (str, bytes, os.PathLike)) else None
    return DecodedAnimation(source=shown, header=header, palette_file=palette_file, frames=frames)
