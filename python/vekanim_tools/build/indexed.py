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
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import os
import shutil
from pathlib import Path
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, overload

import numpy as np

from vekanim_tools.build.animation import BuiltAnimation
from vekanim_tools.build.digests import indexed_digest
from vekanim_tools.build.frames import BuildError, IndexedFrame, StrPath
from vekanim_tools._core import _native, confine, limits
from vekanim_tools._core.fileformat import PALETTE_HEADER, PALETTE_SLOTS
from vekanim_tools._core.picture_guard import PictureRefused, open_picture
from vekanim_tools._core.root import OutsideRoot, Root
from vekanim_tools._core.safe_open import RegularFile, open_regular
from vekanim_tools._core.atomic import written
from vekanim_tools._core.geometry import frame_file_name
from vekanim_tools._core.jsonbytes import display, from_json, to_json
from vekanim_tools._core.messages import native_stderr
from vekanim_tools._core.wording import not_vek
from vekanim_tools.native import FrameHeader, FrameHeaders, scan
from vekanim_tools.native.frames import decode_indices
from vekanim_tools.palettes import PaletteError, read_palette

if TYPE_CHECKING:
    import numpy.typing as npt

FOLDER = "indexed"
DESCRIPTION = "indexed.json"
PALETTE_COPY = "palette.pal"
FORMAT_NAME = "vekanim-indexed"
VERSION = 1


def indexed_frame(header: FrameHeader, indices: npt.NDArray[np.int16]) -> IndexedFrame:
    """A frame of the scan with its palette indices (-1: not covered), and
    every number its record carries."""
    return IndexedFrame(indices, header.x_offset, header.y_offset, shadow=header.shadow, unk1=header.unk1,
                        unk2=header.unk2, frame_size=header.frame_size)


def load_indexed(
    path: StrPath, palette: StrPath | None = None, *, root: StrPath | None = None, allow_outside: bool = False
) -> tuple[BuiltAnimation, str]:
    """An animation file as palette indices with every number it carries,
    and the palette file it uses (`palette`, or the one it names, looked for
    inside the confinement folder `root` as vekanim_tools._core.confine
    says, or anywhere with `allow_outside`). Raises BuildError."""
    read = _read_animation(path, palette, root=root, allow_outside=allow_outside)
    return dataclasses.replace(read.animation, frames=tuple(read.frames)), read.palette_file


def export_indexed(
    path: StrPath,
    out_dir: StrPath,
    palette: StrPath | None = None,
    *,
    root: StrPath | None = None,
    allow_outside: bool = False,
) -> dict[str, Any]:
    """load_indexed() and write_indexed() in one, holding one frame's
    indices at a time: each is decoded from the file's bytes as it is
    written. Returns the description written."""
    read = _read_animation(path, palette, root=root, allow_outside=allow_outside)
    return _write(read.animation, read.frames, out_dir, read.palette_file)


@dataclasses.dataclass(frozen=True)
class _Animation:
    """An animation file as read by _read_animation: its numbers and
    palette (`animation`, without frames), its frames decoded on demand,
    and the palette file it uses."""

    animation: BuiltAnimation
    frames: IndexedFrames
    palette_file: str


def _read_animation(
    path: StrPath, palette: StrPath | None, *, root: StrPath | None, allow_outside: bool
) -> _Animation:
    name = os.path.abspath(os.fspath(path))
    with contextlib.ExitStack() as stack:
        try:
            f = stack.enter_context(open_regular(name))
            # Only what the header and frames announce is read.
            found = scan(f.native_name, max_problems=0, max_frames=None)
            header = found.header
            too_long = header.reference_too_long()
            if too_long is not None:
                raise BuildError(f"{display(name)}: {not_vek(too_long)}")
            data = f.read_at(0, found.data_end)
            pal_found: RegularFile | None
            if palette is not None:
                pal_found = stack.enter_context(open_regular(os.path.abspath(palette)))
            else:
                conf = confine.confinement(name, root=root, allow_outside=allow_outside)
                pal_found = stack.enter_context(confine.open_palette(name, header.reference, conf))
        except OSError as e:
            raise BuildError(f"{display(name)}: {e.strerror or e}") from None
        try:
            limits.check(found.announced(), display(name))
        except (limits.LimitError, limits.DecompressionBombError) as e:
            raise BuildError(str(e)) from None
        if pal_found is None:
            raise BuildError(f"{display(name)}: palette {display(header.reference_path)} not found")
        pal = os.fsdecode(pal_found.name)
        pal_path = os.fsdecode(pal_found.native_name)
        # The module loads no image where its palette does not load or where
        # the header counts no frame record.
        with native_stderr() as messages:
            loaded = _native.load_palette(pal_found.native_name)
        if loaded is None or header.frames_read == 0:
            raise BuildError(f"{display(name)}: the module loads no image from it: {'; '.join(messages) or 'no frames'}")
        colours = read_palette(pal_path, format="vek").colors
        model = _palette_model(pal_path)
    anim = BuiltAnimation(
        frames=(),
        palette=colours,
        speed=header.speed,
        background=header.has_background,
        reference=header.reference,
        palette_model=model,
    )
    return _Animation(anim, IndexedFrames(data, found.frames, header.frames_read), pal)


class IndexedFrames(Sequence[IndexedFrame]):
    """The `count` frame records of the file bytes `data` (`headers` as the
    scan of them found them) as palette indices, each decoded by the native
    row reader under the rasteriser's rules when it is asked for, and not
    kept; records after the end of the file are empty, all their numbers 0,
    as the module reads them."""

    def __init__(self, data: bytes, headers: FrameHeaders, count: int) -> None:
        self._data = data
        self._headers = headers
        self._count = count

    def __len__(self) -> int:
        return self._count

    @overload
    def __getitem__(self, i: int) -> IndexedFrame: ...
    @overload
    def __getitem__(self, i: slice) -> tuple[IndexedFrame, ...]: ...
    def __getitem__(self, i: int | slice) -> IndexedFrame | tuple[IndexedFrame, ...]:
        if isinstance(i, slice):
            return tuple(self[k] for k in range(*i.indices(self._count)))
        if not -self._count <= i < self._count:
            raise IndexError(i)
        i %= self._count
        if i >= len(self._headers):
            return IndexedFrame(np.full((0, 0), -1, np.int16), unk2=0, frame_size=0)
        h = self._headers[i]
        return indexed_frame(h, decode_indices(self._data, h))


def _palette_model(path: StrPath) -> int:
    with open_regular(path) as f:
        return _model_of(f)


def _model_of(f: RegularFile) -> int:
    """The colour model that the palette file open as `f` stores."""
    return int(PALETTE_HEADER.unpack(f.read_at(0, PALETTE_HEADER.size).ljust(PALETTE_HEADER.size, b"\0"))[1])


def frame_names(index: int, count: int) -> tuple[str, str]:
    return frame_file_name(index, count), frame_file_name(index, count, "_mask.png")


def write_indexed(anim: BuiltAnimation, out_dir: StrPath, palette_file: StrPath) -> dict[str, Any]:
    """Writes the indexed form of `anim` into `out_dir` (its palette file
    copied byte for byte) and returns its description."""
    return _write(anim, anim.frames, out_dir, palette_file)


def _write(
    anim: BuiltAnimation, all_frames: Sequence[IndexedFrame], out_dir: StrPath, palette_file: StrPath
) -> dict[str, Any]:
    """write_indexed() of `anim` with the frames `all_frames`, taken one at a time."""
    from PIL import Image

    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    table = np.zeros((PALETTE_SLOTS, 4), np.uint8)
    table[: len(anim.palette)] = np.asarray(anim.palette, np.uint8).reshape(-1, 4)
    # Pixels no run covers get a clear entry when there is one, so that they
    # look empty in a paint program; the mask says what is covered.
    clear = np.flatnonzero(table[: len(anim.palette), 3] == 0)
    fill = int(clear[0]) if len(clear) else 0
    frames = []
    keep = {DESCRIPTION, PALETTE_COPY}
    count = len(all_frames)
    for i in range(count):
        f = all_frames[i]
        entry: dict[str, Any] = {
            "index": i,
            "file": None,
            "mask": None,
            "width": f.width,
            "height": f.height,
            "offset_x": f.offset_x,
            "offset_y": f.offset_y,
            "shadow": f.shadow,
            "background": anim.background and i == count - 1,
            "frame_size": f.frame_size,
            "unk1": f.unk1,
            "unk2": f.unk2,
        }
        if f.width and f.height:
            covered = f.indices >= 0
            picture = Image.fromarray(np.where(covered, f.indices, fill).astype(np.uint8), "P")
            picture.putpalette(table.tobytes(), "RGBA")
            mask = Image.fromarray(covered)
            entry["file"], entry["mask"] = frame_names(i, count)
            with written(out / entry["file"]) as tmp:
                picture.save(tmp, format="PNG")
            with written(out / entry["mask"]) as tmp:
                mask.save(tmp, format="PNG")
            keep |= {entry["file"], entry["mask"]}
            entry["digest"] = indexed_digest(f)
        frames.append(entry)
    # Copied from the palette opened as a regular file, as it was read.
    with written(out / PALETTE_COPY) as tmp, open_regular(palette_file) as src, open(tmp, "wb") as dst:
        shutil.copyfileobj(src.stream(), dst)
    record = {
        "format": FORMAT_NAME,
        "version": VERSION,
        "speed": anim.speed,
        "has_background": anim.background,
        "reference": to_json(anim.reference),
        "palette": PALETTE_COPY,
        "frames": frames,
    }
    with written(out / DESCRIPTION) as tmp, open(tmp, "w", encoding="utf-8") as fh:
        json.dump(record, fh, indent=2)
        fh.write("\n")
    for stale in out.glob("frame_*.png"):
        if stale.name not in keep:
            stale.unlink(missing_ok=True)
    return record


def _field(entry: dict[str, Any], key: str, where: str, kind: type = int) -> Any:
    value = entry.get(key)
    if kind is int and (not isinstance(value, int) or isinstance(value, bool)):
        raise BuildError(f"{where}: {key} must be a whole number, not {value!r}")
    if kind is bool and not isinstance(value, bool):
        raise BuildError(f"{where}: {key} must be true or false, not {value!r}")
    return value


def read_indexed(folder: StrPath | Root) -> BuiltAnimation:
    """The animation that an indexed folder holds. Raises BuildError naming
    the file for anything missing or unreadable."""
    return read_indexed_folder(folder)[0]


def read_indexed_folder(folder: StrPath | Root) -> tuple[BuiltAnimation, str]:
    """read_indexed(), and the name of the palette file read. Every file is
    opened beneath the folder's descriptor (an open Root is used as it is):
    whatever the description names, and wherever links lead, only files
    inside the folder are read, and each is read through the descriptor
    that was checked."""
    if isinstance(folder, Root):
        return _read_folder(folder)
    try:
        top = Root(folder)
    except OSError as e:
        raise BuildError(f"{display(folder)}: cannot read: {e.strerror or e}") from None
    with top:
        return _read_folder(top)


def _read_folder(top: Root) -> tuple[BuiltAnimation, str]:
    desc = top.shown(DESCRIPTION)
    try:
        record = json.loads(top.read(DESCRIPTION))
    except (OSError, ValueError) as e:
        raise BuildError(f"{display(desc)}: cannot read: {getattr(e, 'strerror', None) or e}") from None
    if not isinstance(record, dict) or record.get("format") != FORMAT_NAME or not isinstance(record.get("frames"), list):
        raise BuildError(f"{display(desc)}: not an indexed description ({FORMAT_NAME})")
    try:
        with top.open(str(record.get("palette") or PALETTE_COPY)) as pal_file:
            palette = read_palette(pal_file, format="vek").colors
            model = _model_of(pal_file)
            pal_name = os.fsdecode(pal_file.name)
    except (PaletteError, OSError) as e:
        raise BuildError(f"{display(desc)}: palette: {e}") from None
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
                    mode = im.mode
                    indices = np.asarray(im).astype(np.int16)
                key = "mask"
                with top.open(str(entry.get("mask") or "")) as mask, open_picture(mask) as m:
                    covered = np.asarray(m.convert("L")) >= 128
            except OutsideRoot as e:
                raise BuildError(f"{where}: {key}: {e}") from None
            except (OSError, PictureRefused) as e:
                raise BuildError(f"{where}: cannot read its pictures: {e}") from None
            if mode != "P":
                raise BuildError(f"{display(pic_path)}: a palette-mode (indexed) PNG is needed, not {mode}")
            if indices.shape != (h, w) or covered.shape != (h, w):
                raise BuildError(
                    f"{display(pic_path)}: {indices.shape[1]}x{indices.shape[0]} pixels, mask "
                    f"{covered.shape[1]}x{covered.shape[0]}; the description says {w}x{h}"
                )
            indices = np.where(covered, 0 if shadow else indices, -1).astype(np.int16)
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
        raise BuildError(f"{desc}: reference: {e}") from None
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
