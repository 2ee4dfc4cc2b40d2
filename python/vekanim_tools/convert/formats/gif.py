"""Format ``gif``: the animated GIF (animation.gif), made from the palette
indices where they serve (vekanim_tools.convert.gif writes it); the
description says how many frames fell back to a colour table of their own."""

from __future__ import annotations

from typing import IO, Any

from vekanim_tools._core.output import FolderOutput
from vekanim_tools.convert.formats.base import PLAYING_OPTIONS, Conversion, Format, named
from vekanim_tools.convert.gif import GIF_MAX_SIDE, save_gif
from vekanim_tools.convert.loading import ConversionError

GIF_FILE = "animation.gif"


class Gif(Format):
    name = "gif"
    shaped_by = PLAYING_OPTIONS

    def check(self, job: Conversion) -> None:
        job.check_playing_size()
        canvas = job.canvas
        if max(canvas.width, canvas.height) > GIF_MAX_SIDE:
            raise ConversionError(
                f"a canvas of {canvas.width}x{canvas.height} pixels does not fit in a GIF"
                f" (at most {GIF_MAX_SIDE} a side)"
            )

    def write(self, job: Conversion, out: FolderOutput) -> list[int]:
        """Returns, once written, the number of frames that fell back."""
        quantised: list[int] = []

        def save(fp: IO[bytes]) -> None:
            quantised.append(save_gif(
                job.play, job.canvas, job.images, fp, job.options.fps, job.anim.colors, job.options.loop
            ))

        out.write(GIF_FILE, save, cost=job.playing_cost())
        return quantised

    def describe(self, job: Conversion, written: list[int], record: dict[str, Any]) -> None:
        record["animation"]["files"].append(GIF_FILE)
        record["animation"]["gif_quantised_frames"] = written[0]

    def files(self, record: dict[str, Any]) -> list[str]:
        return [name for name in named(record, "animation", "files") if name == GIF_FILE]


FORMAT = Gif()
