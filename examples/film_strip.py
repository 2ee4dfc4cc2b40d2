"""Renders an animation into numpy arrays and lays its frames side by side,
each at its own offset within an equal cell, as one PNG film strip.

    python examples/film_strip.py ANIMATION.vek OUT.png

Needs numpy and Pillow.
"""

from __future__ import annotations

import sys

import numpy as np
from PIL import Image

import vekanim

# One rendered frame: its offset and its pixels as a (height, width, 4) array.
Frame = tuple[int, int, np.ndarray]


def render(path: str) -> list[Frame]:
    vek = vekanim.VekF()
    if vek.load(path) is None:
        raise SystemExit(f"{path}: no images (the module said why on standard error)")
    return [
        (image.offset_x, image.offset_y,
         np.frombuffer(image.pixels, np.uint8).reshape(image.height, image.width, 4))
        for image in vek.get_frame_buffer()
    ]


def film_strip(frames: list[Frame]) -> np.ndarray:
    # Every cell is the union of all frame rectangles, so that frames keep
    # their places relative to each other as the animation moves them.
    left = min(x for x, _, _ in frames)
    top = min(y for _, y, _ in frames)
    width = max(x + a.shape[1] for x, _, a in frames) - left
    height = max(y + a.shape[0] for _, y, a in frames) - top
    strip = np.zeros((height, width * len(frames), 4), np.uint8)
    for i, (x, y, pixels) in enumerate(frames):
        x0, y0 = i * width + x - left, y - top
        strip[y0:y0 + pixels.shape[0], x0:x0 + pixels.shape[1]] = pixels
    return strip


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    strip = film_strip(render(argv[1]))
    if strip.size == 0:
        raise SystemExit(f"{argv[1]}: every frame is empty")
    Image.fromarray(strip, "RGBA").save(argv[2])
    print(f"{argv[2]}: {strip.shape[1]}x{strip.shape[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
