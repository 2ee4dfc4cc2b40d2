"""The indexed form written through an output folder: each frame's
palette-mode PNG and coverage mask, a copy of the palette file and the
description (vekanim_tools.indexed_form.layout names them).

    from vekanim_tools.indexed_form.export import export_indexed
    export_indexed("walk.vek", "pictures/walk/indexed")   # one frame's indices held at a time
"""

from __future__ import annotations

import fnmatch
import functools
import shutil
from collections.abc import Sequence
from typing import IO, Any

import numpy as np
from PIL import Image

from vekanim_tools.build.animation import BuiltAnimation
from vekanim_tools.build.digests import indexed_digest
from vekanim_tools.build.frames import IndexedFrame, StrPath
from vekanim_tools.build.picture_colours import SHADOW_COLOURS, shown_palette
from vekanim_tools._core.fileformat import PALETTE_SLOTS
from vekanim_tools._core.jsonbytes import to_json
from vekanim_tools._core.output import FolderOutput, json_file
from vekanim_tools._core.safe_open import open_regular
from vekanim_tools._core.staging import staged_output
from vekanim_tools.indexed_form.layout import DESCRIPTION, FORMAT_NAME, FRAME_GLOB, PALETTE_COPY, VERSION, frame_names
from vekanim_tools.indexed_form.reading import read_animation


class IndexedForm:
    """The indexed form of `anim`, whose frames are `frames` (taken one at a
    time: a frame's indices are held while its pictures are made), with a
    copy of `palette_file` (or of `palette_data`, its bytes as read already),
    written into the subfolder `folder` of an output ("": the output folder
    itself). write() queues the pictures,
    stale() names what an earlier form left, publish() queues the
    description once the pictures are written."""

    def __init__(
        self,
        anim: BuiltAnimation,
        frames: Sequence[IndexedFrame],
        palette_file: StrPath,
        folder: str = "",
        palette_data: bytes | None = None,
    ) -> None:
        self.anim = anim
        self.frames = frames
        self.palette_file = palette_file
        self.palette_data = palette_data
        self.prefix = f"{folder}/" if folder else ""
        self.folder = folder
        self.palette = np.asarray(anim.palette, np.uint8).reshape(-1, 4)
        self.entries: list[dict[str, Any]] = []
        self.kept = {DESCRIPTION, PALETTE_COPY}

    def write(self, out: FolderOutput) -> None:
        count = len(self.frames)
        for i in range(count):
            f = self.frames[i]
            entry: dict[str, Any] = {
                "index": i,
                "file": None,
                "mask": None,
                "width": f.width,
                "height": f.height,
                "offset_x": f.offset_x,
                "offset_y": f.offset_y,
                "shadow": f.shadow,
                "background": self.anim.background and i == count - 1,
                "frame_size": f.frame_size,
                "unk1": f.unk1,
                "unk2": f.unk2,
            }
            if f.width and f.height:
                entry["clear_index"] = 0 if f.shadow else clear_index_for(f.indices, self.palette)
                entry["file"], entry["mask"] = frame_names(i, count)
                self.kept |= {entry["file"], entry["mask"]}
                entry["digest"] = indexed_digest(f)
                cost = f.width * f.height
                out.write(self.prefix + entry["file"], functools.partial(self._save_picture, i), cost=cost)
                out.write(self.prefix + entry["mask"], functools.partial(self._save_mask, i), cost=cost)
            self.entries.append(entry)
        out.write(self.prefix + PALETTE_COPY, self._save_palette)

    def _save_picture(self, i: int, fp: IO[bytes]) -> None:
        frame, clear = self.frames[i], self.entries[i]["clear_index"]
        covered = frame.indices >= 0
        if frame.shadow:
            save_indexed_png(fp, SHADOW_COLOURS, covered.astype(np.uint8), clear)
            return
        # Uncovered pixels take the frame's clear index, so that they look
        # empty in a paint program; without one (all 256 indices drawn) the
        # first clear entry or 0, and the mask alone says what is covered.
        fill = clear if clear is not None else _first_clear(self.palette)
        save_indexed_png(fp, self.palette, np.where(covered, frame.indices, fill).astype(np.uint8), clear)

    def _save_mask(self, i: int, fp: IO[bytes]) -> None:
        Image.fromarray(self.frames[i].indices >= 0).save(fp, format="PNG")

    def _save_palette(self, fp: IO[bytes]) -> None:
        if self.palette_data is not None:  # as it was read, never by its name again
            fp.write(self.palette_data)
            return
        with open_regular(self.palette_file) as src:
            shutil.copyfileobj(src.stream(), fp)

    def full_frames(self) -> list[int]:
        """The frames of pictures that use all 256 indices (no clear index)."""
        return [e["index"] for e in self.entries if e["file"] and e.get("clear_index") is None]

    def stale(self, out: FolderOutput) -> list[str]:
        return [
            name for name in out.names(self.folder)
            if fnmatch.fnmatchcase(name.removeprefix(self.prefix), FRAME_GLOB)
            and name.removeprefix(self.prefix) not in self.kept
        ]

    def publish(self, out: FolderOutput) -> dict[str, Any]:
        """Queues the description and returns it."""
        record = {
            "format": FORMAT_NAME,
            "version": VERSION,
            "speed": self.anim.speed,
            "has_background": self.anim.background,
            "reference": to_json(self.anim.reference),
            "palette": PALETTE_COPY,
            "frames": self.entries,
        }
        out.write(self.prefix + DESCRIPTION, json_file(record))
        return record


def clear_index_for(indices: np.ndarray, palette: np.ndarray) -> int | None:
    """An index that no covered pixel of a frame uses, to mark its uncovered
    pixels with: an unused clear entry, else the entry past the palette,
    else any unused one; None when the frame uses all 256."""
    used = np.zeros(PALETTE_SLOTS, bool)
    used[np.unique(indices[indices >= 0])] = True
    clear = np.flatnonzero(~used[: len(palette)] & (palette[:, 3] == 0))
    if len(clear):
        return int(clear[0])
    if len(palette) < PALETTE_SLOTS:
        return len(palette)
    free = np.flatnonzero(~used)
    return int(free[0]) if len(free) else None


def _first_clear(palette: np.ndarray) -> int:
    clear = np.flatnonzero(palette[:, 3] == 0)
    return int(clear[0]) if len(clear) else 0


def save_indexed_png(fp: IO[bytes], palette: np.ndarray, indices: np.ndarray, clear_index: int | None = None) -> None:
    """Writes a palette-mode PNG: `indices` (height, width) uint8 into
    `palette` (n, 4) RGBA entries (alpha in tRNS), `clear_index` (which may
    be past the entries, as (0, 0, 0, 0)) made fully transparent."""
    table = shown_palette(palette, clear_index)
    picture = Image.fromarray(np.ascontiguousarray(indices, np.uint8), "P")
    picture.putpalette(table.tobytes(), "RGBA")
    picture.save(fp, format="PNG")


def write_form(form: IndexedForm, out: FolderOutput) -> dict[str, Any]:
    """Writes `form` whole into `out` (the stale pictures of an earlier form
    removed) and returns its description."""
    form.write(out)
    out.finish()
    out.remove(form.stale(out))
    record = form.publish(out)
    out.finish()
    return record


def export_indexed(
    path: StrPath,
    out_dir: StrPath,
    palette: StrPath | None = None,
    *,
    root: StrPath | None = None,
    allow_outside: bool = False,
) -> dict[str, Any]:
    """The indexed form of the animation file `path` written into `out_dir`
    (as vekanim_tools.build.indexed.load_indexed() and write_indexed() in
    one), holding one frame's indices at a time: each is decoded from the
    file's bytes as its pictures are made. Raises BuildError naming the
    file. Returns the description written."""
    read = read_animation(path, palette, root=root, allow_outside=allow_outside)
    with staged_output(out_dir) as staged:
        form = IndexedForm(read.animation, read.frames, read.palette_file, palette_data=read.palette_data)
        return write_form(form, FolderOutput(staged))
