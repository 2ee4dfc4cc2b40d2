"""Pictures from rendered frames, with Pillow: the sprite sheet, the frames
that GIF and APNG play on their canvas, and the GIF and APNG files."""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence

from PIL import Image, PngImagePlugin

from vekanim_tools import DEFAULT_SHADOW_OPACITY
from vekanim_tools.convert.loading import ConversionError, Frame
from vekanim_tools.convert.canvas import Canvas, Playback
from vekanim_tools.convert.packing import Layout

# GIF has one-bit transparency: pixels whose alpha is below this become
# transparent, the others opaque with their colour.
GIF_ALPHA_THRESHOLD = 128
# GIF stores sides and delays (in hundredths of a second) in 16 bits.
GIF_MAX_SIDE = 65535
GIF_MAX_DELAY_CS = 65535
# Browsers play GIF frames shown for less than this as if shown for 100 ms,
# so faster animations are written at this rate.
GIF_MIN_DELAY_MS = 20


def make_sheet(frames: Sequence[Frame], layout: Layout) -> Image.Image:
    sheet = Image.new("RGBA", (layout.width, layout.height), (0, 0, 0, 0))
    for frame, place in zip(frames, layout.places):
        if not frame.empty:
            sheet.paste(frame.image, place)
    return sheet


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
        img = base.copy()
        shadow = play.shadow_of(i)
        beneath = under is not None or (shadow is not None and shadow.index in shadows)
        if shadow is not None and shadow.index in shadows:
            img.alpha_composite(shadows[shadow.index], canvas.place(shadow))
        if f.empty:
            pass
        elif not beneath:
            # Nothing beneath: the frame's pixels go onto the canvas unchanged.
            img.paste(f.image, canvas.place(f))
        else:
            img.alpha_composite(f.image, canvas.place(f))
        images.append(img)
    return images


def frame_duration_ms(fps: float) -> int:
    return max(1, round(1000 / fps))


def gif_duration_ms(fps: float) -> int:
    """The frame time that a GIF is written with: that of `fps`, or the
    shortest that browsers honour."""
    return max(GIF_MIN_DELAY_MS, frame_duration_ms(fps))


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
        disposal=PngImagePlugin.Disposal.OP_NONE,
        blend=PngImagePlugin.Blend.OP_SOURCE,
    )


def gif_frames(images: Sequence[Image.Image]) -> tuple[list[Image.Image], int]:
    """Paletted versions of RGBA frames on one shared palette, and the index
    of the transparent colour. Alpha below GIF_ALPHA_THRESHOLD becomes
    transparent, anything else opaque. Up to 255 distinct opaque colours are
    kept exactly; beyond that the colours are reduced by median cut."""
    width = max(im.width for im in images)
    strip = Image.new("RGBA", (width, sum(im.height for im in images)), (0, 0, 0, 0))
    y = 0
    for im in images:
        strip.paste(im, (0, y))
        y += im.height
    opaque = strip.getchannel("A").point(lambda a: 255 if a >= GIF_ALPHA_THRESHOLD else 0)
    rgb = Image.new("RGB", strip.size, (0, 0, 0))
    rgb.paste(strip.convert("RGB"), (0, 0), opaque)
    clean = rgb.convert("RGBA")
    clean.putalpha(opaque)
    found = clean.getcolors(256)
    colours = None
    if found is not None:
        colours = sorted({(c[0], c[1], c[2]) for _, c in found if isinstance(c, tuple) and c[3] == 255})
    if colours is not None and len(colours) <= 255:
        # An exact table from each pixel's four bytes, read as one native
        # integer, to its palette index; the transparent pixels are all
        # (0, 0, 0, 0) here and go to the index after the colours.
        key = len(colours)
        table = {int.from_bytes(bytes((*c, 255)), sys.byteorder): i for i, c in enumerate(colours)}
        table[0] = key
        indices = bytes(map(table.__getitem__, memoryview(clean.tobytes()).cast("I")))
        paletted = Image.frombytes("P", clean.size, indices)
        paletted.putpalette([v for c in colours for v in c] + [0, 0, 0] * (256 - key))
    else:
        paletted = rgb.quantize(colors=255, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
        key = 255
        transparent = opaque.point(lambda a: 255 - a)
        paletted.paste(key, (0, 0, paletted.width, paletted.height), transparent)
    out = []
    y = 0
    for im in images:
        out.append(paletted.crop((0, y, im.width, y + im.height)))
        y += im.height
    return out, key


def save_gif(images: Sequence[Image.Image], path: str | os.PathLike[str], fps: float) -> None:
    frames, key = gif_frames(images)
    # Identical frames in a row are stored once, shown for their delays
    # together, which must fit the format's 16-bit delay.
    step = gif_duration_ms(fps)
    shown = step
    for previous, frame in zip(frames, frames[1:]):
        shown = shown + step if frame.tobytes() == previous.tobytes() else step
        if shown // 10 > GIF_MAX_DELAY_CS:
            raise ConversionError(
                f"a GIF cannot show one picture for more than {GIF_MAX_DELAY_CS / 100} s; "
                f"identical frames in a row here last {shown / 1000} s (raise --fps or choose other formats)"
            )
    first, *rest = frames
    first.save(
        path,
        format="GIF",
        save_all=True,
        append_images=rest,
        duration=step,
        loop=0,
        transparency=key,
        disposal=2,  # restore to transparent before the next frame
        optimize=False,
    )
