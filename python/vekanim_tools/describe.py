"""The JSON description of a converted animation (``animation.json``):
header numbers, palette, sheet grid, canvas and every frame's place."""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from typing import Any

from vekanim_tools.animation import Animation
from vekanim_tools.encoders import frame_duration_ms
from vekanim_tools.geometry import Canvas, Playback, SheetLayout


def describe(
    anim: Animation,
    *,
    fps: float,
    shadow_opacity: float,
    layout: SheetLayout,
    canvas: Canvas,
    play: Playback,
    frame_files: Sequence[str | None],
    sheet_file: str | None,
    animation_files: Sequence[str],
) -> dict[str, Any]:
    """The description of `anim` as converted: `frame_files` names each
    frame's PNG (None when none was written)."""
    return {
        "source": anim.source,
        "speed": anim.speed,
        "frame_count": len(anim.frames),
        "has_background": anim.has_background,
        "palette": {"reference": anim.palette_reference, "file": anim.palette_file},
        "fps": fps,
        "frame_duration_ms": frame_duration_ms(fps),
        "sheet": {
            "file": sheet_file,
            "width": layout.width,
            "height": layout.height,
            "columns": layout.columns,
            "rows": layout.rows,
            "cell_width": layout.cell_width,
            "cell_height": layout.cell_height,
            "padding": layout.padding,
        },
        "animation": {
            "files": list(animation_files),
            "width": canvas.width,
            "height": canvas.height,
            "origin_x": canvas.origin_x,
            "origin_y": canvas.origin_y,
            "frames": [f.index for f in play.frames],
            "background_under": play.under.index if play.under else None,
            "shadows_under": [s.index if s else None for s in play.shadows] or None,
            "shadow_opacity": shadow_opacity if play.shadows else None,
        },
        "frames": [
            {
                "index": f.index,
                "file": name,
                "width": f.width,
                "height": f.height,
                "offset_x": f.offset_x,
                "offset_y": f.offset_y,
                "shadow": f.shadow,
                "background": f.background,
                "sheet": {"x": x, "y": y, "width": f.width, "height": f.height},
            }
            for f, name, (x, y) in zip(anim.frames, frame_files, layout.places)
        ],
    }


def write_description(record: dict[str, Any], path: str | os.PathLike[str]) -> None:
    with open(path, "w", encoding="utf-8") as fh:
        json.dump(record, fh, indent=2)
        fh.write("\n")
