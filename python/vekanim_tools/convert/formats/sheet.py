"""Format ``sheet``: every frame in one PNG (sheet.png), in a grid of equal
cells or packed (--pack), trimmed or whole (--trim), and with --sheet-json
the sheet's JSON for engines (sheet.json)."""

from __future__ import annotations

import functools
from typing import Any

from vekanim_tools import limits
from vekanim_tools._core.output import FolderOutput, json_file
from vekanim_tools.convert.encoders import save_sheet
from vekanim_tools.convert.engine_sheet import ENGINE_SHEET_FILE, SheetFrames, engine_sheet
from vekanim_tools.convert.formats.base import Conversion, Format, named
from vekanim_tools.convert.loading import ConversionError

SHEET_FILE = "sheet.png"


class Sheet(Format):
    name = "sheet"
    # The sheet's JSON gives each frame's time, the frames that play and
    # the names of its tags.
    shaped_by = frozenset({
        "columns", "padding", "trim", "pack", "sheet_json", "fps", "loop", "background", "shadows", "unique_tags",
        "palette", "compression",
    })

    def check(self, job: Conversion) -> None:
        layout, most = job.layout, limits.current().picture_pixels
        if layout.width * layout.height > most:
            raise ConversionError(
                f"a sprite sheet of {layout.width}x{layout.height} pixels is too large "
                f"(at most {most} pixels); choose other formats"
            )

    def write(self, job: Conversion, out: FolderOutput) -> tuple[str | None, str | None]:
        """Returns the names of the sheet and its JSON, None where none is
        written (no sheet for an animation of empty frames)."""
        layout = job.layout
        if not (layout.width and layout.height):
            return None, None
        save = functools.partial(
            save_sheet, job.sheet_frames, layout, compression=job.options.compression, threads=job.options.threads
        )
        out.write(SHEET_FILE, save, cost=layout.width * layout.height)
        options = job.options
        if options.sheet_json is None:
            return SHEET_FILE, None
        engine = engine_sheet(
            SheetFrames(job.anim, job.sheet_frames, layout, job.play), image=SHEET_FILE, fps=options.fps,
            kind=options.sheet_json, loop=options.loop, unique_tags=options.unique_tags,
        )
        out.write(ENGINE_SHEET_FILE, json_file(engine))
        return SHEET_FILE, ENGINE_SHEET_FILE

    def stale(self, job: Conversion, written: tuple[str | None, str | None], out: FolderOutput) -> list[str]:
        sheet, engine = written
        return [name for name, made in ((SHEET_FILE, sheet), (ENGINE_SHEET_FILE, engine)) if made is None]

    def describe(self, job: Conversion, written: tuple[str | None, str | None], record: dict[str, Any]) -> None:
        sheet, engine = written
        record["sheet"]["file"] = sheet
        if engine is not None:
            record["sheet"]["json"] = engine

    def files(self, record: dict[str, Any]) -> list[str]:
        return named(record, "sheet", "file") + named(record, "sheet", "json")


FORMAT = Sheet()
