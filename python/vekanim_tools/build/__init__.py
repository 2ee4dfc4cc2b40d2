"""vekanim-build: VEK animations from pictures, and the builder's API.

- ``command``: the command line (``vekanim-build``, ``python -m vekanim_tools.build``)
- ``builder_all``: pictures to animations, saving with verification
- ``indexed``: the lossless picture form (the converter's ``indexed`` export)
"""

from __future__ import annotations

from typing import Any

#: The builder's API, importable from here.
API = (
    "BuildError",
    "BuiltAnimation",
    "IndexedFrame",
    "Picture",
    "SaveResult",
    "build_animation",
    "build_indexed",
    "palette_reference",
    "save_animation",
)
__all__ = ["main", *API]


def __getattr__(name: str) -> Any:
    # numpy and Pillow only when the builder is used.
    if name == "main":
        from vekanim_tools.build.command import main

        return main
    if name in API:
        from vekanim_tools.build import builder_all

        return getattr(builder_all, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
