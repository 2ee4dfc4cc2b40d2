"""Format ``json``: the description of the conversion (animation.json),
written once every other format has added its files to it; it also keeps
the digest that tells a later run the pictures are up to date."""

from __future__ import annotations

from typing import Any

from vekanim_tools._core.output import FolderOutput, json_file
from vekanim_tools.convert.description import DESCRIPTION_FILE
from vekanim_tools.convert.formats.base import Conversion, Format


class Json(Format):
    name = "json"
    # The description tells every option's outcome: the rate, the sheet's
    # grid, what plays on which canvas, the palette and the frames' canvas.
    shaped_by = frozenset({
        "fps", "loop", "columns", "padding", "background", "palette", "sheet_json", "trim", "pack", "shadows",
        "shadow_opacity", "canvas",
    })

    def write(self, job: Conversion, out: FolderOutput) -> None:
        return None

    def publish(self, job: Conversion, written: None, record: dict[str, Any], out: FolderOutput) -> None:
        out.write(DESCRIPTION_FILE, json_file(record))


FORMAT = Json()
