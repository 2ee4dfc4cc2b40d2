"""The sprite sheet's JSON for sprite-sheet editors and 2-D engines
(``sheet.json`` next to ``sheet.png``), in either of their two shared
layouts: "array" (``frames`` is a list, each entry with its ``filename``)
and "hash" (``frames`` maps each file name to its entry), or "tagged":
``frames`` maps each frame's place in the list ("0", "1", ...) to its
entry, which also holds its ``filename``. Engines that make every animation
of ``frameTags`` in one call (Phaser's ``anims.createFromAseprite``) look a
tag's frames up by those places, and find none in the other two layouts.

Frames are listed in the order they play first (the frames that GIF and
APNG play, as --background and --shadows choose), then those that do not
play, in the animation's order: a tag is a range of places, so ``play``
(from 0) holds exactly the frames that play. ``shadow`` marks each run of
shadow frames, ``background`` the background frame; with unique tags
each name is led by the animation's (``ball/play``), so that the tags of
many sheets loaded together do not clash. ``animations`` maps the same
names, always led by the animation's, to the names of their frames (as
``frames`` keys them), for engines that play a list of frames (PixiJS's
``sheet.animations``); each entry's ``anchor`` is the animation's origin
as a fraction of ``sourceSize``, where such engines put the sprite's
position.

Every frame is drawn on one common canvas, ``sourceSize``: the smallest that
holds all frames of the animation at their offsets (the shadow and the
background frame too, whatever plays), so that the sprite keeps its size
from frame to frame. ``spriteSourceSize`` is where the frame's rectangle of
the sheet lies on that canvas (origin + offset, plus what trimming cut off),
``pivot`` the animation's origin as a fraction of the canvas. ``trimmed`` is
true wherever the rectangle is not the whole canvas, which is what tells
engines to place it by ``spriteSourceSize``. The animation files store no
frame time: ``duration`` is that of the rate asked for (``--fps``), in
whole milliseconds spread as the APNG's (vekanim_tools.convert.timing);
with a number of plays (``--loop``), every tag's ``repeat`` holds it.

    from vekanim_tools.convert.engine_sheet import engine_sheet, sheet_canvas
"""

from __future__ import annotations

import itertools
import os
from collections.abc import Sequence
from dataclasses import dataclass
from functools import cached_property
from typing import Any

import vekanim
from vekanim_tools import SheetJsonLayout
from vekanim_tools.convert.loading import Animation, Frame
from vekanim_tools.convert.canvas import Canvas, Playback, animation_canvas
from vekanim_tools.convert.packing import Layout
from vekanim_tools.convert.timing import LOOP_FOREVER, spread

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
    pivot = {"x": canvas.origin_x / canvas.width, "y": canvas.origin_y / canvas.height}
    return {
        "frame": _box(x, y, w, h),
        "rotated": False,
        "trimmed": (left, top, w, h) != (0, 0, canvas.width, canvas.height),
        "spriteSourceSize": source,
        "sourceSize": {"w": canvas.width, "h": canvas.height},
        "pivot": pivot,
        "anchor": pivot,
        "duration": duration,
    }


def animation_name(anim: Animation) -> str:
    """The name that leads unique tag names: the file's, without .vek."""
    return os.path.splitext(os.path.basename(anim.source))[0]


def sheet_order(anim: Animation, play: Playback) -> list[Frame]:
    """The frames as the sheet's JSON lists them: those that play, in
    order, then the others in the animation's order."""
    playing = {f.index for f in play.frames}
    return [*play.frames, *(f for f in anim.frames if f.index not in playing)]


def frame_groups(order: Sequence[Frame], playing: int) -> list[tuple[str, int, int]]:
    """The tags of frames listed in `order`, the first `playing` of which
    play: (name, first place, last place). "play" spans the frames that
    play, "shadow" each run of shadow frames ("shadow 2", ... after the
    first), "background" the frame that lies beneath the others."""
    groups = [("play", 0, playing - 1)] if playing else []
    runs = 0
    place = 0
    for shadow, run in itertools.groupby(order, key=lambda f: f.shadow):
        count = len(list(run))
        if shadow:
            runs += 1
            groups.append(("shadow" if runs == 1 else f"shadow {runs}", place, place + count - 1))
        place += count
    groups += [("background", k, k) for k, f in enumerate(order) if f.background]
    return groups


def frame_tags(
    groups: Sequence[tuple[str, int, int]], lead: str | None, loop: int = LOOP_FOREVER
) -> list[dict[str, Any]]:
    """`groups` as frameTags, each name led by `lead` ("ball/play") unless
    it is None; `repeat` holds a number of plays."""
    tags = []
    for name, first, last in groups:
        tag: dict[str, Any] = {"name": name if lead is None else f"{lead}/{name}", "from": first, "to": last,
                               "direction": "forward"}
        if loop != LOOP_FOREVER:
            tag["repeat"] = str(loop)
        tags.append(tag)
    return tags


@dataclass(frozen=True)
class SheetFrames:
    """The frames of `anim` as a sheet holds them (`held`: trimmed or not,
    arranged by `layout`), `play` the frames that play: what engines' files
    describe."""

    anim: Animation
    held: Sequence[Frame]
    layout: Layout
    play: Playback

    @cached_property
    def canvas(self) -> Canvas:
        return sheet_canvas(self.anim)

    @cached_property
    def order(self) -> list[Frame]:
        return sheet_order(self.anim, self.play)

    def entries(self, durations: Sequence[int]) -> list[dict[str, Any]]:
        """frame_entry of every frame in `order`, shown for durations[k]."""
        places = {f.index: (h, place) for f, h, place in zip(self.anim.frames, self.held, self.layout.places)}
        return [frame_entry(*places[f.index], self.canvas, d) for f, d in zip(self.order, durations)]

    def groups(self) -> list[tuple[str, int, int]]:
        return frame_groups(self.order, len(self.play.frames))


def engine_sheet(
    sheet: SheetFrames,
    *,
    image: str,
    fps: float,
    kind: SheetJsonLayout = "array",
    loop: int = LOOP_FOREVER,
    unique_tags: bool = False,
) -> dict[str, Any]:
    """The JSON of a sheet `image` that holds `sheet`, each entry named
    after its frame's PNG file."""
    anim, order, layout = sheet.anim, sheet.order, sheet.layout
    # The frames that play first: their times are the APNG's.
    entries = sheet.entries(spread(fps, len(order)))
    names = [anim.frame_name(f.index) for f in order]
    frames: list[dict[str, Any]] | dict[str, dict[str, Any]]
    if kind == "array":
        frames = [{"filename": name, **entry} for name, entry in zip(names, entries)]
        keys = names
    elif kind == "tagged":
        keys = [str(k) for k in range(len(order))]
        frames = {key: {"filename": name, **entry} for key, name, entry in zip(keys, names, entries)}
    else:
        frames = dict(zip(names, entries))
        keys = names
    lead = animation_name(anim)
    groups = sheet.groups()
    return {
        "frames": frames,
        "animations": {f"{lead}/{name}": keys[first : last + 1] for name, first, last in groups},
        "meta": {
            "app": APP,
            "version": vekanim.__version__,
            "image": image,
            "format": "RGBA8888",
            "size": {"w": layout.width, "h": layout.height},
            "scale": "1",
            "frameTags": frame_tags(groups, lead if unique_tags else None, loop),
        },
    }
