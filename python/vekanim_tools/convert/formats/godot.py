"""Format ``godot``: the animation as a Godot 4 SpriteFrames resource
(sprite_frames.tres, vekanim_tools.convert.godot writes it) on the sprite
sheet, which it writes too when the ``sheet`` format is not chosen."""

from __future__ import annotations

import functools
from typing import IO, Any

from vekanim_tools._core.output import FolderOutput, Save
from vekanim_tools.convert.encoders import save_sheet
from vekanim_tools.convert.formats.base import Conversion, Format, named
from vekanim_tools.convert.formats.sheet import FORMAT as SHEET, SHEET_FILE
from vekanim_tools.convert.engine_sheet import SheetFrames
from vekanim_tools.convert.godot import GODOT_FILE, sprite_frames


def _text(text: str) -> Save:
    def save(fp: IO[bytes]) -> None:
        fp.write(text.encode("utf-8"))

    return save


class Godot(Format):
    name = "godot"
    shaped_by = SHEET.shaped_by - {"sheet_json", "unique_tags"}

    def check(self, job: Conversion) -> None:
        SHEET.check(job)

    def write(self, job: Conversion, out: FolderOutput) -> tuple[str | None, str | None]:
        """Returns the names of the resource and of the sheet it wrote
        (None: not written; no resource for an animation of empty frames)."""
        layout = job.layout
        if not (layout.width and layout.height):
            return None, None
        sheet = None
        if SHEET.name not in job.wanted:
            out.write(SHEET_FILE, functools.partial(save_sheet, job.sheet_frames, layout),
                      cost=layout.width * layout.height)
            sheet = SHEET_FILE
        options = job.options
        text = sprite_frames(
            SheetFrames(job.anim, job.sheet_frames, layout, job.play), image=SHEET_FILE, fps=options.fps,
            loop=options.loop,
        )
        out.write(GODOT_FILE, _text(text))
        return GODOT_FILE, sheet

    def stale(self, job: Conversion, written: tuple[str | None, str | None], out: FolderOutput) -> list[str]:
        return [GODOT_FILE] if written[0] is None else []

    def describe(self, job: Conversion, written: tuple[str | None, str | None], record: dict[str, Any]) -> None:
        resource, sheet = written
        record["godot"] = {"file": resource, "sheet": SHEET_FILE if resource else None}
        if sheet is not None:
            record["sheet"]["file"] = sheet

    def files(self, record: dict[str, Any]) -> list[str]:
        return named(record, "godot", "file") + named(record, "godot", "sheet")


FORMAT = Godot()
