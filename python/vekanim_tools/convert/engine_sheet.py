"""The sprite sheet's JSON for sprite-sheet editors and 2-D engines
(``sheet.json`` next to ``sheet.png``), in either of their two shared
layouts: "array" (``frames`` is a list, each entry with its ``filename``)
and "hash" (``frames`` maps each file name to its entry), or "tagged":
``frames`` maps each frame's index in the animation ("0", "1", ...) to its
entry, which also holds its ``filename``. Engines that make every animation
of ``frameTags`` in one call (Phaser's ``anims.createFromAseprite``) look a
tag's frames up by those indices, and find none in the other two layouts.

Every frame is drawn on one common canvas, ``sourceSize``: the smallest that
holds all frames of the animation at their offsets (the shadow and the
background frame too, whatever plays), so that the sprite keeps its size
from frame to frame. ``spriteSourceSize`` is where the frame's rectangle of
the sheet lies on that canvas (origin + offset, plus what trimming cut off),
``pivot`` the animation's origin as a fraction of the canvas. ``trimmed`` is
true wherever the rectangle is not the whole canvas, which is what tells
engines to place it by ``spriteSourceSize``. The animation files store no
frame time: ``duration`` is that of the rate asked for (``--fps``).

    from vekanim_tools.convert.engine_sheet import engine_sheet, sheet_canvas
"""

from __future__ import annotations

import itertools
from collections.abc import Sequence
from typing import Any

import vekanim
from vekanim_tools import SheetJsonLayout
from vekanim_tools.convert.loading import Animation, Frame
from vekanim_tools._core.geometry import frame_duration_ms
from vekanim_tools.convert.canvas import Canvas, Playback, animation_canvas, playback
from vekanim_tools.convert.packing import Layout

#: The file written next to the sheet.
ENGINE_SHEET_FILE = "sheet.json"
APP = "vekanim_tools"


def sheet_canvas(anim: Animation) -> Canvas:
    """The canvas that holds every frame of `anim`, each at its offsets: that
    of a playback of all frames, nothing beneath."""
    return animation_canvas(Playback(frames=list(anim.frames), under=None))


def _box(x: int, y: int, w: int, h: int) -> dict[str, int]:
    return {"x": x, "y": y, "w": w, "h": h}


def frame_entry(frame: Frame, place: tuple[int, int], canvas: Canvas, duration: int) -> dict[str, Any]:
    """One frame as the sheet holds it (`frame`, trimmed or not, at `place`
    in the sheet) on `canvas`. A frame of width or height 0 has a rectangle
    of 0 by 0 at the canvas's top-left corner."""
    x, y = place
    w, h = frame.width, frame.height
    left, top = (0, 0) if frame.empty else canvas.place(frame)
    source = _box(left, top, w, h)
    return {
        "frame": _box(x, y, w, h),
        "rotated": False,
        "trimmed": (left, top, w, h) != (0, 0, canvas.width, canvas.height),
        "spriteSourceSize": source,
        "sourceSize": {"w": canvas.width, "h": canvas.height},
        "pivot": {"x": canvas.origin_x / canvas.width, "y": canvas.origin_y / canvas.height},
        "duration": duration,
    }


def frame_tags(anim: Animation, play: Playback) -> list[dict[str, Any]]:
    """"play" spans the frames that play (all but the background frame);
    "shadow" marks each run of shadow frames and "background" the frame that
    lies beneath the others."""

    def tag(name: str, first: int, last: int) -> dict[str, Any]:
        return {"name": name, "from": first, "to": last, "direction": "forward"}

    tags = [tag("play", play.frames[0].index, play.frames[-1].index)] if play.frames else []
    for shadow, run in itertools.groupby(anim.frames, key=lambda f: f.shadow):
        if shadow:
            group = list(run)
            tags.append(tag("shadow", group[0].index, group[-1].index))
    if anim.background is not None:
        tags.append(tag("background", anim.background.index, anim.background.index))
    return tags


def engine_sheet(
    anim: Animation,
    *,
    sheet_frames: Sequence[Frame],
    layout: Layout,
    image: str,
    fps: float,
    kind: SheetJsonLayout = "array",
) -> dict[str, Any]:
    """The JSON of a sheet `image` that holds `sheet_frames` (the frames of
    `anim`, trimmed or not) arranged by `layout`, each entry named after
    its frame's PNG file."""
    canvas = sheet_canvas(anim)
    duration = frame_duration_ms(fps)
    names = [anim.frame_name(f.index) for f in anim.frames]
    entries = [frame_entry(f, place, canvas, duration) for f, place in zip(sheet_frames, layout.places)]
    frames: list[dict[str, Any]] | dict[str, dict[str, Any]]
    if kind == "array":
        frames = [{"filename": name, **entry} for name, entry in zip(names, entries)]
    elif kind == "tagged":
        frames = {str(f.index): {"filename": name, **entry} for f, name, entry in zip(anim.frames, names, entries)}
    else:
        frames = dict(zip(names, entries))
    return {
        "frames": frames,
        "meta": {
            "app": APP,
            "version": vekanim.__version__,
            "image": image,
            "format": "RGBA8888",
            "size": {"w": layout.width, "h": layout.height},
            "scale": "1",
            "frameTags": frame_tags(anim, playback(anim)),
        },
    }

