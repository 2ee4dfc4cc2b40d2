"""The worked example that the tests and the fuzz corpus share: the smallest
complete animation file and the palette it names.

Plain data only (no pytest), so that fuzz/make_corpus.py can import it too;
the tests get both files written by the `example` fixture of conftest.py.
"""

from vekwriter import palette_bytes, vek_bytes

__all__ = ["EXAMPLE_COLORS", "EXAMPLE_PALETTE", "EXAMPLE_VEK"]

# The 38-byte plain file: speed 100, reference "p.pal", one 3x2 frame at
# (-2, -1) with one run of indices 5 and 6.
EXAMPLE_VEK = vek_bytes(
    [dict(frame_size=30, width=3, y_offset=-1, x_offset=-2, unk1=0, unk2=1, rows=[[(1, [5, 6])], []])],
    speed=100,
)
assert len(EXAMPLE_VEK) == 38

# Its palette, p.pal: 256 colours, each channel telling the index apart, so
# that a wrong index or a swapped channel shows; written back unchanged.
EXAMPLE_COLORS = [(i, 255 - i, i // 2, 255 - i // 2) for i in range(256)]
EXAMPLE_PALETTE = palette_bytes(EXAMPLE_COLORS)
