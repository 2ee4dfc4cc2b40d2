"""Makes a variant of an animation, as a mod would: another speed, every
frame moved by the same amount, and palette entries swapped (a recolour
that leaves the frames alone). Saves it under a project root with a palette
file of its own, by the builder's rules: the new files are loaded and
checked before they replace anything, and a palette file that is already
there with other contents (a shared palette, say) is left as it is unless
--replace-palette is given (refused even then while another animation
under the root uses it).

    python examples/make_variant.py SOURCE.vek PROJECT_ROOT OUT.vek PALETTE.pal
        [--speed N] [--move DX DY] [--swap I J ...] [--replace-palette]

OUT.vek and PALETTE.pal should lie inside PROJECT_ROOT: the animation stores
the palette's path relative to it, and loading searches for that path from
the animation's folder upwards.
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import replace

from vekanim_tools.build import BuildError, build_indexed, save_animation
from vekanim_tools.build.indexed import load_indexed


def make_variant(args: argparse.Namespace):
    anim, _ = load_indexed(args.source)  # every index and number the file holds
    dx, dy = args.move
    frames = [replace(f, offset_x=f.offset_x + dx, offset_y=f.offset_y + dy) for f in anim.frames]
    colours = list(anim.palette)
    for i, j in args.swap:
        colours[i], colours[j] = colours[j], colours[i]
    speed = anim.speed if args.speed is None else args.speed
    return build_indexed(frames, colours, speed=speed, background=anim.background)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source")
    parser.add_argument("project_root")
    parser.add_argument("out")
    parser.add_argument("palette")
    parser.add_argument("--speed", type=int)
    parser.add_argument("--move", type=int, nargs=2, default=[0, 0], metavar=("DX", "DY"))
    parser.add_argument("--swap", type=int, nargs=2, action="append", default=[], metavar=("I", "J"))
    parser.add_argument("--replace-palette", dest="palette_change", action="store_const", const="replace",
                        default="keep", help="replace a palette file of other contents that no other animation uses")
    args = parser.parse_args(argv[1:])
    try:
        variant = make_variant(args)
        # Loaded and compared with what the frames draw before anything is replaced.
        result = save_animation(variant, args.out, root=args.project_root, palette_out=args.palette,
                                palette_change=args.palette_change)
    except (BuildError, IndexError, OSError) as e:
        raise SystemExit(f"{args.out}: not written: {e}") from None
    print(f"{args.out}: speed {variant.speed}, {len(variant.frames)} frames, palette {result.reference.decode()!r} "
          f"({result.palette_change})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
