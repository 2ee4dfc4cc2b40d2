"""Palettes in the formats paint programs use, and ``vekanim-palette``.

- ``palette``: the Palette value, its errors, the formats and their alpha notes
- ``files``: reading and writing a palette file in any format, whole or not at all
- ``vek``, ``text`` (GIMP, JASC-PAL), ``act``, ``swatch`` (PNG): one family of formats each
- ``command``: the command line (``vekanim-palette``, ``python -m vekanim_tools.palettes``)
"""

from __future__ import annotations

from vekanim_tools.palettes.files import detect_format, read_palette, write_palette
from vekanim_tools.palettes.palette import FORMATS, Palette, PaletteError, format_for_writing

__all__ = ["FORMATS", "Palette", "PaletteError", "detect_format", "format_for_writing", "read_palette", "write_palette"]
