"""A module's frame as an engine should draw it: placed on a canvas over an
opaque colour (what a window shows where nothing else is drawn)."""

import numpy as np


def over_colour(frame, size, place, colour):
    """The RGB floats of `frame` (with .pixels) at `place` (x, y) on a
    canvas of `size` (width, height), blended over `colour` (r, g, b)."""
    (width, height), (left, top) = size, place
    picture = np.zeros((height, width, 4), np.uint8)
    if frame.pixels.size:
        picture[top : top + frame.pixels.shape[0], left : left + frame.pixels.shape[1]] = frame.pixels
    alpha = picture[..., 3:4].astype(float) / 255
    return picture[..., :3] * alpha + np.array(colour, float) * (1 - alpha)


def origin(frames):
    """Where the animation's origin lies on the smallest canvas that holds
    `frames` (with .offset_x, .offset_y, .pixels) at their offsets."""
    shown = [f for f in frames if f.pixels.size]
    return -min(f.offset_x for f in shown), -min(f.offset_y for f in shown)
