"""What vekanim-build builds from: a folder that vekanim-convert wrote, PNG
frames, an animated GIF or APNG, or a sprite sheet, each read into a Plan
(pictures with offsets, the lossless frames that may stand for them, the
header's numbers and where the palette goes)."""

from __future__ import annotations

import argparse
import json
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from vekanim_tools.build.animation import BuiltAnimation
    from vekanim_tools.build.frames import Array, IndexedFrame, Picture


class CommandError(Exception):
    """One line for the user; nothing has been written."""



@dataclass
class Plan:
    """What to build: pictures, the lossless frames that may stand for them,
    the header and where the palette goes by default."""

    pictures: list[Picture]
    lossless: list[IndexedFrame | None]
    speed: int = 0
    background: bool = False
    reference: bytes | None = None
    palette: str | None = None  # a palette file that comes with the input
    #: The lossless frames are the frames (no pictures to compare them with).
    lossless_only: bool = False


def _open_rgba(path: Path) -> Array:
    import numpy as np
    from PIL import Image

    try:
        with Image.open(path) as im:
            return np.asarray(im.convert("RGBA"))
    except (OSError, ValueError) as e:
        raise CommandError(f"{path}: cannot read the picture: {e}") from None


def trim(rgba: Array, origin: tuple[int, int]) -> tuple[Array, int, int]:
    """A whole-canvas picture cut to its visible box (the pixels of alpha
    above 0), and that box's offsets from the origin."""
    import numpy as np

    visible = rgba[..., 3] != 0
    rows, cols = np.flatnonzero(visible.any(axis=1)), np.flatnonzero(visible.any(axis=0))
    if not len(rows):
        return rgba[:0, :0], 0, 0
    top, left = int(rows[0]), int(cols[0])
    box = rgba[top : int(rows[-1]) + 1, left : int(cols[-1]) + 1]
    return box, left - origin[0], top - origin[1]


def _read_json(path: Path) -> dict[str, Any]:
    try:
        record = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        raise CommandError(f"{path}: cannot read: {getattr(e, 'strerror', None) or e}") from None
    if not isinstance(record, dict) or not isinstance(record.get("frames"), list):
        raise CommandError(f"{path}: not a description of the converter's shape (no frames list)")
    return record


def _int(entry: dict[str, Any], key: str, where: str, default: int | None = None) -> int:
    value = entry.get(key, default)
    if not isinstance(value, int) or isinstance(value, bool):
        raise CommandError(f"{where}: {key} must be a whole number, not {value!r}")
    return value


def from_folder(folder: Path, source: str, palette_given: bool) -> Plan:
    """A folder that vekanim-convert wrote."""
    import numpy as np

    from vekanim_tools.build import indexed
    from vekanim_tools.build.frames import BuildError, Picture
    from vekanim_tools._core.jsonbytes import from_json

    idx_dir = folder / indexed.FOLDER
    has_indexed = (idx_dir / indexed.DESCRIPTION).is_file()
    lossless: BuiltAnimation | None = None
    if source != "frames" and has_indexed:
        try:
            lossless = indexed.read_indexed(idx_dir)
        except BuildError as e:
            raise CommandError(str(e)) from None
    desc = folder / "animation.json"
    if source == "indexed" or (lossless is not None and not desc.exists()):
        if lossless is None:
            raise CommandError(f"{idx_dir / indexed.DESCRIPTION}: not found (convert with --formats indexed)")
        blank = [Picture(np.zeros((f.height, f.width, 4), np.uint8), f.offset_x, f.offset_y, f.shadow, f.name)
                 for f in lossless.frames]
        return Plan(blank, list(lossless.frames), lossless.speed, lossless.background, lossless.reference,
                    None if palette_given else str(idx_dir / indexed.PALETTE_COPY), lossless_only=True)
    record = _read_json(desc)
    whole = record.get("frame_canvas")
    origin = (_int(whole, "origin_x", str(desc)), _int(whole, "origin_y", str(desc))) if isinstance(whole, dict) else None
    pictures: list[Picture] = []
    for i, entry in enumerate(record["frames"]):
        where = f"{desc}: frame {i}"
        if not isinstance(entry, dict):
            raise CommandError(f"{where}: not an object")
        shadow = bool(entry.get("shadow"))
        name = entry.get("file")
        if name:
            path = folder / str(name)
            rgba = _open_rgba(path)
            if origin is not None:
                rgba, x, y = trim(rgba, origin)
            else:
                x, y = _int(entry, "offset_x", where), _int(entry, "offset_y", where)
            pictures.append(Picture(rgba, x, y, shadow, str(path)))
        else:
            w, h = _int(entry, "width", where), _int(entry, "height", where)
            x, y = _int(entry, "offset_x", where), _int(entry, "offset_y", where)
            if w < 0 or h < 0 or (w and h):
                raise CommandError(f"{where}: no picture for a frame of {w}x{h} pixels")
            pictures.append(Picture(np.zeros((h, w, 4), np.uint8), x, y, shadow, f"{desc}: frame {i}"))
    background = bool(record.get("has_background"))
    if lossless is not None:
        if len(lossless.frames) != len(pictures) or lossless.background != background:
            raise CommandError(f"{folder}: {indexed.FOLDER}/ and animation.json describe different frames")
        return Plan(pictures, list(lossless.frames), lossless.speed, background, lossless.reference,
                    None if palette_given else str(idx_dir / indexed.PALETTE_COPY))
    pal = record.get("palette")
    reference = None
    if isinstance(pal, dict) and pal.get("reference") is not None:
        reference = from_json(pal["reference"]) + b"\0"
    return Plan(pictures, [None] * len(pictures), _int(record, "speed", str(desc), 0), background, reference)


def _animated(path: Path) -> list[Array]:
    """The frames of a GIF or APNG, each as the whole canvas."""
    import numpy as np
    from PIL import Image, ImageSequence

    try:
        with Image.open(path) as im:
            return [np.asarray(f.convert("RGBA")).copy() for f in ImageSequence.Iterator(im)]
    except (OSError, ValueError) as e:
        raise CommandError(f"{path}: cannot read the animation: {e}") from None


def _cells(path: Path, grid: tuple[int, int], count: int | None) -> list[Array]:
    w, h = grid
    if w < 1 or h < 1:
        raise CommandError(f"--grid {w}x{h}: cells need a width and height of at least 1")
    sheet = _open_rgba(path)
    cols, rows = sheet.shape[1] // w, sheet.shape[0] // h
    cells = [sheet[r * h : (r + 1) * h, c * w : (c + 1) * w] for r in range(rows) for c in range(cols)]
    if count is not None:
        if not 1 <= count <= len(cells):
            raise CommandError(f"{path}: --count {count}, but the sheet holds {len(cells)} cells of {w}x{h}")
        cells = cells[:count]
    return cells


def from_pictures(args: argparse.Namespace) -> Plan:
    """PNG frames, a GIF or APNG, or a sheet, with offsets from options or
    from a JSON of the converter's shape."""
    from vekanim_tools.build.frames import Picture

    paths = [Path(p) for p in args.inputs]
    origin = args.origin or (0, 0)
    whole = True
    if args.grid is not None:
        if len(paths) != 1:
            raise CommandError("--grid cuts one sheet picture; give exactly one INPUT")
        images = _cells(paths[0], args.grid, args.count)
        names = [f"{paths[0]} cell {i}" for i in range(len(images))]
    elif len(paths) == 1 and paths[0].suffix.lower() in (".gif", ".apng"):
        images = _animated(paths[0])
        names = [f"{paths[0]} frame {i}" for i in range(len(images))]
    else:
        images = [_open_rgba(p) for p in paths]
        names = [str(p) for p in paths]
        whole = args.canvas
    record = _read_json(Path(args.offsets)) if args.offsets else None
    entries = record["frames"] if record else []
    speed = _int(record, "speed", args.offsets, 0) if record else 0
    background = bool(record.get("has_background")) if record else False
    if args.background is not None:
        images.append(_open_rgba(Path(args.background)))
        names.append(args.background)
        background = True
    if record and len(entries) != len(images):
        raise CommandError(f"{args.offsets}: {len(entries)} frames described, {len(images)} pictures given")
    pictures = []
    for i, (rgba, name) in enumerate(zip(images, names)):
        entry = entries[i] if record else {}
        shadow = i in args.shadow or bool(entry.get("shadow"))
        if whole:
            rgba, x, y = trim(rgba, origin)
        elif record:
            x, y = _int(entry, "offset_x", f"{args.offsets}: frame {i}"), _int(entry, "offset_y", f"{args.offsets}: frame {i}")
        else:
            x, y = -origin[0], -origin[1]
        pictures.append(Picture(rgba, x, y, shadow, name))
    return Plan(pictures, [None] * len(pictures), speed, background)
