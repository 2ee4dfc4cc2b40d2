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
import os
import sys
from collections.abc import Sequence
from dataclasses import replace
from pathlib import Path
from typing import TYPE_CHECKING

from vekanim_tools._core.confine import inside
from vekanim_tools._core.jsonbytes import display, to_json
from vekanim_tools._core.safe_open import identity, is_within
from vekanim_tools._core.reports import emit
from vekanim_tools._core.voice import Parser, no_stdio, say, warnings_said
from vekanim_tools._core.wording import needs
from vekanim_tools.build.converted import from_folder
from vekanim_tools.build.report import as_json, report
from vekanim_tools.build.sources import CommandError, from_pictures, trim
from vekanim_tools.errors import VekToolsError

if TYPE_CHECKING:
    from vekanim_tools.build.animation import BuiltAnimation
    from vekanim_tools.build.frames import Array, IndexedFrame, Picture
    from vekanim_tools.build.sources import Plan

PROG = "vekanim-build"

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
pixel needs an exact entry (--nearest: the closest, except that a pixel whose
alpha is below half that of the palette's most transparent visible colour
stays uncovered). Colour errors are measured as a viewer sees them (colour
weighed by alpha). Without --palette the palette is made from the pictures
(exact up to 256 colours, else quantised).

examples:
  vekanim-convert walk.vek -o pictures && vekanim-build pictures/walk -o game/anims/walk.vek --root game
  vekanim-build f0.png f1.png f2.png -o new.vek --origin 16,32 --speed 100
  vekanim-build run.gif -o run.vek --origin 20,40 --palette game/pal/main.pal
  vekanim-build sheet.png --grid 32x48 --count 10 -o walk.vek --origin 16,48
"""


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


class _Gone(argparse.Action):
    """An option of earlier versions: refused, naming what replaces it."""

    def __call__(self, parser: argparse.ArgumentParser, *args: object) -> None:
        parser.error("--force is gone: --add-colours adds the animation's colours to a shared palette (its entries"
                     " stay), --replace-palette replaces a palette of the animation's own")


def build_parser() -> argparse.ArgumentParser:
    p = Parser(
        prog=PROG, description=DESCRIPTION, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument("inputs", nargs="+", metavar="INPUT", type=no_stdio.read,
                   help="a converted folder, PNG frames, a GIF/APNG or a sheet")
    p.add_argument("-o", "--output", required=True, metavar="NEW.vek", type=no_stdio.written,
                   help="the animation file to write")
    p.add_argument("--root", metavar="DIR", help="project root: the palette reference is relative to it"
                   " (default: the folder of NEW.vek)")
    p.add_argument("--palette-out", metavar="PAL", help="where the palette file goes (default: the root joined"
                   " with the reference the converted folder kept, else beside NEW.vek)")
    p.add_argument("-p", "--palette", metavar="FILE", help="map pixels to this palette (VEK .pal, GIMP .gpl,"
                   " JASC-PAL, .act, PNG swatch) instead of making one")
    p.add_argument("--nearest", action="store_true", help="pixels without an exact palette entry take the"
                   " closest; the largest error is reported")
    change = p.add_mutually_exclusive_group()
    change.add_argument("--add-colours", dest="palette_change", action="store_const", const="add", default="keep",
                        help="an existing palette file with other contents keeps every entry and gains this"
                        " animation's missing colours after them (refused when another animation under the root"
                        " would draw differently)")
    change.add_argument("--replace-palette", dest="palette_change", action="store_const", const="replace",
                        help="an existing palette file with other contents is replaced by this animation's own"
                        " (refused when another animation under the root uses it)")
    p.add_argument("--force", action=_Gone, nargs=0, help=argparse.SUPPRESS)
    p.add_argument("-n", "--dry-run", action="store_true", help="say what would be written and changed; write nothing")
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
    said = p.add_mutually_exclusive_group()
    said.add_argument("-q", "--quiet", action="store_true", help="no report line on success")
    said.add_argument("--json", action="store_true", help="instead of the report, one JSON report on standard output")
    return p


# ---------------------------------------------------------------- building


def _same_pixels(frame: IndexedFrame, picture: Picture, palette: Sequence[tuple[int, int, int, int]]) -> bool:
    """Whether a lossless frame draws what the picture shows (alpha-0 pixels
    alike whatever their colour), at the same place."""
    from vekanim_tools.build.frames import rgba_of, row_strips
    from vekanim_tools.build.mapping import render, visible

    rgba = rgba_of(picture.image, picture.name)
    if frame.shadow != picture.shadow:
        return False
    box = drawn = render(frame, palette)
    if (frame.offset_x, frame.offset_y, drawn.shape) != (picture.offset_x, picture.offset_y, rgba.shape):
        # Trimmed from a canvas: the same visible pixels at the same place.
        box, x, y = trim(drawn, (-frame.offset_x, -frame.offset_y))
        if (x, y, box.shape) != (picture.offset_x, picture.offset_y, rgba.shape):
            return False
    return all((visible(box[rows]) == visible(rgba[rows])).all() for rows in row_strips(*rgba.shape[:2]))


def build(plan: Plan, args: argparse.Namespace) -> tuple[BuiltAnimation, Sequence[Array]]:
    """The animation, and the pictures to compare the written file with."""
    from vekanim_tools.build.animation import build_indexed
    from vekanim_tools.build.frames import OnDemand, rgba_of
    from vekanim_tools.build.mapping import index_pictures, make_palette, render, with_new_colours
    from vekanim_tools.palettes import read_palette

    model = 0
    notes: tuple[str, ...] = ()
    palette_file = args.palette or plan.palette
    if args.palette is None and plan.palette_read is not None:
        # The palette that came with the input, as read with it.
        palette, model = plan.palette_read
    elif palette_file is not None:
        palette = read_palette(palette_file).colors
    if palette_file is not None:
        if args.palette_change == "add":
            palette, added = with_new_colours(palette, plan.pictures)
            if added:
                notes = (f"palette: {added} colour(s) of the pictures added after the {len(palette) - added} of "
                         f"{palette_file}",)
    else:
        palette, note = make_palette(plan.pictures)
        notes = (note,)
    nearest = args.nearest or "quantised" in "".join(notes)
    forms = plan.forms or [None] * len(plan.pictures)
    use = [
        lossless
        if lossless is not None
        and (form == "indexed" or form is None and (plan.lossless_only or _same_pixels(lossless, pic, palette)))
        else None
        for lossless, pic, form in zip(plan.lossless, plan.pictures, forms)
    ]
    numbers = [i for i, done in enumerate(use) if done is None]
    rest = [plan.pictures[i] for i in numbers]
    indexed_rest, err = index_pictures(rest, palette, nearest=nearest, numbers=numbers) if rest else ([], 0)
    it = iter(indexed_rest)
    frames = [done if done is not None else next(it) for done in use]
    speed = args.speed if args.speed is not None else plan.speed
    anim = build_indexed(frames, palette, speed=speed, background=plan.background)
    anim = replace(anim, max_error=err, notes=notes + plan.notes, palette_model=model)
    # A frame taken from the lossless data is compared with what it draws
    # (the same pixels as its picture); any other with its picture.
    # The renderings are made one at a time, while the file is compared.
    pictures = plan.pictures

    def wanted(i: int) -> Array:
        return render(frames[i], palette) if use[i] is not None else rgba_of(pictures[i].image, pictures[i].name)

    return anim, OnDemand(wanted, len(frames))


def run(args: argparse.Namespace) -> int:
    try:
        import numpy  # noqa: F401
        from PIL import Image  # noqa: F401
    except ImportError as e:
        say(f"{PROG}: error: {needs(str(e.name), "build")}")
        return 2
    from vekanim_tools.build.saving import save_animation

    output = Path(args.output)
    root = Path(args.root) if args.root else output.parent
    try:
        if args.root:
            _check_root(root, output)
        first = Path(args.inputs[0])
        if len(args.inputs) == 1 and first.is_dir():
            plan = from_folder(first, args.source, args.palette is not None, nearest=args.nearest)
        else:
            plan = from_pictures(args)
        anim, wanted = build(plan, args)
        reference = None
        beneath = False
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
            beneath = True
        else:
            palette_out = output.with_suffix(".pal")
        _refuse_overwriting_inputs(args, plan, output, palette_out)
        exact = not args.nearest and "quantised" not in "".join(anim.notes)
        result = save_animation(
            anim, output, root=root, palette_out=palette_out, reference=reference, expected=wanted,
            exact=exact, palette_change=args.palette_change, dry_run=args.dry_run,
            palette_beneath=beneath,
        )
    except VekToolsError as e:  # every refusal names its file
        return _failed(args, str(e))
    except OSError as e:
        return _failed(args, f"{display(e.filename or output)}: {e.strerror or e}")
    if args.json:
        emit(as_json(result, len(anim.frames)))
    elif not args.quiet or args.dry_run:
        report(result, len(anim.frames), output, palette_out)
    return 0


def _failed(args: argparse.Namespace, line: str) -> int:
    """Says why nothing was written: the error line, and with --json the report."""
    say(f"{PROG}: error: {line}")
    if args.json:
        emit({"output": to_json(args.output), "written": False, "error": line})
    return 1


def _check_root(root: Path, output: Path) -> None:
    """A root given must hold the animation to write, and be a folder when it
    is there (one that is not yet is made, as the output's folders are)."""
    if root.exists() and not root.is_dir():
        raise CommandError("--root: not a folder", root)
    if not is_within(os.path.realpath(os.path.abspath(output)), os.path.realpath(root)):
        raise CommandError(f"not inside the root {display(root)} (--root)", output)


def _refuse_overwriting_inputs(args: argparse.Namespace, plan: Plan, output: Path, palette_out: Path) -> None:
    """Refuses, before anything is written, outputs that are the same file
    (device and inode, so that links and other spellings are caught) as
    each other or as a file read (the palette written may be the palette
    read: it is then kept, or changed only as --palette-change says), and
    outputs inside the converted folder built from."""
    named = [Path(p) for p in args.inputs] + [Path(p) for p in (args.offsets, args.background) if p is not None]
    reads = {i: str(p) for p in named if (i := identity(p)) is not None} | plan.reads
    palette_read = {i: args.palette for i in [identity(args.palette)] if i is not None} if args.palette else {}
    if os.path.realpath(output) == os.path.realpath(palette_out) or (
        identity(output) is not None and identity(output) == identity(palette_out)
    ):
        raise CommandError("is both the animation and the palette to write (--palette-out)", output)
    for out, kind in ((output, "animation"), (palette_out, "palette")):
        if plan.folder is not None and is_within(os.path.realpath(out), os.path.realpath(plan.folder)):
            raise CommandError(
                f"the {kind} to write lies inside {display(plan.folder)}, the folder built from:"
                " refused (write it elsewhere)",
                out,
            )
        mine = identity(out)
        if mine is None:
            continue
        source = (reads if kind == "palette" else reads | palette_read).get(mine)
        if source is not None and not (kind == "palette" and mine in palette_read):
            raise CommandError(f"is the input {display(source)}: it would be overwritten", out)


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    with warnings_said(PROG):
        return run(args)


if __name__ == "__main__":
    sys.exit(main())
