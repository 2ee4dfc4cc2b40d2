"""Tools around the vekanim extension module.

- ``vekanim-convert`` (also ``python -m vekanim_tools``): VEK animations to
  PNG frames, a sprite sheet, animated GIF/APNG and a JSON description
  (module vekanim_tools.convert, the command; vekanim_tools.pictures writes
  the pictures of one animation, loaded by vekanim_tools.animation, placed
  by vekanim_tools.geometry and vekanim_tools.packing, encoded by
  vekanim_tools.encoders and described by vekanim_tools.describe and, for
  engines, by vekanim_tools.engine_sheet; these need Pillow).
- ``vekanim-check`` (also ``python -m vekanim_tools.check``): damage in
  animations and palettes, one line per problem (vekanim_tools.checker);
  vekanim_tools.limits holds the limits against hostile files that every
  reader here applies first.
- ``vekanim-palette``: palettes to and from the formats of paint programs
  (vekanim_tools.palettes).
- ``python -m vekanim_tools.samples OUTDIR``: a small set of animations drawn
  by code, with their palettes.
- vekanim_tools.fileformat: the layout of VEK and palette files;
  vekanim_tools.encode writes their bytes; vekanim_tools.jsonbytes keeps
  bytes (names, palette references) in JSON without loss.
- ``vekanim-build`` (module vekanim_tools.build): VEK animations from
  pictures; vekanim_tools.builder is its API (``build_animation`` and
  ``save_animation``, also importable from here) and vekanim_tools.indexed
  the lossless picture form that the converter's ``indexed`` format writes.
- vekanim_tools.native: frames straight into numpy arrays (``load_arrays``,
  also importable from here) and a structural scan of VEK files, in native
  code.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal, get_args

if TYPE_CHECKING:
    from vekanim_tools.builder import build_animation, save_animation
    from vekanim_tools.native import load_arrays

__all__ = [
    "DEFAULT_FPS",
    "DEFAULT_SHADOW_OPACITY",
    "FORMATS",
    "SHADOW_MODES",
    "SHEET_JSON_LAYOUTS",
    "SheetJsonLayout",
    "build_animation",
    "load_arrays",
    "save_animation",
]

#: What the converter can write, in the order it writes them.
FORMATS = ("frames", "sheet", "gif", "apng", "json", "indexed")
#: Playing rate of GIF and APNG when none is given.
DEFAULT_FPS = 10.0
#: What becomes of shadow frames in GIF and APNG: drawn beneath the sprite
#: frame they belong to, left out, or played as frames of their own.
SHADOW_MODES = ("under", "skip", "frames")
#: How opaque a shadow frame drawn beneath a sprite frame is, by default.
DEFAULT_SHADOW_OPACITY = 0.5
#: The layouts of the sheet's JSON for engines (--sheet-json): frames as a
#: list, or keyed by file name.
SheetJsonLayout = Literal["array", "hash"]
SHEET_JSON_LAYOUTS: tuple[SheetJsonLayout, ...] = get_args(SheetJsonLayout)


def __getattr__(name: str) -> Any:
    # load_arrays comes from the native module (and numpy) only when asked
    # for, so that importing the package stays light.
    if name == "load_arrays":
        from vekanim_tools.native import load_arrays

        return load_arrays
    if name in ("build_animation", "save_animation"):
        from vekanim_tools import builder

        return getattr(builder, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
