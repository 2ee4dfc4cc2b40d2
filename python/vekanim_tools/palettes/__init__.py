"""Palettes in the formats paint programs use, and ``vekanim-palette``.

- ``formats_all``: reading and writing VEK, GIMP, JASC-PAL, Adobe and PNG swatch palettes
- ``command``: the command line (``vekanim-palette``, ``python -m vekanim_tools.palettes``)
"""

from __future__ import annotations

from vekanim_tools.palettes.formats_all import (
    FORMATS,
    Palette,
    PaletteError,
    detect_format,
    format_for_writing,
    read_palette,
    write_palette,
)

__all__ = ["FORMATS", "Palette", "PaletteError", "detect_format", "format_for_writing", "read_palette", "write_palette"]
