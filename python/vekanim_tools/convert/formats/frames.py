"""Format ``frames``: one PNG per frame (frame_000.png, ...), exactly the
module's RGBA, cut to the frame or, with --canvas, on the canvas of all
frames; the description keeps what each shows (for a build to tell edited
pictures)."""

from __future__ import annotations

import fnmatch
import functools
from typing import IO, Any

import numpy as np

from vekanim_tools import limits
from vekanim_tools._core.output import FolderOutput
from vekanim_tools.build.digests import rgba_digest
from vekanim_tools.convert.canvas import Canvas
from vekanim_tools.convert.formats.base import Conversion, Format, named
from vekanim_tools.convert.loading import ConversionError, Frame
from vekanim_tools.convert.png import save_whole_png

#: What an earlier conversion's frame PNGs are called.
FRAME_GLOB = "frame_*.png"


class Frames(Format):
    name = "frames"
    shaped_by = frozenset({"canvas", "palette", "compression"})

    def check(self, job: Conversion) -> None:
        whole, count = job.frame_canvas, len(job.anim.frames)
        most = limits.current().picture_pixels
        if whole is not None and whole.width * whole.height * count > most:
            raise ConversionError(
                f"{count} frames on a canvas of {whole.width}x{whole.height} pixels are too large "
                f"(at most {most} pixels in all); leave out --canvas"
            )

    def write(self, job: Conversion, out: FolderOutput) -> list[tuple[str | None, str | None]]:
        """Returns each frame's file name and, once written, digest (None:
        no PNG, the frame being empty)."""
        frames, whole, shared = job.anim.frames, job.frame_canvas, job.shared
        files: list[tuple[str | None, str | None]] = [
            (None if f.empty else job.anim.frame_name(f.index), None) for f in frames
        ]

        def save(k: int, fp: IO[bytes]) -> None:
            f, name = frames[k], files[k][0]
            picture = frame_picture(f, whole)
            files[k] = (name, rgba_digest(picture))
            save_whole_png(picture, fp, shared, f.index, job.options.compression)

        # Each frame's task made when a thread can take it.
        each = ((name, functools.partial(save, k)) for k, (name, _) in enumerate(files) if name is not None)
        largest = max((f.width * f.height for f in frames), default=0)
        cost = whole.width * whole.height if whole is not None else largest
        out.write_each(each, sum(name is not None for name, _ in files), cost=cost)
        return files

    def stale(self, job: Conversion, written: list[tuple[str | None, str | None]], out: FolderOutput) -> list[str]:
        keep = {name for name, _ in written if name}
        return [
            name for name in out.names()
            if fnmatch.fnmatchcase(name, FRAME_GLOB) and name[6:-4].isdigit() and name not in keep
        ]

    def describe(self, job: Conversion, written: list[tuple[str | None, str | None]], record: dict[str, Any]) -> None:
        for entry, (name, digest) in zip(record["frames"], written):
            entry["file"], entry["digest"] = name, digest
        whole = job.frame_canvas
        if whole is not None:
            record["frame_canvas"] = {
                "width": whole.width,
                "height": whole.height,
                "origin_x": whole.origin_x,
                "origin_y": whole.origin_y,
            }

    def files(self, record: dict[str, Any]) -> list[str]:
        return [name for f in record.get("frames") or [] for name in named(f, "file")]


def frame_picture(frame: Frame, canvas: Canvas | None) -> np.ndarray:
    """A frame's PNG as RGBA pixels: its own, or, given a canvas, the
    canvas with the frame's pixels placed by its offsets."""
    if canvas is None:
        return frame.pixels
    picture = np.zeros((canvas.height, canvas.width, 4), np.uint8)
    x, y = canvas.place(frame)
    picture[y : y + frame.height, x : x + frame.width] = frame.pixels
    return picture


FORMAT = Frames()
