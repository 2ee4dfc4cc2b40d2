"""What vekanim-build builds from: PNG frames, an animated GIF or APNG, or
a sprite sheet (a folder that vekanim-convert wrote: build.converted), each
read into a Plan (pictures with offsets, the lossless frames that may stand
for them, the header's numbers and where the palette goes)."""

from __future__ import annotations

import argparse
import dataclasses
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vekanim_tools._core.jsonbytes import display, loads_description
from vekanim_tools._core.picture_guard import PictureRefused, open_picture
from vekanim_tools._core.root import Root
from vekanim_tools._core.wording import picture_unreadable
from vekanim_tools._core.safe_open import RegularFile, StrPath, open_regular, read_regular
from vekanim_tools.errors import CommandError as CommandError  # also importable from here

if TYPE_CHECKING:
    from vekanim_tools.build.animation import BuiltAnimation
    from vekanim_tools.build.frames import Array, Image_, IndexedFrame, Picture


#: The names the converter gives frame pictures (and their masks).
FRAME_PICTURES = "frame_*.png"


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
    #: Its colours and colour model, read from the file with the input.
    palette_read: tuple[tuple[tuple[int, int, int, int], ...], int] | None = None
    #: The lossless frames are the frames (no pictures to compare them with).
    lossless_only: bool = False
    #: Per frame, the form that was changed since the conversion and so is
    #: built from ("rgba" or "indexed"), from the recorded digests; None:
    #: decided by comparing pixels.
    forms: list[str | None] | None = None
    notes: tuple[str, ...] = ()
    #: (device, inode) of every file read for the plan: what the outputs
    #: must not be.
    reads: dict[tuple[int, int], str] = dataclasses.field(default_factory=dict)
    #: The converted folder built from, which no output may lie in.
    folder: str | None = None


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


def read_picture(
    f: RegularFile, origin: tuple[int, int] | None, *, held: Held, digest: bool = False
) -> tuple[Image_, int, int, str | None]:
    """The picture open as `f`, cut to its visible box when `origin` is given
    (and the box's offsets from it; else 0, 0), and with `digest` the digest
    of the whole picture. Once `held` is spent, a picture whose file is
    much smaller than its pixels is kept as the file's bytes (STORED_RATIO)."""
    from vekanim_tools.build.digests import rgba_digest
    from vekanim_tools.build.frames import Stored, pillow_rgba

    try:
        with open_picture(f) as im:
            width, height = im.size
            small = f.size * STORED_RATIO <= width * height * 4 and not held.take(width * height * 4)
            data = f.read_at(0, f.size) if small else None
            if data is not None and origin is None and not digest:
                im.load()  # decodes, so that a broken picture is refused now
                return Stored(data), 0, 0, None
            rgba = pillow_rgba(im)
    except PictureRefused:
        raise  # it names the picture and says why
    except (OSError, ValueError) as e:
        raise unreadable(f.name, e) from None
    whole = rgba_digest(rgba) if digest else None
    x = y = 0
    box = None
    if origin is not None:
        rgba, x, y = trimmed(rgba, origin)
        box = (x + origin[0], y + origin[1], x + origin[0] + rgba.shape[1], y + origin[1] + rgba.shape[0])
    if data is not None and len(data) * STORED_RATIO <= rgba.nbytes:
        return Stored(data, box), x, y, whole
    return rgba, x, y, whole


def unreadable(path: StrPath, e: OSError | ValueError) -> CommandError:
    """The refusal of a picture that cannot be read, saying why."""
    return CommandError(picture_unreadable(e), path)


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


def read_description(path: Path, top: Root | None = None) -> dict[str, Any]:
    """The converter's description at `path` (with `top`: the file of that
    name beneath it)."""
    try:
        record = loads_description(top.read(path.name) if top is not None else read_regular(path))
    except (OSError, ValueError) as e:
        raise CommandError(f"cannot read: {getattr(e, 'strerror', None) or e}", path) from None
    if not isinstance(record, dict) or not isinstance(record.get("frames"), list):
        raise CommandError("not a description of the converter's shape (no frames list)", path)
    return record


def whole_number(entry: dict[str, Any], key: str, where: str, default: int | None = None) -> int:
    value = entry.get(key, default)
    if not isinstance(value, int) or isinstance(value, bool):
        raise CommandError(f"{where}: {key} must be a whole number, not {value!r}")
    return value


#: What every PNG file starts with.
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def is_animated_png(f: RegularFile) -> bool:
    """Whether the file open as `f` is a PNG that holds an animation (an acTL
    chunk before its first IDAT), whatever its name."""
    if f.read_at(0, len(PNG_SIGNATURE)) != PNG_SIGNATURE:
        return False
    at = len(PNG_SIGNATURE)
    while True:
        head = f.read_at(at, 8)
        if len(head) < 8 or head[4:] in (b"IDAT", b"IEND"):
            return False
        if head[4:] == b"acTL":
            return True
        at += 12 + int.from_bytes(head[:4], "big")


def _animated(f: RegularFile, origin: tuple[int, int]) -> list[tuple[Array, int, int]]:
    """The frames of a GIF or APNG, each trimmed from the whole canvas as
    soon as it is decoded (see trimmed)."""
    from PIL import ImageSequence

    from vekanim_tools.build.frames import pillow_rgba

    path = f.name
    try:
        with open_picture(f) as im:
            return [trimmed(pillow_rgba(frame), origin) for frame in ImageSequence.Iterator(im)]
    except PictureRefused:
        raise  # it names the picture and says why
    except (OSError, ValueError) as e:
        raise CommandError(f"cannot read the animation: {e}", path) from None


def _named(path: Path, seen: dict[tuple[int, int], str]) -> RegularFile:
    """A picture named on the command line, open as named (its identity
    added to `seen`)."""
    try:
        f = open_regular(path)
    except OSError as e:
        raise unreadable(path, e) from None
    seen.setdefault(f.identity, str(path))
    return f


def from_pictures(args: argparse.Namespace) -> Plan:
    """PNG frames, a GIF or APNG, or a sheet, with offsets from options or
    from a JSON of the converter's shape. Whole-canvas pictures are trimmed
    one by one as they are read, so that only their visible boxes are held."""
    from vekanim_tools.build.frames import Picture

    paths = [Path(p) for p in args.inputs]
    seen: dict[tuple[int, int], str] = {}
    origin = args.origin or (0, 0)
    record = read_description(Path(args.offsets)) if args.offsets else None
    entries = record["frames"] if record else []
    speed = whole_number(record, "speed", args.offsets, 0) if record else 0
    background = bool(record.get("has_background")) if record else False
    placed: list[tuple[Image_, int, int]] = []
    files: list[Path] = []
    if args.grid is not None:
        if len(paths) != 1:
            raise CommandError("--grid cuts one sheet picture; give exactly one INPUT")
        from vekanim_tools.build.cells import sheet_cells

        with _named(paths[0], seen) as f:
            placed.extend(trimmed(cell, origin) for cell in sheet_cells(paths[0], args.grid, args.count, f))
        names = [f"{paths[0]} cell {i}" for i in range(len(placed))]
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
        with _named(path, seen) as f:
            animated = is_animated_png(f)
            if len(files) == 1 and (animated or path.suffix.lower() in (".gif", ".apng")):
                # A GIF or APNG (known by what it holds, whatever its name): its frames.
                placed.extend(_animated(f, origin))
                names = [f"{path} frame {i}" for i in range(len(placed))]
                whole = True
                continue
            if animated:
                raise CommandError("an animated PNG among the pictures: give it alone to build from its frames", path)
            image, x, y, _ = read_picture(f, origin if whole else None, held=held)
        placed.append((image, x, y) if whole else (image, -origin[0], -origin[1]))
    if record and len(entries) != len(placed):
        raise CommandError(f"{len(entries)} frames described, {len(placed)} pictures given", args.offsets)
    frames = []
    for i, ((rgba, x, y), name) in enumerate(zip(placed, names)):
        entry = entries[i] if record else {}
        shadow = i in args.shadow or bool(entry.get("shadow"))
        if record and not whole:
            where = f"{args.offsets}: frame {i}"
            x, y = whole_number(entry, "offset_x", where), whole_number(entry, "offset_y", where)
        frames.append(Picture(rgba, x, y, shadow, name))
    return Plan(frames, [None] * len(frames), speed, background, reads=seen)
