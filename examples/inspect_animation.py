"""Prints what an animation file holds: its header, its palette and one line
per frame.

    python examples/inspect_animation.py ANIMATION.vek [PALETTE.pal]

Without a palette argument the palette is found the way the module finds it:
the reference stored in the animation, searched for from the animation's
folder upwards. Problems with the files are printed by the module on
standard error as lines that begin with "ERROR: ".
"""

from __future__ import annotations

import sys

import vekanim


def describe(path: str, palette: str = "") -> list[str]:
    vek = vekanim.VekF()
    vek.load(path, 0, palette)
    # The records are filled even when no image results (no palette found),
    # so read them from data() rather than from load's result.
    data = vek.data()
    lines = [
        f"speed {data.info.speed}, {data.info.frame_count} frames"
        + (" (the last one is the background)" if data.has_background else ""),
        f"palette {data.palette.location()!r}: {len(data.palette.colors())} colours",
    ]
    for i, frame in enumerate(data.frames):
        runs = [run for row in frame.pixel_sets for run in row.blocks]
        covered = sum(run.color_count for run in runs)
        kind = "shadow" if frame.is_shadow else "plain"
        lines.append(
            f"frame {i}: {kind} {frame.width}x{frame.height} at ({frame.x_offset}, {frame.y_offset}), "
            f"{len(runs)} runs covering {covered} pixels"
        )
    images = vek.get_frame_buffer()
    lines.append(f"{len(images)} images rendered" if images else "no images rendered")
    return lines


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    print("\n".join(describe(argv[1], argv[2] if len(argv) == 3 else "")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
