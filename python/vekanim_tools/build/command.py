"""vekanim-build: VEK animations from pictures.

Run as ``vekanim-build`` or ``python -m vekanim_tools.build``; ``--help``
lists the options. From a folder that ``vekanim-convert`` wrote it rebuilds
the animation (byte for byte when the pictures are unchanged); from PNG
frames, an animated GIF or APNG, or a sprite sheet it builds a new one.
Exit status: 0 built, 1 refused (one error line; nothing written), 2 wrong
command line or Pillow missing.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Sequence
from dataclasses import dataclass, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vekanim_tools._core.confine import inside
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.picture_guard import PictureRefused, open_picture
from vekanim_tools._core.safe_open import identity, open_regular, read_regular

PROG = "vekanim-build"

if TYPE_CHECKING:
    from vekanim_tools.build.builder_all import Array, BuiltAnimation, IndexedFrame, Picture

DESCRIPTION = """\
Builds a VEK animation and its palette file from pictures. INPUT is a folder
that vekanim-convert wrote for one animation (its animation.json and frame
pictures, and the lossless indexed/ folder when there), PNG frames, one
animated GIF or APNG, or a sprite sheet (--grid). The new file is loaded and
compared with the pictures before it replaces anything.
"""

EPILOG = """\
pixels: a (0, 0, 0, 0) pixel is left uncovered; another pixel of alpha 0 takes
the palette entry of exactly its colour, or is left uncovered; any other
pixel needs an exact entry (--nearest: the closest). Without --palette the
palette is made from the pictures (exact up to 256 colours, else quantised).

examples:
  vekanim-convert walk.vek -o pictures && vekanim-build pictures/walk -o game/anims/walk.vek --root game
  vekanim-build f0.png f1.png f2.png -o new.vek --origin 16,32 --speed 100
  vekanim-build run.gif -o run.vek --origin 20,40 --palette game/pal/main.pal
  vekanim-build sheet.png --grid 32x48 --count 10 -o walk.vek --origin 16,48
"""


class CommandError(Exception):
    """One line for the user; nothing has been written."""


def _pair(text: str) -> tuple[int, int]:
    try:
        a, b = text.replace("x", ",").split(",")
        return int(a), int(b)
    except ValueError:
        raise argparse.ArgumentTypeError(f"two whole numbers are needed, as X,Y: {text}") from None


def _indices(text: str) -> frozenset[int]:
    try:
        return frozenset(int(t) for t in text.split(",") if t.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"frame numbers separated by commas are needed: {text}") from None


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG, description=DESCRIPTION, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="a converted folder, PNG frames, a GIF/APNG or a sheet")
    p.add_argument("-o", "--output", required=True, metavar="NEW.vek", help="the animation file to write")
    p.add_argument("--root", metavar="DIR", help="project root: the palette reference is relative to it"
                   " (default: the folder of NEW.vek)")
    p.add_argument("--palette-out", metavar="PAL", help="where the palette file goes (default: the root joined"
                   " with the reference the converted folder kept, else beside NEW.vek)")
    p.add_argument("-p", "--palette", metavar="FILE", help="map pixels to this palette (VEK .pal, GIMP .gpl,"
                   " JASC-PAL, .act, PNG swatch) instead of making one")
    p.add_argument("--nearest", action="store_true", help="pixels without an exact palette entry take the"
                   " closest; the largest error is reported")
    p.add_argument("--force", action="store_true", help="replace an existing palette file with other contents")
    p.add_argument("--from", dest="source", choices=("auto", "frames", "indexed"), default="auto",
                   help="in a converted folder: the frame PNGs, with the lossless indexed/ data wherever a"
                   " frame still shows the same pixels (auto, default); the frame PNGs only; or indexed/ only")
    p.add_argument("--origin", type=_pair, metavar="X,Y", help="the animation's origin on whole-canvas pictures"
                   " (GIF, APNG, --canvas PNGs, sheet cells); PNG frames are placed at minus it (default 0,0)")
    p.add_argument("--offsets", metavar="JSON", help="frame offsets, shadow and background flags and speed"
                   " from a JSON of the converter's shape (animation.json)")
    p.add_argument("--canvas", action="store_true", help="the PNG frames are whole canvases: trim them")
    p.add_argument("--grid", type=_pair, metavar="WxH", help="cut the one INPUT picture into cells of WxH")
    p.add_argument("--count", type=int, help="number of sheet cells that are frames (default: all)")
    p.add_argument("--speed", type=int, help="the header's speed value (default: kept, else 0)")
    p.add_argument("--shadow", type=_indices, default=frozenset(), metavar="LIST",
                   help="numbers of the frames that are shadow frames (e.g. 8,9)")
    p.add_argument("--background", metavar="PICTURE", help="a background frame, placed like the others")
    p.add_argument("-q", "--quiet", action="store_true", help="no report line on success")
    return p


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


# ---------------------------------------------------------------- inputs


def _open_rgba(path: Path) -> Array:
    import numpy as np
    from PIL import Image

    try:
        with open_picture(path) as im:
            return np.asarray(im.convert("RGBA"))
    except PictureRefused as e:
        raise CommandError(str(e)) from None
    except (OSError, ValueError) as e:
        raise CommandError(f"{display(path)}: cannot read the picture: {e.strerror or e if isinstance(e, OSError) else e}") from None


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
        record = json.loads(read_regular(path).decode("utf-8"))
    except (OSError, ValueError) as e:
        raise CommandError(f"{display(path)}: cannot read: {getattr(e, 'strerror', None) or e}") from None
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
    from vekanim_tools.build.builder_all import BuildError, Picture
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
            try:
                path = Path(inside(folder, str(name), f"{where}: file"))
            except OSError as e:
                raise CommandError(str(e)) from None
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
        with open_picture(path) as im:
            return [np.asarray(f.convert("RGBA")).copy() for f in ImageSequence.Iterator(im)]
    except PictureRefused as e:
        raise CommandError(str(e)) from None
    except (OSError, ValueError) as e:
        raise CommandError(f"{display(path)}: cannot read the animation: {e}") from None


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
    from vekanim_tools.build.builder_all import Picture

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


# ---------------------------------------------------------------- building


def _same_pixels(frame: IndexedFrame, picture: Picture, palette: Sequence[tuple[int, int, int, int]]) -> bool:
    """Whether a lossless frame draws what the picture shows (alpha-0 pixels
    alike whatever their colour), at the same place."""
    import numpy as np

    from vekanim_tools.build.builder_all import render, visible

    rgba = np.asarray(picture.image)
    if frame.shadow != picture.shadow:
        return False
    drawn = render(frame, palette)
    if (frame.offset_x, frame.offset_y, drawn.shape) == (picture.offset_x, picture.offset_y, rgba.shape):
        return bool((visible(drawn) == visible(rgba)).all())
    # Trimmed from a canvas: the same visible pixels at the same place.
    box, x, y = trim(drawn, (-frame.offset_x, -frame.offset_y))
    return (x, y, box.shape) == (picture.offset_x, picture.offset_y, rgba.shape) and bool(
        (visible(box) == visible(rgba)).all()
    )


def build(plan: Plan, args: argparse.Namespace) -> tuple[BuiltAnimation, list[Array]]:
    """The animation, and the pictures to compare the written file with."""
    from vekanim_tools.build.builder_all import build_indexed, index_pictures, make_palette, render
    from vekanim_tools.palettes.formats_all import PaletteError, read_palette

    model = 0
    notes: tuple[str, ...] = ()
    palette_file = args.palette or plan.palette
    if palette_file is not None:
        try:
            palette = read_palette(palette_file).colors
        except PaletteError as e:
            raise CommandError(str(e)) from None
        if args.palette is None:
            try:
                with open_regular(palette_file) as f:
                    model = int.from_bytes(f.read_at(2, 2), "little")
            except OSError as e:
                raise CommandError(f"{display(palette_file)}: {e.strerror or e}") from None
    else:
        palette, note = make_palette(plan.pictures)
        notes = (note,)
    nearest = args.nearest or "quantised" in "".join(notes)
    use = [
        lossless if lossless is not None and (plan.lossless_only or _same_pixels(lossless, pic, palette)) else None
        for lossless, pic in zip(plan.lossless, plan.pictures)
    ]
    rest = [pic for pic, done in zip(plan.pictures, use) if done is None]
    indexed_rest, err = index_pictures(rest, palette, nearest=nearest) if rest else ([], 0)
    it = iter(indexed_rest)
    frames = [done if done is not None else next(it) for done in use]
    speed = args.speed if args.speed is not None else plan.speed
    anim = build_indexed(frames, palette, speed=speed, background=plan.background)
    anim = replace(anim, max_error=err, notes=notes, palette_model=model)
    # A frame taken from the lossless data is compared with what it draws
    # (the same pixels as its picture); any other with its picture.
    wanted = [render(f, palette) if done is not None else _rgba_of(p) for f, done, p in zip(frames, use, plan.pictures)]
    return anim, wanted


def _rgba_of(picture: Picture) -> Array:
    import numpy as np

    return np.asarray(picture.image)


def run(args: argparse.Namespace) -> int:
    try:
        import numpy  # noqa: F401
        from PIL import Image  # noqa: F401
    except ImportError as e:
        print(f"{PROG}: error: {e.name} is needed: pip install 'vekanim[convert]'", file=sys.stderr)
        return 2
    from vekanim_tools.build.builder_all import BuildError, save_animation

    output = Path(args.output)
    root = Path(args.root) if args.root else output.parent
    try:
        first = Path(args.inputs[0])
        if len(args.inputs) == 1 and first.is_dir():
            plan = from_folder(first, args.source, args.palette is not None)
        else:
            plan = from_pictures(args)
        anim, wanted = build(plan, args)
        reference = None
        if args.palette_out is not None:
            palette_out = Path(args.palette_out)
        elif plan.reference is not None and plan.reference.split(b"\0", 1)[0]:
            # The default place: the reference as the JSON kept it, which
            # must stay under the root.
            try:
                palette_out = Path(inside(root, plan.reference.split(b"\0", 1)[0], "the palette reference kept"))
            except OSError as e:
                raise CommandError(f"{e} (give --palette-out)") from None
            reference = plan.reference
        else:
            palette_out = output.with_suffix(".pal")
        _refuse_overwriting_inputs(args, plan, output, palette_out)
        exact = not args.nearest and "quantised" not in "".join(anim.notes)
        result = save_animation(
            anim, output, root=root, palette_out=palette_out, reference=reference, expected=wanted,
            exact=exact, force=args.force,
        )
    except (CommandError, BuildError) as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"{PROG}: error: {e.filename or output}: {e.strerror or e}", file=sys.stderr)
        return 1
    if not args.quiet:
        verdict = "identical" if result.identical else f"largest colour error {result.max_error}"
        palette_note = "written" if result.palette_written else "unchanged"
        print(
            f"{display(result.path)}: {len(anim.frames)} frames, palette {display(result.palette_path)} "
            f"({palette_note}; reference {display(result.reference)}): {verdict}"
        )
        for note in anim.notes:
            print(f"  {note}")
    return 0


def _refuse_overwriting_inputs(args: argparse.Namespace, plan: Plan, output: Path, palette_out: Path) -> None:
    """Refuses, before anything is written, outputs that are the same file
    (device and inode, so that links and other spellings are caught) as
    each other or as an input (the palette written may be the palette
    read: it is then kept, or replaced only with --force)."""
    pictures = [Path(p) for p in args.inputs] + [Path(p.name) for p in plan.pictures if Path(p.name).is_file()]
    pictures += [Path(p) for p in (args.offsets, args.background) if p is not None]
    palettes = [Path(p) for p in (args.palette, plan.palette) if p is not None]
    if os.path.realpath(output) == os.path.realpath(palette_out) or (
        identity(output) is not None and identity(output) == identity(palette_out)
    ):
        raise CommandError(f"{display(output)} is both the animation and the palette to write (--palette-out)")
    for out, sources in ((output, pictures + palettes), (palette_out, pictures)):
        mine = identity(out)
        for source in sources:
            if mine is not None and identity(source) == mine:
                raise CommandError(f"{display(out)} is the input {display(source)}: it would be overwritten")


def main(argv: Sequence[str] | None = None) -> int:
    return run(build_parser().parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
