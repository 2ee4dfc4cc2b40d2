"""Format ``indexed``: the lossless picture form (``indexed/``: palette
indices, coverage masks, the palette file and every header number), which
vekanim-build turns back into the very file (vekanim_tools.indexed_form)."""

from __future__ import annotations

from typing import Any

from vekanim_tools._core.fileformat import PALETTE_SLOTS
from vekanim_tools._core.messages import show
from vekanim_tools._core.output import FolderOutput
from vekanim_tools.build.frames import BuildError
from vekanim_tools.errors import as_kind
from vekanim_tools.convert.formats.base import Conversion, Format, named
from vekanim_tools.convert.loading import ConversionError
from vekanim_tools.indexed_form.export import IndexedForm
from vekanim_tools.indexed_form.layout import DESCRIPTION, FOLDER
from vekanim_tools.indexed_form.reading import read_animation


class Indexed(Format):
    name = "indexed"
    shaped_by = frozenset({"palette"})

    def write(self, job: Conversion, out: FolderOutput) -> IndexedForm:
        try:
            # One frame's indices at a time, as the other pictures.
            # The animation and palette opened for the run, else (an
            # animation loaded on its own) the palette it was drawn with.
            opened = job.anim.opened
            if opened is not None:
                read = read_animation(opened)
            else:
                read = read_animation(job.anim.source, job.options.palette or job.anim.palette_used)
        except BuildError as e:
            raise as_kind(e, ConversionError) from None
        form = IndexedForm(read.animation, read.frames, read.palette_file, FOLDER, read.palette_data)
        form.write(out)
        return form

    def stale(self, job: Conversion, written: IndexedForm, out: FolderOutput) -> list[str]:
        return written.stale(out)

    def describe(self, job: Conversion, written: IndexedForm, record: dict[str, Any]) -> None:
        record["indexed"] = f"{FOLDER}/{DESCRIPTION}"

    def publish(self, job: Conversion, written: IndexedForm, record: dict[str, Any], out: FolderOutput) -> None:
        written.publish(out)
        full = written.full_frames()
        if full:
            show([f"{FOLDER}/: frame(s) {', '.join(map(str, full))} use all {PALETTE_SLOTS} palette indices, none is "
                  "left to show their uncovered pixels clear in a paint program: their masks alone say what is covered"])

    def files(self, record: dict[str, Any]) -> list[str]:
        return named(record, "indexed")


FORMAT = Indexed()
