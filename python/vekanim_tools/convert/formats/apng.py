"""Format ``apng``: the animated PNG (animation.apng), lossless, written as
its canvases come (vekanim_tools.convert.apng writes it); frames that it
shows alone and whole are compressed once for it and their own PNGs."""

from __future__ import annotations

from typing import IO, Any

from vekanim_tools._core.output import FolderOutput
from vekanim_tools.convert.apng import save_apng
from vekanim_tools.convert.formats.base import PLAYING_OPTIONS, Conversion, Format, named

APNG_FILE = "animation.apng"


class Apng(Format):
    name = "apng"
    shaped_by = PLAYING_OPTIONS | {"compression"}

    def check(self, job: Conversion) -> None:
        job.check_playing_size()

    def write(self, job: Conversion, out: FolderOutput) -> None:
        images, shared = job.images, job.shared
        alone = [images.alone(i) for i in range(len(images))] if shared is not None else []

        def save(fp: IO[bytes]) -> None:
            save_apng(
                images, fp, job.options.fps, shared, alone, job.options.compression, job.options.threads,
                job.options.loop,
            )

        out.write(APNG_FILE, save, cost=job.playing_cost())

    def describe(self, job: Conversion, written: None, record: dict[str, Any]) -> None:
        record["animation"]["files"].append(APNG_FILE)

    def files(self, record: dict[str, Any]) -> list[str]:
        return [name for name in named(record, "animation", "files") if name == APNG_FILE]


FORMAT = Apng()
