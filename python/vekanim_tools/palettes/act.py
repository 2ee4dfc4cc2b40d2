"""Adobe colour tables (.act): 256 RGB triples, then optionally the number
of colours and one transparent index."""

from __future__ import annotations

from vekanim_tools._core.fileformat import PALETTE_SLOTS
from vekanim_tools.palettes.palette import (
    MAX_COLORS,
    OPAQUE,
    Palette,
    PaletteError,
    StrPath,
    lost_alpha,
    transparent_index,
)

#: Adobe colour table: 256 RGB triples, optionally followed by the number of
#: colours and the transparent index (16-bit big-endian each; 0xFFFF: none).
ACT_TABLE_SIZE = 3 * PALETTE_SLOTS
ACT_FOOTER_SIZE = 4
ACT_NO_INDEX = 0xFFFF


def parse_act(data: bytes, name: str, path: StrPath) -> Palette:
    if len(data) not in (ACT_TABLE_SIZE, ACT_TABLE_SIZE + ACT_FOOTER_SIZE):
        raise PaletteError(
            f"not an Adobe colour table: {len(data)} bytes (one is {ACT_TABLE_SIZE} or "
            f"{ACT_TABLE_SIZE + ACT_FOOTER_SIZE} bytes long)",
            path,
        )
    count, clear = MAX_COLORS, ACT_NO_INDEX
    if len(data) > ACT_TABLE_SIZE:
        count = int.from_bytes(data[ACT_TABLE_SIZE : ACT_TABLE_SIZE + 2], "big")
        clear = int.from_bytes(data[ACT_TABLE_SIZE + 2 :], "big")
        if not 1 <= count <= MAX_COLORS:
            raise PaletteError(f"colour count {count} (1 to {MAX_COLORS})", path)
        if clear != ACT_NO_INDEX and clear >= count:
            raise PaletteError(f"transparent index {clear} is not one of the {count} colours", path)
    colors = [
        (data[3 * i], data[3 * i + 1], data[3 * i + 2], 0 if i == clear else OPAQUE) for i in range(count)
    ]
    kept = f" except the transparent index {clear} (alpha 0)" if clear != ACT_NO_INDEX else ""
    return Palette(tuple(colors), name, lost_alpha("act", count, kept))



def act_bytes(palette: Palette) -> bytes:
    table = bytearray(ACT_TABLE_SIZE)
    for i, (r, g, b, _) in enumerate(palette.colors):
        table[3 * i : 3 * i + 3] = bytes((r, g, b))
    clear = transparent_index(palette)
    table += len(palette.colors).to_bytes(2, "big")
    table += (ACT_NO_INDEX if clear is None else clear).to_bytes(2, "big")
    return bytes(table)

