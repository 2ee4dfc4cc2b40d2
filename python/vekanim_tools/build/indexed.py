"""The lossless picture form of an animation: its palette indices, coverage
and header numbers, which RGBA pictures cannot keep (which of two equal
palette colours a pixel used, a covered pixel of a clear colour, frame_size,
unk1, unk2, the stored palette reference).

``vekanim-convert`` writes it into ``NAME/indexed/`` (format ``indexed``)::

    indexed.json          the header numbers and every frame's numbers
    palette.pal           a copy of the animation's palette file
    frame_000.png ...     palette-mode PNG: one palette index per pixel, the
                          PNG's palette being the animation's (alpha in tRNS)
    frame_000_mask.png    1-bit PNG: white where a run covers the pixel

and ``vekanim-build`` reads it back. Palette-mode PNG is what paint programs
open as an indexed image and save without touching the indices; coverage is
a picture of its own because a frame may use all 256 indices, leaving none
free to mean "not covered".

    from vekanim_tools.build.indexed import export_indexed, load_indexed, read_indexed, write_indexed
    anim, palette_file = load_indexed("walk.vek")
    write_indexed(anim, "pictures/walk/indexed", palette_file)
    again = read_indexed("pictures/walk/indexed")
    assert again.to_bytes() == open("walk.vek", "rb").read()  # for files as VekF.save writes them
    export_indexed("walk.vek", "pictures/walk/indexed")  # the same, one frame's indices held at a time

The form's layout, the reading of an animation file as indices and the
writing of the form are vekanim_tools.indexed_form's (the converter writes
the form without the builder); this module reads a written form back.
"""

from __future__ import annotations

import dataclasses
import os
from pathlib import Path
from typing import Any

import numpy as np

from vekanim_tools.build.animation import BuiltAnimation
from vekanim_tools.build.frames import BuildError, IndexedFrame, StrPath
from vekanim_tools.build.picture_colours import frame_indices
from vekanim_tools._core.fileformat import PALETTE_SLOTS
from vekanim_tools.errors import as_kind
from vekanim_tools._core import confine
from vekanim_tools._core.output import FolderOutput
from vekanim_tools._core.staging import staged_output
from vekanim_tools._core.picture_guard import PictureRefused, open_picture
from vekanim_tools._core.root import OutsideRoot, Root
from vekanim_tools._core.jsonbytes import display, from_json, loads_description
from vekanim_tools.indexed_form.export import IndexedForm, export_indexed, write_form
from vekanim_tools.indexed_form.layout import DESCRIPTION, FORMAT_NAME, PALETTE_COPY, VERSION, FOLDER, frame_names
from vekanim_tools.indexed_form.reading import IndexedFrames, indexed_frame, model_of, read_animation
from vekanim_tools.palettes import PaletteError, read_palette

__all__ = [
    "DESCRIPTION",
    "FOLDER",
    "FORMAT_NAME",
    "PALETTE_COPY",
    "VERSION",
    "IndexedFrames",
    "export_indexed",
    "frame_names",
    "indexed_frame",
    "load_indexed",
    "read_indexed",
    "write_indexed",
]


def load_indexed(
    path: StrPath, palette: StrPath | None = None, *, root: StrPath | None = None, allow_outside: bool = False
) -> tuple[BuiltAnimation, str]:
    """An animation file as palette indices with every number it carries,
    and the palette file it uses (`palette`, or the one it names, looked for
    inside the confinement folder `root` as vekanim_tools._core.confine
    says, or anywhere with `allow_outside`). Raises BuildError."""
    read = read_animation(path, palette, root=root, allow_outside=allow_outside)
    return dataclasses.replace(read.animation, frames=tuple(read.frames)), read.palette_file


def write_indexed(anim: BuiltAnimation, out_dir: StrPath, palette_file: StrPath) -> dict[str, Any]:
    """Writes the indexed form of `anim` into `out_dir` (its palette file
    copied byte for byte) and returns its description."""
    with staged_output(out_dir) as staged:
        return write_form(IndexedForm(anim, anim.frames, palette_file), FolderOutput(staged))


def _field(entry: dict[str, Any], key: str, where: str, kind: type = int) -> Any:
    value = entry.get(key)
    if kind is int and (not isinstance(value, int) or isinstance(value, bool)):
        raise BuildError(f"{where}: {key} must be a whole number, not {value!r}")
    if kind is bool and not isinstance(value, bool):
        raise BuildError(f"{where}: {key} must be true or false, not {value!r}")
    return value


def read_indexed(folder: StrPath | Root, *, nearest: bool = False) -> BuiltAnimation:
    """The animation that an indexed folder holds, each picture read by its
    colours (see vekanim_tools.build.picture_colours; `nearest` as there).
    Raises BuildError naming the file for anything missing or unreadable."""
    return read_indexed_folder(folder, nearest=nearest)[0]


def read_indexed_folder(folder: StrPath | Root, *, nearest: bool = False) -> tuple[BuiltAnimation, str]:
    """read_indexed(), and the name of the palette file read. Every file is
    opened beneath the folder's descriptor (an open Root is used as it is):
    whatever the description names, and wherever links lead, only files
    inside the folder are read, and each is read through the descriptor
    that was checked."""
    if isinstance(folder, Root):
        return _read_folder(folder, nearest)
    try:
        top = Root(folder)
    except OSError as e:
        raise BuildError(f"{display(folder)}: cannot read: {e.strerror or e}") from None
    with top:
        return _read_folder(top, nearest)


def _clear_index(entry: dict[str, Any], where: str) -> int | None:
    """The frame's clear index; None for forms written before there was one."""
    if entry.get("clear_index") is None:
        return None
    value: int = _field(entry, "clear_index", where)
    if not 0 <= value < PALETTE_SLOTS:
        raise BuildError(f"{where}: clear_index must be 0 to {PALETTE_SLOTS - 1}, not {value}")
    return value


def _read_folder(top: Root, nearest: bool) -> tuple[BuiltAnimation, str]:
    desc = top.shown(DESCRIPTION)
    try:
        record = loads_description(top.read(DESCRIPTION))
    except (OSError, ValueError) as e:
        raise BuildError(f"cannot read: {getattr(e, 'strerror', None) or e}", desc) from None
    if not isinstance(record, dict) or record.get("format") != FORMAT_NAME or not isinstance(record.get("frames"), list):
        raise BuildError(f"not an indexed description ({FORMAT_NAME})", desc)
    try:
        with top.open(str(record.get("palette") or PALETTE_COPY)) as pal_file:
            palette = read_palette(pal_file, format="vek").colors
            model = model_of(pal_file)
            pal_name = os.fsdecode(pal_file.name)
    except (PaletteError, OSError) as e:
        raise BuildError(f"palette: {e}", desc) from None
    frames = []
    for i, entry in enumerate(record["frames"]):
        where = f"{display(desc)}: frame {i}"
        if not isinstance(entry, dict):
            raise BuildError(f"{where}: not an object")
        w, h = _field(entry, "width", where), _field(entry, "height", where)
        shadow = _field(entry, "shadow", where, bool)
        if entry.get("file") and w and h:
            try:
                key = "file"
                with top.open(str(entry["file"])) as pic, open_picture(pic) as im:
                    pic_path = pic.name
                    frames_held = getattr(im, "n_frames", 1)
                    im.load()
                key = "mask"
                with top.open(str(entry.get("mask") or "")) as mask, open_picture(mask) as m:
                    covered = np.asarray(m.convert("L")) >= 128
            except OutsideRoot as e:
                raise BuildError(f"{where}: {key}: {e}") from None
            except (OSError, PictureRefused) as e:
                raise BuildError(f"{where}: cannot read its pictures: {e}") from None
            if frames_held != 1:
                raise BuildError(f"an animated PNG of {frames_held} frames; a frame's picture holds one", pic_path)
            if im.size != (w, h) or covered.shape != (h, w):
                raise BuildError(
                    f"{im.size[0]}x{im.size[1]} pixels, mask {covered.shape[1]}x{covered.shape[0]}; "
                    f"the description says {w}x{h}",
                    pic_path,
                )
            indices = frame_indices(
                im, np.asarray(palette, np.uint8), clear_index=_clear_index(entry, where), mask=covered,
                shadow=shadow, nearest=nearest, where=display(top.shown(str(entry["file"]))),
            )
        elif w < 0 or h < 0 or (w and h):
            raise BuildError(f"{where}: no picture for a frame of {w}x{h} pixels")
        else:
            indices = np.full((h, w), -1, np.int16)
        size = entry.get("frame_size")
        frames.append(
            IndexedFrame(
                indices,
                _field(entry, "offset_x", where),
                _field(entry, "offset_y", where),
                shadow=shadow,
                unk1=_field(entry, "unk1", where),
                unk2=_field(entry, "unk2", where),
                frame_size=None if size is None else _field(entry, "frame_size", where),
                name=top.shown(str(entry.get("file") or f"frame {i}")),
            )
        )
    try:
        reference = from_json(record.get("reference"))
    except ValueError as e:
        raise BuildError(f"reference: {e}", desc) from None
    anim = BuiltAnimation(
        frames=tuple(frames),
        palette=palette,
        speed=_field(record, "speed", str(desc)),
        background=_field(record, "has_background", str(desc), bool),
        reference=reference,
        palette_model=model,
    )
    anim.to_bytes()
    return anim, pal_name
