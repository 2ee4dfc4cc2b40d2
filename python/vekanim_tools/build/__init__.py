"""vekanim-build: VEK animations from pictures, and the builder's API.

    import numpy as np
    from vekanim_tools.build import Picture, build_animation, save_animation

    frames = [Picture(np.asarray(img), offset_x=-16, offset_y=-32) for img in images]
    anim = build_animation(frames, speed=100)            # palette made from the pictures
    data = anim.to_bytes()                                # the animation file's bytes
    result = save_animation(anim, "out/walk.vek", root="out", palette_out="out/pal/walk.pal")
    print(result.reference, result.identical)

Modules, one job each:

- ``command``: the command line (``vekanim-build``, ``python -m vekanim_tools.build``)
- ``sources``: what the command builds from (converted folders, PNG frames, GIF/APNG, sheets)
- ``frames``: the builder's inputs (``Picture``, ``IndexedFrame``) and ``BuildError``
- ``mapping``: pixels to palette entries, palettes made from pictures
- ``runs``: frames of indices to the file's bytes (run coding)
- ``animation``: ``build_animation``, ``build_indexed``, ``BuiltAnimation``
- ``saving``: writing with verification (``save_animation``)
- ``indexed``: the lossless picture form (the converter's ``indexed`` export)
"""

from __future__ import annotations

import importlib
from typing import Any

#: Where each name of the builder's API lives (numpy is imported only when
#: one of them is used).
_HOMES = {
    "BuildError": "frames",
    "IndexedFrame": "frames",
    "Picture": "frames",
    "BuiltAnimation": "animation",
    "build_animation": "animation",
    "build_indexed": "animation",
    "encode_animation": "runs",
    "encode_frame": "runs",
    "encode_frames": "runs",
    "index_pictures": "mapping",
    "make_palette": "mapping",
    "render": "mapping",
    "visible": "mapping",
    "SaveResult": "saving",
    "palette_reference": "saving",
    "save_animation": "saving",
    "verify_file": "saving",
    "main": "command",
}
#: The builder's API, importable from here.
API = tuple(sorted(name for name in _HOMES if name != "main"))
__all__ = ["main", *API]


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(f"{__name__}.{home}"), name)
