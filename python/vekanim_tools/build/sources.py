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

from vekanim_tools._core.confine import inside
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.picture_guard import PictureRefused, open_picture
from vekanim_tools._core.safe_open import open_regular, read_regular

if TYPE_CHECKING:
    from vekanim_tools.build.animation import BuiltAnimation
    from vekanim_tools.build.frames import Array, Image_, IndexedFrame, Picture


#: The names the converter gives frame pictures (and their masks).
FRAME_PICTURES = "frame_*.png"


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
    #: Per frame, the form that was changed since the conversion and so is
    #: built from ("rgba" or "indexed"), from the recorded digests; None:
    #: decided by comparing pixels.
    forms: list[str | None] | None = None
    notes: tuple[str, ...] = ()


#: Of many pictures, one whose file takes at most this part of its RGBA
#: pixels is kept as the file's bytes and decoded again when needed (see
#: frames.Stored): what the builder holds then follows the files' sizes.
STORED_RATIO = 4
#: Pictures are kept decoded, and so decoded once, while their RGBA pixels
#: come to at most this many bytes in all (within the 100 MB that a build
#: may take beyond its largest picture); only the ones after that are kept
#: as their files' bytes.
HELD_DECODED = 64 << 20


class Held:
    """What is left of the bytes of decoded pictures that a build keeps
    (HELD_DECODED, or everything when it reads one picture)."""

    def __init__(self, pictures: int) -> None:
        self.left = HELD_DECODED if pictures > 1 else None

    def take(self, nbytes: int) -> bool:
        """Whether a decoded picture of `nbytes` is kept; if so, counted."""
        if self.left is None:
            return True
        if nbytes > self.left:
            return False
        self.left -= nbytes
        return True


def _read_picture(
    path: Path, origin: tuple[int, int] | None, *, held: Held, digest: bool = False
) -> tuple[Image_, int, int, str | None]:
    """The picture at `path`, cut to its visible box when `origin` is given
    (and the box's offsets from it; else 0, 0), and with `digest` the digest
    of the whole picture. Once `held` is spent, a picture whose file is
    much smaller than its pixels is kept as the file's bytes (STORED_RATIO)."""
    from vekanim_tools.build.digests import rgba_digest
    from vekanim_tools.build.frames import Stored, pillow_rgba

    try:
        with open_regular(path) as f, open_picture(f) as im:
            width, height = im.size
            small = f.size * STORED_RATIO <= width * height * 4 and not held.take(width * height * 4)
            data = f.read_at(0, f.size) if small else None
            if data is not None and origin is None and not digest:
                im.load()  # decodes, so that a broken picture is refused now
                return Stored(data), 0, 0, None
            rgba = pillow_rgba(im)
    except PictureRefused as e:
        raise CommandError(str(e)) from None
    except (OSError, ValueError) as e:
        raise unreadable(path, e) from None
    whole = rgba_digest(rgba) if digest else None
    x = y = 0
    box = None
    if origin is not None:
        rgba, x, y = trimmed(rgba, origin)
        box = (x + origin[0], y + origin[1], x + origin[0] + rgba.shape[1], y + origin[1] + rgba.shape[0])
    if data is not None and len(data) * STORED_RATIO <= rgba.nbytes:
        return Stored(data, box), x, y, whole
    return rgba, x, y, whole


def unreadable(path: Path, e: OSError | ValueError) -> CommandError:
    reason = e.strerror or e if isinstance(e, OSError) else e
    return CommandError(f"{display(path)}: cannot read the picture: {reason}")


def trim(rgba: Array, origin: tuple[int, int]) -> tuple[Array, int, int]:
    """A whole-canvas picture cut to its visible box (the pixels of alpha
    above 0), and that box's offsets from the origin. The box is a view of
    `rgba`."""
    import numpy as np

    from vekanim_tools.build.frames import row_strips

    h, w = rgba.shape[:2]
    rows, cols = np.zeros(h, bool), np.zeros(w, bool)
    for strip in row_strips(h, w):
        visible = rgba[strip, :, 3] != 0
        rows[strip] = visible.any(axis=1)
        cols |= visible.any(axis=0)
    rows, cols = np.flatnonzero(rows), np.flatnonzero(cols)
    if not len(rows):
        return rgba[:0, :0], 0, 0
    top, left = int(rows[0]), int(cols[0])
    box = rgba[top : int(rows[-1]) + 1, left : int(cols[-1]) + 1]
    return box, left - origin[0], top - origin[1]


def trimmed(rgba: Array, origin: tuple[int, int]) -> tuple[Array, int, int]:
    """trim(), the box copied so that the whole canvas can be let go."""
    box, x, y = trim(rgba, origin)
    return (rgba if box.shape == rgba.shape else box.copy()), x, y


def _read_json(path: Path) -> dict[str, Any]:
    try:
        record = json.loads(read_regular(path).decode("utf-8"))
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
    from vekanim_tools.build.digests import recorded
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
    entries = record["frames"]
    digested = any(recorded(e) for e in entries)
    pictures: list[Picture] = []
    changed: list[bool | None] = []
    held = Held(len(entries))
    for i, entry in enumerate(entries):
        where = f"{desc}: frame {i}"
        if not isinstance(entry, dict):
            raise CommandError(f"{where}: not an object")
        shadow = bool(entry.get("shadow"))
        name = entry.get("file")
        if name:
            try:
                path = Path(inside(folder, str(name), f"{where}: file"))
            except OSError as e:
                raise CommandError(str(e)) from None
            if digested and not path.exists():
                raise CommandError(f"{path}: listed in {desc.name} as frame {i} but not there (removed?)")
            was = recorded(entry)
            image, x, y, digest = _read_picture(path, origin, held=held, digest=was is not None)
            changed.append(None if was is None else digest != was)
            if origin is None:
                x, y = _int(entry, "offset_x", where), _int(entry, "offset_y", where)
            pictures.append(Picture(image, x, y, shadow, str(path)))
        else:
            w, h = _int(entry, "width", where), _int(entry, "height", where)
            x, y = _int(entry, "offset_x", where), _int(entry, "offset_y", where)
            if w < 0 or h < 0 or (w and h):
                raise CommandError(f"{where}: no picture for a frame of {w}x{h} pixels")
            pictures.append(Picture(np.zeros((h, w, 4), np.uint8), x, y, shadow, f"{desc}: frame {i}"))
            changed.append(None)
    if digested:
        _refuse_unlisted(folder, entries, desc)
    background = bool(record.get("has_background"))
    notes = () if digested else (
        f"{desc}: no picture digests (converted by an earlier version): changed frames are found by their "
        "pixels, and pictures added to the folder are not noticed",
    )
    if lossless is not None:
        if len(lossless.frames) != len(pictures) or lossless.background != background:
            raise CommandError(f"{folder}: {indexed.FOLDER}/ and animation.json describe different frames")
        forms = _forms(changed, pictures, idx_dir, lossless) if digested else None
        return Plan(pictures, list(lossless.frames), lossless.speed, background, lossless.reference,
                    None if palette_given else str(idx_dir / indexed.PALETTE_COPY), forms=forms, notes=notes)
    pal = record.get("palette")
    reference = None
    if isinstance(pal, dict) and pal.get("reference") is not None:
        reference = from_json(pal["reference"]) + b"\0"
    return Plan(pictures, [None] * len(pictures), _int(record, "speed", str(desc), 0), background, reference,
                notes=notes)


def _refuse_unlisted(folder: Path, entries: list[Any], desc: Path) -> None:
    """Frame pictures in the folder that its description does not list (added
    since the conversion) are refused, named."""
    listed = {str(e.get("file")) for e in entries if isinstance(e, dict) and e.get("file")}
    extra = sorted(p.name for p in folder.glob(FRAME_PICTURES) if p.name not in listed)
    if extra:
        raise CommandError(
            f"{folder}: {', '.join(extra)} not listed in {desc.name} (added after converting?); a frame is added "
            "by building from PNG frames with --offsets, or by converting again"
        )


def _forms(
    changed: list[bool | None], pictures: list[Picture], idx_dir: Path, lossless: BuiltAnimation
) -> list[str | None]:
    """Which form each frame is built from: the indexed pictures when they
    were changed or nothing was, the RGBA picture when only it was. Both
    changed is refused, naming the pictures."""
    from vekanim_tools.build import indexed
    from vekanim_tools.build.digests import indexed_digest, recorded

    desc = idx_dir / indexed.DESCRIPTION
    record = _read_json(desc)
    _refuse_unlisted_indexed(idx_dir, record["frames"], desc)
    forms: list[str | None] = []
    both = []
    for i, (rgba_changed, entry, frame, pic) in enumerate(zip(changed, record["frames"], lossless.frames, pictures)):
        was = recorded(entry)
        idx_changed = None if was is None else indexed_digest(frame) != was
        if rgba_changed and idx_changed:
            both.append(f"{pic.name} and {idx_dir / str(entry.get('file'))} (frame {i})")
        forms.append("indexed" if idx_changed or rgba_changed is False else "rgba" if rgba_changed else None)
    if both:
        raise CommandError(
            f"{idx_dir.parent}: both forms of a frame were changed, so neither can be taken: {'; '.join(both)}"
        )
    return forms


def _refuse_unlisted_indexed(idx_dir: Path, entries: list[Any], desc: Path) -> None:
    listed = {str(e.get(k)) for e in entries if isinstance(e, dict) for k in ("file", "mask") if e.get(k)}
    extra = sorted(p.name for p in idx_dir.glob(FRAME_PICTURES) if p.name not in listed)
    if extra:
        raise CommandError(f"{idx_dir}: {', '.join(extra)} not listed in {desc.name} (added after converting?)")


def _animated(path: Path, origin: tuple[int, int]) -> list[tuple[Array, int, int]]:
    """The frames of a GIF or APNG, each trimmed from the whole canvas as
    soon as it is decoded (see trimmed)."""
    from PIL import ImageSequence

    from vekanim_tools.build.frames import pillow_rgba

    try:
        with open_picture(path) as im:
            return [trimmed(pillow_rgba(f), origin) for f in ImageSequence.Iterator(im)]
    except PictureRefused as e:
        raise CommandError(str(e)) from None
    except (OSError, ValueError) as e:
        raise CommandError(f"{display(path)}: cannot read the animation: {e}") from None


def from_pictures(args: argparse.Namespace) -> Plan:
    """PNG frames, a GIF or APNG, or a sheet, with offsets from options or
    from a JSON of the converter's shape. Whole-canvas pictures are trimmed
    one by one as they are read, so that only their visible boxes are held."""
    from vekanim_tools.build.frames import Picture

    paths = [Path(p) for p in args.inputs]
    origin = args.origin or (0, 0)
    record = _read_json(Path(args.offsets)) if args.offsets else None
    entries = record["frames"] if record else []
    speed = _int(record, "speed", args.offsets, 0) if record else 0
    background = bool(record.get("has_background")) if record else False
    placed: list[tuple[Image_, int, int]] = []
    files: list[Path] = []
    if args.grid is not None:
        if len(paths) != 1:
            raise CommandError("--grid cuts one sheet picture; give exactly one INPUT")
        from vekanim_tools.build.cells import sheet_cells

        placed.extend(trimmed(cell, origin) for cell in sheet_cells(paths[0], args.grid, args.count))
        names = [f"{paths[0]} cell {i}" for i in range(len(placed))]
        whole = True
    elif len(paths) == 1 and paths[0].suffix.lower() in (".gif", ".apng"):
        placed.extend(_animated(paths[0], origin))
        names = [f"{paths[0]} frame {i}" for i in range(len(placed))]
        whole = True
    else:
        whole = args.canvas
        files = list(paths)
        names = [str(p) for p in paths]
    if args.background is not None:
        files.append(Path(args.background))
        names.append(args.background)
        background = True
    held = Held(len(files))
    for path in files:
        image, x, y, _ = _read_picture(path, origin if whole else None, held=held)
        placed.append((image, x, y) if whole else (image, -origin[0], -origin[1]))
    if record and len(entries) != len(placed):
        raise CommandError(f"{args.offsets}: {len(entries)} frames described, {len(placed)} pictures given")
    frames = []
    for i, ((rgba, x, y), name) in enumerate(zip(placed, names)):
        entry = entries[i] if record else {}
        shadow = i in args.shadow or bool(entry.get("shadow"))
        if record and not whole:
            where = f"{args.offsets}: frame {i}"
            x, y = _int(entry, "offset_x", where), _int(entry, "offset_y", where)
        frames.append(Picture(rgba, x, y, shadow, name))
    return Plan(frames, [None] * len(frames), speed, background)
