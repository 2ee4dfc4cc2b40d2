"""Builds VEK animation and palette file bytes from compact descriptions.

The encoder lives in the package (vekanim_tools.encode, which documents the
frame descriptions); this module keeps the names the tests import and the
example file they share.

A frame is a dict with optional keys: frame_size, height_word (default: the
number of rows, with bit 15 set when shadow is true), shadow, width,
y_offset, x_offset, unk1, unk2, and rows: a list of rows, each a list of runs
(offset, colors) where colors is a list of palette indices, or, in a shadow
frame, an int: the run's pixel count.
"""

from __future__ import annotations

from vekanim_tools.encode import frame_bytes, palette_bytes, rows_from_pixels, vek_bytes

__all__ = ["EXAMPLE_VEK", "frame_bytes", "palette_bytes", "rows_from_pixels", "vek_bytes"]

# The 38-byte plain file used throughout the tests: speed 100, reference
# "p.pal", one 3x2 frame at (-2, -1) with one run of indices 5 and 6.
EXAMPLE_VEK = vek_bytes(
    [dict(frame_size=30, width=3, y_offset=-1, x_offset=-2, unk1=0, unk2=1, rows=[[(1, [5, 6])], []])],
    speed=100,
)
assert len(EXAMPLE_VEK) == 38
