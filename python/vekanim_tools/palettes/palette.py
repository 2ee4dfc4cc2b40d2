"""Palettes in the formats paint programs use.

Reads and writes a palette as a list of RGBA colours in five formats:

| format | files | alpha |
|---|---|---|
| ``vek``  | VEK palette files (``.pal``) | kept |
| ``gpl``  | GIMP palettes (``.gpl``) | not stored: read back as 255 |
| ``jasc`` | JASC-PAL text palettes (also ``.pal``) | not stored: read back as 255 |
| ``act``  | Adobe colour tables (``.act``) | one transparent index at most |
| ``png``  | a swatch picture of 16 x 16 cells (``.png``) | kept |

``.pal`` names two formats. Reading tells them apart by content (a JASC-PAL
file begins with the line "JASC-PAL"); writing takes ``.pal`` as a VEK
palette unless ``format="jasc"`` is given.

Where a format loses alpha, the palette that :func:`read_palette` returns says
so in ``alpha_note``; ``alpha_from`` names a palette that keeps alpha (a VEK
palette or a PNG swatch) whose alpha values are then restored entry by entry.
:func:`write_palette` returns the corresponding note when the colours it
writes lose alpha.

    from vekanim_tools.palettes import read_palette, write_palette
    pal = read_palette("main.gpl", alpha_from="main.pal")
    write_palette(pal, "main.png")
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

from vekanim_tools._core.fileformat import PALETTE_SLOTS, Color
from vekanim_tools.errors import PaletteError as PaletteError  # also importable from here

StrPath = str | os.PathLike[str]

#: Format names and what they are.
FORMATS: dict[str, str] = {
    "vek": "VEK palette",
    "gpl": "GIMP palette",
    "jasc": "JASC-PAL palette",
    "act": "Adobe colour table",
    "png": "PNG swatch",
}
#: The format a file name's suffix stands for (.pal: see the module's text).
SUFFIXES: dict[str, str] = {".pal": "vek", ".gpl": "gpl", ".act": "act", ".png": "png"}
#: Formats that store every colour's alpha.
KEEPS_ALPHA = frozenset({"vek", "png"})

#: A VEK palette holds 1 to 256 colours (its colour indices are one byte).
MAX_COLORS = PALETTE_SLOTS
OPAQUE = 255


@dataclass(frozen=True)
class Palette:
    """An ordered list of 1 to 256 RGBA colours.

    ``alpha_note`` is None when the alpha values are those of the source, and
    otherwise says why they are not (the format stores none, and they were
    taken as 255). ``labels`` are the colours' own names where the source
    has them (GIMP palettes; "" for a colour without one), ``columns`` the
    number of columns a GIMP palette asks to be shown in (None: not said)."""

    colors: tuple[Color, ...]
    name: str = ""
    alpha_note: str | None = None
    labels: tuple[str, ...] = ()
    columns: int | None = None

    def __post_init__(self) -> None:
        if not 1 <= len(self.colors) <= MAX_COLORS:
            raise PaletteError(f"{len(self.colors)} colours: a palette holds 1 to {MAX_COLORS}")
        for i, c in enumerate(self.colors):
            if len(c) != 4 or not all(isinstance(v, int) and 0 <= v <= 255 for v in c):
                raise PaletteError(f"colour {i} is not four values from 0 to 255: {c!r}")
        if self.labels and len(self.labels) != len(self.colors):
            raise PaletteError(f"{len(self.labels)} colour names for {len(self.colors)} colours")


def format_for_writing(path: StrPath) -> str | None:
    """The format that a file name's suffix stands for when writing (``.pal``
    is a VEK palette), or None for an unknown suffix."""
    return SUFFIXES.get(Path(path).suffix.lower())



RESTORE_HINT = "restore it from the VEK palette with --alpha-from (alpha_from in Python)"


def colours(n: int) -> str:
    return f"{n} colour" if n == 1 else f"{n} colours"


def lost_alpha(fmt: str, count: int, kept: str = "") -> str:
    return f"{FORMATS[fmt]}s store no alpha: {colours(count)} taken as opaque (255){kept}; {RESTORE_HINT}"



def alpha_loss(palette: Palette, fmt: str) -> str | None:
    kept = transparent_index(palette) if fmt == "act" else None
    lost = [i for i, c in enumerate(palette.colors) if c[3] != OPAQUE and i != kept]
    if not lost:
        return None
    return (
        f"{FORMATS[fmt]}s store no alpha: {colours(len(lost))} not opaque (the first: index {lost[0]}) "
        "written as opaque; keep the VEK palette to restore alpha (--alpha-from)"
    )



def transparent_index(palette: Palette) -> int | None:
    """The one clear entry of a palette whose other entries are opaque."""
    clear = [i for i, c in enumerate(palette.colors) if c[3] == 0]
    others_opaque = all(c[3] == OPAQUE for c in palette.colors if c[3] != 0)
    return clear[0] if len(clear) == 1 and others_opaque else None

