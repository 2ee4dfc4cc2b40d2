"""Tools around the vekanim extension module.

- ``vekanim-convert`` (also ``python -m vekanim_tools``): VEK animations to
  PNG frames, a sprite sheet, animated GIF/APNG and a JSON description
  (module vekanim_tools.convert; the picture making is in
  vekanim_tools.pictures and needs Pillow).
- ``python -m vekanim_tools.samples OUTDIR``: a small set of animations drawn
  by code, with their palettes.
- vekanim_tools.encode: writes VEK and palette file bytes.
"""

__all__ = ["DEFAULT_FPS", "FORMATS"]

#: What the converter can write, in the order it writes them.
FORMATS = ("frames", "sheet", "gif", "apng", "json")
#: Playing rate of GIF and APNG when none is given.
DEFAULT_FPS = 10.0
