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
  max_frames=100_000, max_reference=None) -> Scan``: the header (``Header``), one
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
  index), ``BACKGROUND_WITHOUT_FRAMES``, ``REFERENCE_PAST_END`` (value:
  the reference's length) and ``REFERENCE_TOO_LONG`` (a reference longer
  than ``max_reference`` bytes, by default
  ``vekanim_tools.limits.MAX_REFERENCE_BYTES``: no file name is that long,
  so neither the rest of it nor anything after it is read, and the scan
  has no frames).
- ``load_arrays(source, *, palette=None, limits=None, root=None, allow_outside=False, threads=1) -> list[numpy.ndarray]``.
- ``load_frames(source, *, palette=None, limits=None, root=None, allow_outside=False, threads=1) -> DecodedAnimation``.
- ``OpenedAnimation(path, palette=None, confinement=None)`` (in
  ``vekanim_tools.native.opened``): the file and its palette opened once,
  for a whole command; ``load_arrays``, ``load_frames``, the checker, the
  converter's loader and the Pillow plug-in take it as ``source``.

``palette``: None (the file the animation names, searched from its folder
upwards, no higher than the confinement folder ``root``: see
vekanim_tools._core.confine; ``allow_outside=True`` searches as the module
does), a palette file path (a VEK palette, or any
format that ``vekanim-palette`` reads: GIMP, JASC-PAL, Adobe colour table,
PNG swatch), or colours: a sequence of (r, g, b, a) tuples or an (n, 4)
uint8 array, 1 to 256 of them, filled up to 256 with opaque black as a
loaded palette file is. ``limits``: a ``vekanim_tools.limits.Limits``, by
default the settings in force.

Errors: OSError when the file cannot be read; ``VekLoadError`` (a
ValueError, one line naming the file) for a file whose header cannot fit in
it ("not a VEK animation: ...") and where ``VekF.load`` returns None: no
palette colours; MemoryError, before anything large is allocated, where
``VekF.load`` would raise it. An animation without frames (a complete
header that counts none) gives an empty list.

The parts: ``source`` (what is read, VekLoadError), ``scan`` (the structure
and its records), ``palette`` (finding and reading palettes), ``frames``
(decoding into arrays).
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from vekanim_tools._core.fileformat import Header
from vekanim_tools._core.wording import Problem, ProblemKind
from vekanim_tools.native.frames import DecodedAnimation, DecodedFrame, decode_frame, load_arrays, load_frames
from vekanim_tools.native.palette import Palette, find_palette, palette_table
from vekanim_tools.native.scan import FrameHeader, FrameHeaders, Scan, check_limits, read_announced, scan
from vekanim_tools.native.source import Path, Source, VekLoadError

if TYPE_CHECKING:
    from vekanim_tools.native.frames import Pixels as Pixels

__all__ = [
    "DecodedAnimation",
    "DecodedFrame",
    "FrameHeader",
    "FrameHeaders",
    "Header",
    "Palette",
    "Path",
    "Problem",
    "ProblemKind",
    "Scan",
    "Source",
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
