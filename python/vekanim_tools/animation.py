"""Loads one VEK animation for conversion: the module's RGBA rendering of
every frame (decoded by the native path), with the numbers of its record.

    from vekanim_tools.animation import load_animation
    anim = load_animation("walk.vek")
    anim.frames[0].image.show()
"""

from __future__ import annotations

import os
from dataclasses import dataclass

from typing import TYPE_CHECKING

from PIL import Image

from vekanim_tools.fileformat import FRAME_HEADER, Header, read_header
from vekanim_tools.native import VekLoadError, load_frames

if TYPE_CHECKING:
    from vekanim_tools.native import Pixels


class ConversionError(Exception):
    """An animation that cannot be turned into pictures; the message is one
    line saying why."""


@dataclass(frozen=True)
class Frame:
    """One rendered frame: the module's RGBA image and the frame's numbers."""

    index: int
    image: Image.Image
    offset_x: int
    offset_y: int
    shadow: bool
    background: bool

    @property
    def width(self) -> int:
        return self.image.width

    @property
    def height(self) -> int:
        return self.image.height

    @property
    def empty(self) -> bool:
        return self.image.width == 0 or self.image.height == 0


@dataclass(frozen=True)
class Animation:
    source: str
    speed: int
    has_background: bool
    palette_reference: str
    palette_file: str | None
    frames: list[Frame]

    @property
    def background(self) -> Frame | None:
        return self.frames[-1] if self.has_background and self.frames else None

    @property
    def foreground(self) -> list[Frame]:
        """The frames that play, the background frame left out."""
        return [f for f in self.frames if not f.background]


def check_header(header: Header) -> None:
    """Refuses files whose header counts cannot fit in the file, before the
    reader allocates what they announce (a file that is not an animation at
    all easily announces gigabytes). Truncated but plausible files pass: the
    reader fills what is missing with zeros."""
    size = header.file_size
    fixed = header.frames_offset - header.reference_length
    if size < fixed - 4:
        raise ConversionError(f"not a VEK animation: only {size} bytes")
    if header.reference_length > size - (fixed - 4):
        raise ConversionError(
            f"not a VEK animation: palette reference of {header.reference_length} bytes in a file of {size} bytes"
        )
    # A count that the file holds only in part is read as the module reads
    # it: the bytes that are there, the missing high-order ones zero.
    if header.frame_count * FRAME_HEADER.size > size - header.frames_offset:
        raise ConversionError(f"not a VEK animation: {header.frame_count} frames announced in a file of {size} bytes")


def load_animation(path: str | os.PathLike[str], palette: str | os.PathLike[str] | None = None) -> Animation:
    """Loads and renders one animation through the native path of
    vekanim_tools.native (the pixels of ``vekanim.VekF``, decoded straight
    into arrays); ``palette`` replaces the palette file that the animation
    names. Raises ConversionError when no image results."""
    name = os.fspath(path)
    pal = os.path.abspath(palette) if palette is not None else ""
    try:
        with open(name, "rb") as f:
            header = read_header(f)
    except OSError as e:
        raise ConversionError(f"cannot open: {e.strerror or e}") from None
    check_header(header)
    try:
        # An absolute name, so that the palette search climbs from the
        # animation's folder whatever the working folder; as bytes, so that
        # any name the file system holds reaches the reader unchanged.
        anim = load_frames(os.fsencode(os.path.abspath(name)), palette=pal or None)
    except MemoryError:
        raise ConversionError("not enough memory for what the file announces") from None
    except VekLoadError:
        if pal:
            raise ConversionError(f"palette file {pal} could not be loaded") from None
        location = header.reference_path.decode("utf-8", "replace")
        raise ConversionError(f"no palette: {location!r} not found from the animation's folder upwards") from None
    except OSError as e:
        raise ConversionError(f"cannot open: {e.strerror or e}") from None
    except (RuntimeError, UnicodeError) as e:
        raise ConversionError(f"cannot read: {e}") from None
    if not anim.frames:
        raise ConversionError("no frames")
    frames = [
        Frame(
            index=f.index,
            image=frame_image(f.pixels),
            offset_x=f.offset_x,
            offset_y=f.offset_y,
            shadow=f.shadow,
            background=f.background,
        )
        for f in anim.frames
    ]
    return Animation(
        source=name,
        speed=anim.speed,
        has_background=anim.has_background,
        palette_reference=header.reference_path.decode("utf-8", "replace"),
        palette_file=pal or None,
        frames=frames,
    )


def frame_image(pixels: Pixels) -> Image.Image:
    """A Pillow RGBA image holding exactly the bytes of a decoded frame."""
    height, width = pixels.shape[:2]
    return Image.frombytes("RGBA", (width, height), pixels.tobytes())
