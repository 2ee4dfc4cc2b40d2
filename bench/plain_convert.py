"""What a user would write instead of vekanim-convert: one thread, frames
decoded with vekanim_tools.load_arrays, the pictures written with Pillow.

Writes into OUT the files the converter writes for
``--formats frames,sheet,gif,apng`` with default options: frame_NNN.png (each
frame at its own size), sheet.png (a near-square grid of equal cells, row by
row), animation.apng (every frame whole, replacing the previous one) and
animation.gif (one palette for all frames, alpha below 128 transparent).

Like most such scripts it assumes what holds for the benchmark's workloads:
every frame has the same size and offsets (so the canvas is one frame), no
background frame, and at most 255 opaque colours after the alpha cut. It
refuses animations where that does not hold rather than write other pictures.

Usage: python3 plain_convert.py FILE.vek OUT [--fps 10]
"""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

import numpy as np
from PIL import Image

from vekanim_tools import load_arrays

GIF_ALPHA_THRESHOLD = 128
GIF_MIN_DELAY_MS = 20


def write_frames(frames: list[np.ndarray], out: Path) -> None:
    digits = max(3, len(str(len(frames) - 1)))
    for i, f in enumerate(frames):
        Image.fromarray(f, "RGBA").save(out / f"frame_{i:0{digits}d}.png")


def write_sheet(frames: list[np.ndarray], out: Path) -> None:
    n = len(frames)
    h, w = frames[0].shape[:2]
    cols = max(1, math.ceil(math.sqrt(n)))
    rows = math.ceil(n / cols)
    sheet = np.zeros((rows * h, cols * w, 4), np.uint8)
    for i, f in enumerate(frames):
        y, x = (i // cols) * h, (i % cols) * w
        sheet[y : y + h, x : x + w] = f
    Image.fromarray(sheet, "RGBA").save(out / "sheet.png")


def write_apng(frames: list[np.ndarray], out: Path, fps: float) -> None:
    images = [Image.fromarray(f, "RGBA") for f in frames]
    images[0].save(
        out / "animation.apng",
        format="PNG",
        save_all=True,
        append_images=images[1:],
        duration=max(1, round(1000 / fps)),
        loop=0,
        disposal=0,
        blend=0,
    )


def write_gif(frames: list[np.ndarray], out: Path, fps: float, source: str) -> None:
    # Each pixel as one 32-bit number: its colour, opaque, where alpha is at
    # least the threshold; 0 where it becomes transparent.
    keys = []
    for f in frames:
        opaque = f.copy()
        opaque[..., 3] = 255
        k = opaque.view(np.uint32)[..., 0]
        k[f[..., 3] < GIF_ALPHA_THRESHOLD] = 0
        keys.append(k)
    colours = np.unique(np.concatenate([np.unique(k) for k in keys]))
    colours = colours[colours != 0]
    if colours.size > 255:
        sys.exit(f"{source}: {colours.size} opaque colours; this script handles at most 255")
    key = colours.size  # the transparent index, after the colours
    rgb = colours.view(np.uint8).reshape(-1, 4)[:, :3]
    palette = rgb.tobytes() + bytes(3 * (256 - key))
    images = []
    for k in keys:
        idx = np.searchsorted(colours, k).astype(np.uint8)
        idx[k == 0] = key
        im = Image.fromarray(idx, "P")
        im.putpalette(palette)
        images.append(im)
    images[0].save(
        out / "animation.gif",
        format="GIF",
        save_all=True,
        append_images=images[1:],
        duration=max(GIF_MIN_DELAY_MS, round(1000 / fps)),
        loop=0,
        transparency=key,
        disposal=2,
        optimize=False,
    )


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("vek")
    ap.add_argument("out", type=Path)
    ap.add_argument("--fps", type=float, default=10.0)
    args = ap.parse_args()
    frames = load_arrays(args.vek)
    if len({f.shape for f in frames}) != 1:
        sys.exit(f"{args.vek}: frames of several sizes; this script needs one size")
    args.out.mkdir(parents=True, exist_ok=True)
    write_frames(frames, args.out)
    write_sheet(frames, args.out)
    write_gif(frames, args.out, args.fps, args.vek)
    write_apng(frames, args.out, args.fps)


if __name__ == "__main__":
    main()
