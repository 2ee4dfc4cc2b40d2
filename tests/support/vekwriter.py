"""Builds VEK animation and palette file bytes, for the tests, the fuzzing
corpus and the benchmarks.

The extension module reads and writes whole files but cannot make new frame
records from Python (its record lists are read-only), so new animations are
written here as bytes and then loaded with ``vekanim.VekF``.

The animation layout is spelled out here on purpose, apart from the
package's layout module (vekanim_tools._core.fileformat): every animation
written here is a reference the tests hold the readers and writers against
(the module's, and the package's scan, checker and builder), hand-laid and
often damaged in ways no writer of the package would produce, so a mistake
in that module must not be copied into the files that check it. Palette
files are only fixtures here, and are written by the package's layout
module (the module's own palette reader is their reference).

A frame is described by a :class:`FrameSpec` dict with optional keys:
frame_size, height_word (default: the number of rows, with bit 15 set when
shadow is true), shadow, width, y_offset, x_offset, unk1, unk2, and rows: a
list of rows, each a list of runs ``(offset, colors)`` where colors is a list
of palette indices, or, in a shadow frame, an int: the run's pixel count.
:func:`rows_from_pixels` makes such rows from an image of palette indices.
"""

from __future__ import annotations

import struct
from collections.abc import Iterable, Sequence
from typing import TypedDict

from vekanim_tools._core.fileformat import Color, palette_bytes

# The animation layout, written down apart from the package's (see above).
_MAGIC = b"FKEV"
_EXTENDED_HEADER = struct.Struct("<4s4xB")  # magic, 4 reserved bytes, background flag
_HEADER = struct.Struct("<II")  # speed, reference length
_FRAME_COUNT = struct.Struct("<I")
_FRAME_HEADER = struct.Struct("<IHHhhBB")  # frame_size, height word, width, y, x, unk1, unk2
_SHADOW_BIT = 0x8000
_MAX_RUN = 255  # pixels of a gap or run, runs of a row: one byte each

__all__ = ["Color", "FrameSpec", "frame_bytes", "palette_bytes", "rows_from_pixels", "vek_bytes"]

#: One run of a row: (transparent pixels to skip, palette indices) or, in a
#: shadow frame, (pixels to skip, number of shadow pixels).
Run = tuple[int, Sequence[int] | int]
Row = Sequence[Run]


class FrameSpec(TypedDict, total=False):
    frame_size: int
    height_word: int
    shadow: bool
    width: int
    y_offset: int
    x_offset: int
    unk1: int
    unk2: int
    rows: Sequence[Row]


def frame_bytes(frame: FrameSpec) -> bytes:
    """One frame record: the 14-byte frame header followed by its rows."""
    rows = frame.get("rows", [])
    shadow = bool(frame.get("shadow", False))
    out = bytearray(
        _FRAME_HEADER.pack(
            frame.get("frame_size", 0),
            frame.get("height_word", (len(rows) & 0xFF) | _SHADOW_BIT if shadow else len(rows)),
            frame.get("width", 0),
            frame.get("y_offset", 0),
            frame.get("x_offset", 0),
            frame.get("unk1", 0),
            frame.get("unk2", 1),
        )
    )
    for row in rows:
        out.append(len(row))
        for offset, colors in row:
            if isinstance(colors, int):
                out += bytes([offset, colors])
            else:
                out += bytes([offset, len(colors)])
                if not shadow:
                    out += bytes(colors)
    return bytes(out)


def vek_bytes(
    frames: Iterable[FrameSpec] = (),
    *,
    speed: int = 0,
    reference: bytes = b"p.pal\0",
    frame_count: int | None = None,
    background: bool | None = None,
    ref_length: int | None = None,
) -> bytes:
    """A VEK file. background=None writes the plain header; True/False the
    extended one with that flag (a background frame is then the last of
    `frames`, and frame_count defaults to the others)."""
    frames = list(frames)
    out = bytearray()
    if background is not None:
        out += _EXTENDED_HEADER.pack(_MAGIC, 1 if background else 0)
    if frame_count is None:
        frame_count = len(frames) - (1 if background else 0)
    out += _HEADER.pack(speed, len(reference) if ref_length is None else ref_length)
    out += reference + _FRAME_COUNT.pack(frame_count)
    for f in frames:
        out += frame_bytes(f)
    return bytes(out)


def rows_from_pixels(pixels: Sequence[Sequence[int | None]], *, shadow: bool = False) -> list[list[Run]]:
    """Run-length codes an image given as rows of palette indices, None
    standing for a transparent pixel (in a shadow frame any non-None value
    marks a shadow pixel).

    Gaps and runs longer than 255 pixels are split; a gap longer than 255 is
    bridged by empty runs. Trailing transparent pixels are not coded.
    """
    rows: list[list[Run]] = []
    for y, line in enumerate(pixels):
        runs: list[Run] = []
        x, gap = 0, 0
        while x < len(line):
            if line[x] is None:
                gap += 1
                x += 1
                continue
            while gap > _MAX_RUN:
                runs.append((_MAX_RUN, 0 if shadow else []))
                gap -= _MAX_RUN
            start = x
            while x < len(line) and line[x] is not None and x - start < _MAX_RUN:
                x += 1
            span = line[start:x]
            runs.append((gap, len(span) if shadow else [_index(v) for v in span]))
            gap = 0
        if len(runs) > _MAX_RUN:
            raise ValueError(f"row {y} needs {len(runs)} runs (at most {_MAX_RUN})")
        rows.append(runs)
    return rows


def _index(value: int | None) -> int:
    if value is None or not 0 <= value <= 255:
        raise ValueError(f"palette index out of range: {value!r}")
    return value
