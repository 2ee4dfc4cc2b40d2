"""vekanim-convert: VEK animations to PNG frames, sprite sheets, GIF/APNG,
JSON, the lossless ``indexed`` form and a browser gallery.

- ``command``: the command line (``vekanim-convert``, ``python -m vekanim_tools.convert``)
- ``pictures``: the pictures of one animation (``convert()``)
- ``loading``: an animation loaded for conversion
- ``canvas``: which frames play, the canvas that holds them, the sheet grid
- ``packing``: trimming and packing frames into the sheet
- ``encoders``: the sheet, GIF and APNG with Pillow
- ``description``: ``animation.json``; ``engine_sheet``: ``sheet.json``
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
