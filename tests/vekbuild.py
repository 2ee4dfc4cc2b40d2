"""Builds VEK animation and palette file bytes from compact descriptions.

A frame is a dict with optional keys: frame_size, height_word (default: the
number of rows, with bit 15 set when shadow is true), shadow, width,
y_offset, x_offset, unk1, unk2, and rows: a list of rows, each a list of runs
(offset, colors) where colors is a list of palette indices, or, in a shadow
frame, an int: the run's pixel count.
"""

from __future__ import annotations

import struct
from collections.abc import Iterable, Sequence


def palette_bytes(colors: Sequence[tuple[int, int, int, int]], model: int = 0, count: int | None = None) -> bytes:
    n = len(colors) if count is None else count
    out = struct.pack("<HH", n, model & 0xFFFF)
    for c in colors:
        out += bytes(c)
    return out


def frame_bytes(frame: dict) -> bytes:
    rows = frame.get("rows", [])
    shadow = bool(frame.get("shadow", False))
    height_word = frame.get("height_word", (len(rows) & 0xFF) | 0x8000 if shadow else len(rows))
    out = struct.pack(
        "<IHHhhBB",
        frame.get("frame_size", 0),
        height_word,
        frame.get("width", 0),
        frame.get("y_offset", 0),
        frame.get("x_offset", 0),
        frame.get("unk1", 0),
        frame.get("unk2", 1),
    )
    for row in rows:
        out += bytes([len(row)])
        for offset, colors in row:
            if isinstance(colors, int):
                out += bytes([offset, colors])
            else:
                out += bytes([offset, len(colors)]) + (b"" if shadow else bytes(colors))
    return out


def vek_bytes(
    frames: Iterable[dict] = (),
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
    out = b""
    if background is not None:
        out += b"FKEV" + b"\0\0\0\0" + bytes([1 if background else 0])
    if frame_count is None:
        frame_count = len(frames) - (1 if background else 0)
    out += struct.pack("<II", speed, len(reference) if ref_length is None else ref_length)
    out += reference + struct.pack("<I", frame_count)
    for f in frames:
        out += frame_bytes(f)
    return out


# The 38-byte plain file used throughout the tests: speed 100, reference
# "p.pal", one 3x2 frame at (-2, -1) with one run of indices 5 and 6.
EXAMPLE_VEK = vek_bytes(
    [dict(frame_size=30, width=3, y_offset=-1, x_offset=-2, unk1=0, unk2=1, rows=[[(1, [5, 6])], []])],
    speed=100,
)
assert len(EXAMPLE_VEK) == 38
