"""vekanim-check --info: what an animation holds, in the time of a scan:
its frames (size, offsets, shadow and background flags), the canvas they
lie on, its palette (the reference and the file it leads to) and speed, as
text lines or as the entries of the JSON report."""

from __future__ import annotations

import os
from typing import Any

from vekanim_tools._core.confine import Confinement, ReferenceRefused, open_palette
from vekanim_tools._core.geometry import canvas_of
from vekanim_tools._core.jsonbytes import display, to_json
from vekanim_tools._core.wording import counted
from vekanim_tools.native import scan


def describe(path: str | os.PathLike[str], conf: Confinement) -> dict[str, Any]:
    """What the animation at `path` holds (see the module's text). Raises
    OSError or VekLoadError for a file that cannot be scanned."""
    found = scan(os.fspath(path), max_problems=0, max_frames=None)
    frames = list(found.frames)
    canvas = canvas_of((f.x_offset, f.y_offset, f.width, f.height) for f in frames)
    reference = found.header.reference.split(b"\0", 1)[0]
    try:
        with open_palette(path, found.header.reference, conf) as pal:
            palette_file = None if pal is None else to_json(_as_typed(pal.name, path))
    except ReferenceRefused:
        palette_file = None
    return {
        "path": to_json(path),
        "speed": found.header.speed,
        "frames": [
            {"width": f.width, "height": f.height, "offset_x": f.x_offset, "offset_y": f.y_offset,
             "shadow": f.shadow, "background": f.background}
            for f in frames
        ],
        "canvas": {"width": canvas.width, "height": canvas.height,
                   "origin_x": canvas.origin_x, "origin_y": canvas.origin_y},
        "palette": {"reference": to_json(reference), "file": palette_file},
        "complete": found.complete,
    }


def _as_typed(found: str | bytes, path: str | os.PathLike[str]) -> str | bytes:
    """The palette file `found` named as the animation `path` was: from the
    current folder when that is how the animation was named."""
    return found if os.path.isabs(path) else os.path.relpath(found)


def lines(info: dict[str, Any]) -> list[str]:
    """`info` (from describe) as text: a line for the animation, one per frame."""
    frames = info["frames"]
    canvas, palette = info["canvas"], info["palette"]
    found = "not found" if palette["file"] is None else f"found as {display(str(palette['file']))}"
    shadows = sum(f["shadow"] for f in frames)
    head = (
        f"{display(str(info['path']))}: {counted(len(frames), 'frame')}"
        f" ({shadows} shadow, {'a' if any(f['background'] for f in frames) else 'no'} background),"
        f" speed {info['speed']}, canvas {canvas['width']}x{canvas['height']}"
        f" with the origin at {canvas['origin_x']},{canvas['origin_y']},"
        f" palette '{display(str(palette['reference']))}' {found}"
        + ("" if info["complete"] else "; the file ends early")
    )
    rows = [
        f"  frame {i}: {f['width']}x{f['height']} at {f['offset_x']},{f['offset_y']}"
        + (" shadow" if f["shadow"] else "") + (" background" if f["background"] else "")
        for i, f in enumerate(frames)
    ]
    return [head, *rows]
