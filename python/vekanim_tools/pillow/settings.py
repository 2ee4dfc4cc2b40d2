"""What register() was given, read by the plug-in's reader and writer."""

from __future__ import annotations

import os
from typing import Any

from vekanim_tools._core.confine import Confinement, confinement
from vekanim_tools.native import Palette

_state: dict[str, Any] = {"palette": None, "root": None, "allow_outside": False, "mode": "RGBA"}


def registered_palette() -> Palette:
    """The palette given to register(), for files whose own is not found."""
    palette: Palette = _state["palette"]
    return palette


def registered_confinement(filename: str | bytes) -> Confinement:
    """Where the palette that `filename` names is looked for, as register() set it."""
    return confinement(filename, root=_state["root"], allow_outside=_state["allow_outside"])


def registered_mode() -> str:
    """The mode VEK images open in, as register() set it."""
    mode: str = _state["mode"]
    return mode


def remember(palette: Palette, root: str | os.PathLike[str] | None, allow_outside: bool, mode: str) -> None:
    """Keeps what register() was given."""
    _state.update(palette=palette, root=root, allow_outside=allow_outside, mode=mode)
