"""VEK palette files, read and checked through the module's PalF."""

from __future__ import annotations

import os

import vekanim
from vekanim_tools._core.fileformat import PALETTE_HEADER, palette_header
from vekanim_tools._core.messages import module_output
from vekanim_tools.palettes.palette import MAX_COLORS, Palette, PaletteError, StrPath

def read_vek(path: StrPath, name: str) -> Palette:
    """A VEK palette through the module's PalF, with the number of colours
    that the file announces (PalF fills every palette up to 256)."""
    try:
        with open(path, "rb") as f:
            header = palette_header(f.read(PALETTE_HEADER.size))
            size = f.seek(0, os.SEEK_END)
    except OSError as e:
        raise PaletteError(f"cannot open: {e.strerror or e}", path) from None
    count, needed = header.count, header.file_size
    if not 1 <= count <= MAX_COLORS:
        raise PaletteError(f"not a VEK palette: colour count {count} (1 to {MAX_COLORS})", path)
    if size < needed:
        raise PaletteError(f"truncated VEK palette: {count} colours need {needed} bytes, the file holds {size}", path)
    pal = vekanim.PalF()
    with module_output() as messages:
        status = pal.load(os.fsencode(path))
    if status != 1:
        raise PaletteError(f"not loaded (status {status}): {'; '.join(messages) or 'no reason given'}", path)
    colors = tuple((c.r, c.g, c.b, c.a) for c in pal.colors()[:count])
    return Palette(colors, name)




def check_vek(written: str, palette: Palette, path: StrPath) -> None:
    """The module reads back the colours that were written."""
    pal = vekanim.PalF()
    with module_output() as messages:
        status = pal.load(os.fsencode(written))
    back = tuple((c.r, c.g, c.b, c.a) for c in pal.colors()[: len(palette.colors)])
    if status != 1 or back != palette.colors:
        raise PaletteError(f"the written palette does not read back (status {status}) {'; '.join(messages)}", path)

