"""Pictures from rendered frames, with Pillow: the sprite sheet, the frames
that GIF and APNG play on their canvas, and the APNG file (the GIF is
vekanim_tools.convert.gif's)."""

from __future__ import annotations

import os
from collections.abc import Sequence

import numpy as np
from PIL import Image

from vekanim_tools import DEFAULT_SHADOW_OPACITY
from vekanim_tools._core.geometry import frame_duration_ms
from vekanim_tools.convert.canvas import Canvas, Playback
from vekanim_tools.convert.loading import Frame, frame_image
from vekanim_tools.convert.packing import Layout

def make_sheet(frames: Sequence[Frame], layout: Layout) -> Image.Image:
    sheet = np.zeros((layout.height, layout.width, 4), np.uint8)
    for frame, (x, y) in zip(frames, layout.places):
        if not frame.empty:
            sheet[y : y + frame.height, x : x + frame.width] = frame.pixels
    return frame_image(sheet)


def faded(image: Image.Image, opacity: float) -> Image.Image:
    """`image` with its alpha scaled by `opacity` (0 to 1)."""
    out = image.copy()
    out.putalpha(image.getchannel("A").point(lambda a: round(a * opacity)))
    return out


def animation_frames(play: Playback, canvas: Canvas, shadow_opacity: float = DEFAULT_SHADOW_OPACITY) -> list[Image.Image]:
    """The frames that GIF and APNG play, each placed by its offsets on
    `canvas`, with the frame beneath them drawn under every one and, under
    each frame, its shadow frame at `shadow_opacity`."""
    under = play.under
    base = Image.new("RGBA", (canvas.width, canvas.height), (0, 0, 0, 0))
    if under is not None and not under.empty:
        base.alpha_composite(under.image, canvas.place(under))
    shadows = {s.index: faded(s.image, shadow_opacity) for s in play.shadows if s is not None and not s.empty}
    images = []
    for i, f in enumerate(play.frames):
        shadow = play.shadow_of(i)
        beneath = under is not None or (shadow is not None and shadow.index in shadows)
        if not beneath:
            # Nothing beneath: the frame's pixels go onto a clear canvas unchanged.
            pixels = np.zeros((canvas.height, canvas.width, 4), np.uint8)
            if not f.empty:
                x, y = canvas.place(f)
                pixels[y : y + f.height, x : x + f.width] = f.pixels
            images.append(frame_image(pixels))
            continue
        img = base.copy()
        if shadow is not None and shadow.index in shadows:
            img.alpha_composite(shadows[shadow.index], canvas.place(shadow))
        if not f.empty:
            img.alpha_composite(f.image, canvas.place(f))
        images.append(img)
    return images


def save_apng(images: Sequence[Image.Image], path: str | os.PathLike[str], fps: float) -> None:
    """Animated PNG, lossless: every frame is the whole canvas and replaces
    the previous one."""
    first, *rest = images
    first.save(
        path,
        format="PNG",
        save_all=True,
        append_images=rest,
        duration=frame_duration_ms(fps),
        loop=0,
        disposal=0,  # APNG_DISPOSE_OP_NONE
        blend=0,  # APNG_BLEND_OP_SOURCE
    )
