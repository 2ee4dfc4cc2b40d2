"""The JSON description of a converted animation (``animation.json``):
header numbers, palette, sheet grid, canvas and every frame's place."""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from typing import Any

from vekanim_tools.convert.loading import Animation, Frame
from vekanim_tools._core.geometry import frame_duration_ms
from vekanim_tools.convert.canvas import Canvas, Playback, SheetLayout
from vekanim_tools._core.jsonbytes import to_json
from vekanim_tools.convert.packing import Layout


def describe(
    anim: Animation,
    *,
    fps: float,
    shadow_opacity: float,
    layout: Layout,
    canvas: Canvas,
    play: Playback,
    frame_files: Sequence[str | None],
    sheet_file: str | None,
    animation_files: Sequence[str],
    sheet_frames: Sequence[Frame] | None = None,
    sheet_json: str | None = None,
    frame_digests: Sequence[str | None] | None = None,
) -> dict[str, Any]:
    """The description of `anim` as converted: `frame_files` names each
    frame's PNG (None when none was written); `sheet_frames` are the frames
    as a trimmed sheet holds them (None when it holds them whole), and
    `sheet_json` the sheet's JSON for engines, if one was written;
    `frame_digests` what each frame's PNG shows (see build.digests), so
    that a build can tell which were changed."""
    grid = layout if isinstance(layout, SheetLayout) else None
    sheet: dict[str, Any] = {
        "file": sheet_file,
        "width": layout.width,
        "height": layout.height,
        # A packed sheet has no grid.
        "columns": grid.columns if grid else None,
        "rows": grid.rows if grid else None,
        "cell_width": grid.cell_width if grid else None,
        "cell_height": grid.cell_height if grid else None,
        "padding": layout.padding,
    }
    if sheet_json is not None:
        sheet["json"] = sheet_json
    held = sheet_frames if sheet_frames is not None else anim.frames
    places = []
    for f, h, (x, y) in zip(anim.frames, held, layout.places):
        place = {"x": x, "y": y, "width": h.width, "height": h.height}
        if sheet_frames is not None:
            # Where the sheet's rectangle starts within the frame.
            place |= {"trim_x": h.offset_x - f.offset_x, "trim_y": h.offset_y - f.offset_y}
        places.append(place)
    return {
        "source": to_json(anim.source),
        "speed": anim.speed,
        "frame_count": len(anim.frames),
        "has_background": anim.has_background,
        "palette": {
            "reference": to_json(anim.reference),
            "file": None if anim.palette_file is None else to_json(anim.palette_file),
        },
        "fps": fps,
        "frame_duration_ms": frame_duration_ms(fps),
        "sheet": sheet,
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
                "sheet": place,
                "digest": digest,
            }
            for f, name, place, digest in zip(anim.frames, frame_files, places, frame_digests or [None] * len(places))
        ],
    }


def write_description(record: dict[str, Any], path: str | os.PathLike[str]) -> None:
    with open(path, "w", encoding="utf-8") as fh:
        json.dump(record, fh, indent=2)
        fh.write("\n")
