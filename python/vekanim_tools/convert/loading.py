"""Loads one VEK animation for conversion: the module's RGBA rendering of
every frame (decoded by the native path), with the numbers of its record.

    from vekanim_tools.convert.loading import load_animation
    anim = load_animation("walk.vek")
    anim.frames[0].image.show()
"""

from __future__ import annotations

import contextlib
import os
from dataclasses import dataclass

from typing import TYPE_CHECKING

from PIL import Image

from vekanim_tools._core import confine
from vekanim_tools._core.confine import Confinement
from vekanim_tools._core.fileformat import Header
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.safe_open import RegularFile, open_regular
from vekanim_tools._core import limits
from vekanim_tools._core.messages import show
from vekanim_tools.native import VekLoadError, load_frames, read_announced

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
    #: The palette reference as stored, up to its first zero byte, shown as
    #: text (undecodable bytes as U+FFFD); `reference` holds its bytes.
    palette_reference: str
    palette_file: str | None
    frames: list[Frame]
    reference: bytes = b""
    #: The palette file the frames were drawn with (given, or found within
    #: the confinement folder).
    palette_used: str | None = None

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
    reader allocates what they announce."""
    misfit = header.misfit()
    if misfit is not None:
        raise ConversionError(f"not a VEK animation: {misfit}")


def load_animation(
    path: str | os.PathLike[str],
    palette: str | os.PathLike[str] | None = None,
    confinement: Confinement | None = None,
) -> Animation:
    """Loads and renders one animation through the native path of
    vekanim_tools.native (the pixels of ``vekanim.VekF``, decoded straight
    into arrays); ``palette`` replaces the palette file that the animation
    names, which is otherwise looked for within ``confinement`` (by default
    the one vekanim_tools._core.confine gives the file). Raises
    ConversionError when no image results, and for files over the limits of
    vekanim_tools.limits. Only what the header and frames announce is read."""
    name = os.fspath(path)
    # An absolute name, so that the palette search climbs from the
    # animation's folder whatever the working folder; as bytes, so that any
    # name the file system holds is used unchanged.
    raw_name = os.fsencode(os.path.abspath(name))
    try:
        f = open_regular(raw_name)
    except OSError as e:
        raise ConversionError(f"cannot open: {e.strerror or e}") from None
    with f, contextlib.ExitStack() as stack:
        header, found, data = read_announced(f)
        check_header(header)
        assert found is not None
        try:
            limits.check(found.announced())
        except (limits.LimitError, limits.DecompressionBombError) as e:
            raise ConversionError(str(e)) from None
        location = header.reference_path.decode("utf-8", "replace")
        pal: RegularFile | None
        try:
            if palette is not None:
                pal = stack.enter_context(open_regular(os.path.abspath(palette)))
            else:
                conf = confinement or confine.confinement(raw_name)
                pal = stack.enter_context(confine.open_palette(raw_name, header.reference, conf))
                if pal is None:
                    raise ConversionError(
                        f"no palette: '{display(header.reference_path, confine.NAME_LIMIT)}' not found from the animation's folder"
                        f" up to {display(conf.root)}"
                    )
        except OSError as e:
            raise ConversionError(f"palette: {e.strerror or e}" if palette is not None else str(e)) from None
        assert pal is not None
        try:
            anim = load_frames(memoryview(data), palette=pal.native_name, enforce_limits=False)
        except MemoryError:
            raise ConversionError("not enough memory for what the file announces") from None
        except VekLoadError as e:
            show([line.replace(os.fsdecode(pal.native_name), display(pal.name)) for line in e.messages])
            raise ConversionError(f"palette file {display(pal.name)} could not be loaded") from None
        except (RuntimeError, UnicodeError) as e:
            raise ConversionError(f"cannot read: {display(str(e))}") from None
        palette_used = os.fsdecode(pal.name)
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
        palette_reference=location,
        reference=header.reference_path,
        palette_file=os.path.abspath(palette) if palette is not None else None,
        frames=frames,
        palette_used=palette_used,
    )


def frame_image(pixels: Pixels) -> Image.Image:
    """A Pillow RGBA image holding exactly the bytes of a decoded frame."""
    height, width = pixels.shape[:2]
    return Image.frombytes("RGBA", (width, height), pixels.tobytes())
