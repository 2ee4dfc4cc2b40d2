"""vekanim-convert: VEK animations to PNG frames, sprite sheets, GIF/APNG,
JSON, the lossless ``indexed`` form and a browser gallery.

- ``command``: the command line (``vekanim-convert``, ``python -m vekanim_tools.convert``);
  ``arguments``: its options
- ``pictures``: the pictures of one animation (``convert()``), encoded on threads
- ``formats``: the table of output formats, one module per format
- ``loading``: an animation loaded for conversion (RGBA pixels, palette indices)
- ``canvas``: which frames play, the canvas that holds them, the sheet grid
- ``packing``: trimming and packing frames into the sheet
- ``encoders``: the sheet strips and the playing canvases; ``png``: PNG files;
  ``apng``: the APNG; ``gif``: the GIF, from the indices
- ``description``: ``animation.json``; ``engine_sheet``: ``sheet.json``
- ``freshness``: whether a file's pictures are up to date
- ``gallery``: ``index.html``
"""

from __future__ import annotations

from typing import Any

__all__ = ["main"]


def __getattr__(name: str) -> Any:
    # The command line pulls in Pillow and the native path: only when asked.
    if name == "main":
        from vekanim_tools.convert.command import main

        return main
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
