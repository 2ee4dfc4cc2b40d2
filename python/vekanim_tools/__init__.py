"""Tools around the vekanim extension module, one subpackage per job.

- ``convert``: ``vekanim-convert`` (also ``python -m vekanim_tools``), VEK
  animations to PNG frames, sprite sheets, GIF/APNG, JSON, the lossless
  ``indexed`` form and a gallery (Pillow needed).
- ``build``: ``vekanim-build``, animations from pictures, and the builder's
  API (``build_animation`` and ``save_animation``, also importable from here).
- ``check``: ``vekanim-check``, damage in animations and palettes.
- ``palettes``: ``vekanim-palette``, palettes to and from paint programs.
- ``native``: frames straight into numpy arrays (``load_arrays``, also
  importable from here) and a structural scan, in native code.
- ``pillow``: a Pillow plug-in; ``batch``: many files in worker processes;
  ``inputs``: the files a command's inputs name; ``samples``: a sample set
  (``python -m vekanim_tools.samples OUTDIR``).
- ``limits``: the limits against hostile files (settings and a value);
  ``errors``: every refusal, one family (``VekToolsError``).
- ``_core`` (private): the file layout, the native module, wording, files
  written whole, bytes in JSON. ``_legacy`` keeps earlier module paths
  (``vekanim_tools.builder``, ``vekanim_tools.checker``, ...) importable.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal, get_args

from vekanim_tools import _legacy

if TYPE_CHECKING:
    from vekanim_tools.build import build_animation, save_animation
    from vekanim_tools.native import load_arrays

    FORMATS: tuple[str, ...]
    __version__: str

__all__ = [
    "COMPRESSIONS",
    "Compression",
    "__version__",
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

#: Playing rate of GIF and APNG when none is given.
DEFAULT_FPS = 10.0
#: What becomes of shadow frames in GIF and APNG: drawn beneath the sprite
#: frame they belong to, left out, or played as frames of their own.
SHADOW_MODES = ("under", "skip", "frames")
#: How opaque a shadow frame drawn beneath a sprite frame is, by default.
DEFAULT_SHADOW_OPACITY = 0.5
#: The layouts of the sheet's JSON for engines (--sheet-json): frames as a
#: list, keyed by file name, or keyed by their index in the animation (what
#: engines' one-call import of tagged animations looks frames up by).
SheetJsonLayout = Literal["array", "hash", "tagged"]
SHEET_JSON_LAYOUTS: tuple[SheetJsonLayout, ...] = get_args(SheetJsonLayout)
#: How hard the converter compresses its PNG and APNG pictures (--compression;
#: the pixels are the same at every setting): quicker, the default, smaller.
Compression = Literal["fast", "default", "small"]
COMPRESSIONS: tuple[Compression, ...] = get_args(Compression)


def __getattr__(name: str) -> Any:
    # The version of the installed distribution (pyproject.toml says it once).
    if name == "__version__":
        from vekanim_tools._core.version import version

        return version()
    # What the converter can write (FORMATS), in the order it writes them:
    # the table of vekanim_tools.convert.formats, read when asked for, so
    # that a format registered later is listed.
    if name == "FORMATS":
        from vekanim_tools.convert.formats import names

        return names()
    # load_arrays comes from the native module (and numpy) only when asked
    # for, so that importing the package stays light.
    if name == "load_arrays":
        from vekanim_tools.native import load_arrays

        return load_arrays
    if name in ("build_animation", "save_animation"):
        from vekanim_tools import build

        return getattr(build, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


_legacy.install()
