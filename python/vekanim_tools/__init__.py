"""Tools around the vekanim extension module.

- ``vekanim-convert`` (also ``python -m vekanim_tools``): VEK animations to
  PNG frames, a sprite sheet, animated GIF/APNG and a JSON description
  (module vekanim_tools.convert, the command; vekanim_tools.pictures writes
  the pictures of one animation, loaded by vekanim_tools.animation, placed
  by vekanim_tools.geometry and vekanim_tools.packing, encoded by vekanim_tools.encoders and
  described by vekanim_tools.describe and, for engines, by
  vekanim_tools.engine_sheet; these need Pillow).
- ``python -m vekanim_tools.samples OUTDIR``: a small set of animations drawn
  by code, with their palettes.
- vekanim_tools.fileformat: the layout of VEK and palette files;
  vekanim_tools.encode writes their bytes.
"""

from typing import Literal, get_args

__all__ = ["DEFAULT_FPS", "FORMATS", "SHEET_JSON_LAYOUTS", "SheetJsonLayout"]

#: What the converter can write, in the order it writes them.
FORMATS = ("frames", "sheet", "gif", "apng", "json")
#: Playing rate of GIF and APNG when none is given.
DEFAULT_FPS = 10.0
#: The layouts of the sheet's JSON for engines (--sheet-json): frames as a
#: list, or keyed by file name.
SheetJsonLayout = Literal["array", "hash"]
SHEET_JSON_LAYOUTS: tuple[SheetJsonLayout, ...] = get_args(SheetJsonLayout)
