"""Makes a variant of an animation, as a mod would: another speed, every
frame moved by the same amount, and palette entries swapped (a recolour
that leaves the frames alone). Saves it under a project root with a palette
file of its own, then reads it back to check.

    python examples/make_variant.py SOURCE.vek PROJECT_ROOT OUT.vek PALETTE.pal
        [--speed N] [--move DX DY] [--swap I J ...]

OUT.vek and PALETTE.pal should lie inside PROJECT_ROOT: the animation stores
the palette's path relative to it, and loading searches for that path from
the animation's folder upwards.
"""

from __future__ import annotations

import argparse
import sys

import vekanim


def make_variant(args: argparse.Namespace) -> vekanim.VekF:
    vek = vekanim.VekF()
    if vek.load(args.source) is None:
        raise SystemExit(f"{args.source}: nothing to change (the module said why on standard error)")
    data = vek.data()
    if args.speed is not None:
        data.info.speed = args.speed
    dx, dy = args.move
    for frame in data.frames:  # views: changing them changes the animation
        frame.x_offset += dx
        frame.y_offset += dy
    colors = data.palette.colors()  # a copy: change it, then put it back
    for i, j in args.swap:
        colors[i], colors[j] = colors[j], colors[i]
    data.palette.colors(colors)
    vek.save(args.out, args.project_root, args.palette)
    return vek


def check(variant: vekanim.VekF, out: str) -> None:
    again = vekanim.VekF()
    if again.load(out) is None:
        raise SystemExit(f"{out}: the saved variant does not load")
    a, b = variant.data(), again.data()
    same = (
        a.info.speed == b.info.speed
        and [(f.x_offset, f.y_offset) for f in a.frames] == [(f.x_offset, f.y_offset) for f in b.frames]
        and [(c.r, c.g, c.b, c.a) for c in a.palette.colors()] == [(c.r, c.g, c.b, c.a) for c in b.palette.colors()]
    )
    if not same:
        raise SystemExit(f"{out}: the saved variant reads back differently")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source")
    parser.add_argument("project_root")
    parser.add_argument("out")
    parser.add_argument("palette")
    parser.add_argument("--speed", type=int)
    parser.add_argument("--move", type=int, nargs=2, default=[0, 0], metavar=("DX", "DY"))
    parser.add_argument("--swap", type=int, nargs=2, action="append", default=[], metavar=("I", "J"))
    args = parser.parse_args(argv[1:])
    variant = make_variant(args)
    check(variant, args.out)
    data = variant.data()
    print(f"{args.out}: speed {data.info.speed}, {len(data.frames)} frames, palette {data.palette.location()!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
