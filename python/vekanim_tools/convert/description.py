"""The JSON description of a converted animation (``animation.json``):
header numbers, palette, sheet grid, canvas and every frame's place; each
output format adds its files (vekanim_tools.convert.formats)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from vekanim_tools.convert.loading import Animation, Frame
from vekanim_tools._core.geometry import frame_duration_ms
from vekanim_tools.convert.canvas import Canvas, Playback, SheetLayout
from vekanim_tools._core.jsonbytes import to_json
from vekanim_tools.convert.packing import Layout
from vekanim_tools.convert.timing import spread

#: The description's file, in the animation's output folder.
DESCRIPTION_FILE = "animation.json"


def describe(
    anim: Animation,
    *,
    fps: float,
    loop: int,
    shadow_opacity: float,
    layout: Layout,
    canvas: Canvas,
    play: Playback,
    sheet_frames: Sequence[Frame] | None = None,
) -> dict[str, Any]:
    """The description of `anim` as converted, with no file named yet (each
    format fills in its own: the frames' ``file`` and ``digest``, the
    sheet's ``file`` and ``json``, the animation's ``files``);
    `sheet_frames` are the frames as a trimmed sheet holds them (None when
    it holds them whole)."""
    grid = layout if isinstance(layout, SheetLayout) else None
    sheet: dict[str, Any] = {
        "file": None,
        "width": layout.width,
        "height": layout.height,
        # A packed sheet has no grid.
        "columns": grid.columns if grid else None,
        "rows": grid.rows if grid else None,
        "cell_width": grid.cell_width if grid else None,
        "cell_height": grid.cell_height if grid else None,
        "padding": layout.padding,
    }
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
            "files": [],
            "width": canvas.width,
            "height": canvas.height,
            "origin_x": canvas.origin_x,
            "origin_y": canvas.origin_y,
            "frames": [f.index for f in play.frames],
            # When each frame that plays ends and the next starts, in ms
            # (as the APNG and the sheet's JSON keep them), and how often
            # it all plays (0: forever).
            "frame_times_ms": spread(fps, len(play.frames)),
            "loop": loop,
            "background_under": play.under.index if play.under else None,
            "shadows_under": [s.index if s else None for s in play.shadows] or None,
            "shadow_opacity": shadow_opacity if play.shadows else None,
        },
        "frames": [
            {
                "index": f.index,
                "file": None,
                "width": f.width,
                "height": f.height,
                "offset_x": f.offset_x,
                "offset_y": f.offset_y,
                "shadow": f.shadow,
                "background": f.background,
                "sheet": place,
                "digest": None,
            }
            for f, place in zip(anim.frames, places)
        ],
    }
