"""Loads one VEK animation for conversion: the module's RGBA rendering of
every frame, with the numbers of its record.

    from vekanim_tools.animation import load_animation
    anim = load_animation("walk.vek")
    anim.frames[0].image.show()
"""

from __future__ import annotations

import os
from dataclasses import dataclass

from PIL import Image

import vekanim
from vekanim_tools.fileformat import FRAME_HEADER, Header, read_header


class ConversionError(Exception):
    """An animation that cannot be turned into pictures; the message is one
    line saying why."""


@dataclass(frozen=True)
class Frame:
    """One rendered frame: the module's RGBA image and the record's numbers."""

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

    def frame_name(self, index: int) -> str:
        """The PNG file name of frame `index`: frame_000.png, with as many
        digits as the last index needs, at least 3."""
        digits = max(3, len(str(len(self.frames) - 1)))
        return f"frame_{index:0{digits}d}.png"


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
    """Loads and renders one animation with ``vekanim.VekF``; ``palette``
    replaces the palette file that the animation names. Raises
    ConversionError when no image results."""
    name = os.fspath(path)
    pal = os.path.abspath(palette) if palette is not None else ""
    try:
        with open(name, "rb") as f:
            header = read_header(f)
    except OSError as e:
        raise ConversionError(f"cannot open: {e.strerror or e}") from None
    check_header(header)
    vek = vekanim.VekF()
    try:
        # An absolute name, so that the palette search climbs from the
        # animation's folder whatever the working folder; as bytes, so that
        # any name the file system holds reaches the module unchanged.
        data = vek.load(os.fsencode(os.path.abspath(name)), 0, pal)
    except MemoryError:
        raise ConversionError("not enough memory for what the file announces") from None
    except (RuntimeError, UnicodeError) as e:
        raise ConversionError(f"cannot read: {e}") from None
    if data is None:
        raw = vek.data()
        if not raw.frames:
            raise ConversionError("no frames")
        if not raw.palette.colors():
            if pal:
                raise ConversionError(f"palette file {pal} could not be loaded")
            raise ConversionError(
                f"no palette: {raw.palette.location()!r} not found from the animation's folder upwards"
            )
        raise ConversionError("no image")
    records = data.frames
    buffers = vek.get_frame_buffer()
    if len(records) != len(buffers):
        raise ConversionError(f"{len(records)} frames but {len(buffers)} images")
    last = len(records) - 1
    frames = [
        Frame(
            index=i,
            image=frame_image(buf),
            offset_x=buf.offset_x,
            offset_y=buf.offset_y,
            shadow=rec.is_shadow != 0,
            background=data.has_background and i == last,
        )
        for i, (rec, buf) in enumerate(zip(records, buffers))
    ]
    return Animation(
        source=name,
        speed=data.info.speed,
        has_background=data.has_background,
        palette_reference=header.reference_path.decode("utf-8", "replace"),
        palette_file=pal or None,
        frames=frames,
    )


def frame_image(buf: vekanim.VekFrameBufferObject) -> Image.Image:
    """A Pillow RGBA image holding exactly the bytes of a rendered frame."""
    return Image.frombytes("RGBA", (buf.width, buf.height), buf.pixels)
