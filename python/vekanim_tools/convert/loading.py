"""Loads one VEK animation for conversion: the numbers of every frame,
read from its header, and the module's RGBA rendering of it (decoded by the
native path) each time a picture needs it.

    from vekanim_tools.convert.loading import load_animation
    anim = load_animation("walk.vek")
    anim.frames[0].image.show()

The file's bytes are kept (they are run-length coded, small next to the
frames' RGBA); no frame's pixels are, so that a conversion holds the frames
it works on, not the animation. What is kept per frame is small and
without references of its own: its numbers, and two readers that name the
animation's shared bytes and the frame's index (some 300 bytes in all,
whatever the frame's size), so that an animation of many small frames
costs about its file. With ``indices=True`` every frame also
carries its palette indices and the animation its palette's colours, for
pictures made from the indices.
"""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np
from PIL import Image

from vekanim_tools._core import confine
from vekanim_tools._core.confine import Confinement
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.safe_open import RegularFile
from vekanim_tools._core.wording import no_palette, not_vek, palette_not_loaded, palette_unreadable
from vekanim_tools._core.fileformat import Header
from vekanim_tools._core.geometry import frame_file_name
from vekanim_tools._core.messages import escaped, show
from vekanim_tools.errors import ConversionError as ConversionError, MissingFile, as_kind  # also importable from here
from vekanim_tools.native import FrameHeaders, decode_frame
from vekanim_tools.native.frames import UNCOVERED, decode_indices
from vekanim_tools.native.opened import OpenedAnimation
from vekanim_tools.palettes import PaletteError

if TYPE_CHECKING:
    from vekanim_tools.native import Pixels



@dataclass(frozen=True, slots=True)
class Frame:
    """One frame: its numbers, from its header, and its RGBA pixels as the
    module renders them (see `pixels`); `indices` (when loaded) its palette
    indices (see there)."""

    index: int
    width: int
    height: int
    offset_x: int
    offset_y: int
    shadow: bool
    background: bool
    #: Decodes the frame's RGBA pixels (see `pixels`).
    read_pixels: Callable[[], Pixels] = field(repr=False, compare=False)
    #: Decodes the frame's palette indices (see `indices`); None when they
    #: were not asked for.
    read_indices: Callable[[], np.ndarray | None] | None = field(default=None, repr=False, compare=False)

    @property
    def pixels(self) -> Pixels:
        """The pixels, a (height, width, 4) uint8 RGBA array. Decoded from
        the file's bytes each time they are asked for, not kept: whoever asks
        holds them as long as it needs them, and no longer."""
        return self.read_pixels()

    @property
    def indices(self) -> np.ndarray | None:
        """The palette indices, a (height, width) int16 array, UNCOVERED
        where no run covers a pixel (None for shadow frames, which draw no
        index, and when not loaded). Decoded from the file's bytes each time
        they are asked for, not kept, so that they cost no memory between
        uses."""
        return None if self.read_indices is None else self.read_indices()

    @property
    def image(self) -> Image.Image:
        """The pixels as a Pillow RGBA image (sharing their memory)."""
        return frame_image(self.pixels)

    @property
    def empty(self) -> bool:
        return self.width == 0 or self.height == 0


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
    #: The palette's colours, a (256, 4) uint8 array (with ``indices=True``).
    colors: np.ndarray | None = None
    #: The animation opened for the whole run, when it was loaded from one
    #: (its palette file included): what the formats read further from.
    opened: OpenedAnimation | None = field(default=None, repr=False, compare=False)

    @property
    def background(self) -> Frame | None:
        return self.frames[-1] if self.has_background and self.frames else None

    @property
    def foreground(self) -> list[Frame]:
        """The frames that play, the background frame left out."""
        return [f for f in self.frames if not f.background]

    def frame_name(self, index: int) -> str:
        """The PNG file name of frame `index`."""
        return frame_file_name(index, len(self.frames))


def check_header(header: Header) -> None:
    """Refuses files whose header counts cannot fit in the file, before the
    reader allocates what they announce."""
    misfit = header.misfit()
    if misfit is not None:
        raise ConversionError(not_vek(misfit))


def load_animation(
    path: str | os.PathLike[str] | OpenedAnimation,
    palette: str | os.PathLike[str] | None = None,
    confinement: Confinement | None = None,
    *,
    indices: bool = False,
) -> Animation:
    """Loads one animation: its bytes, its frames' numbers and its palette's
    colours, each frame rendered through the native path of
    vekanim_tools.native (the pixels of ``vekanim.VekF``, decoded straight
    into an array) when its pixels are asked for; ``palette`` replaces the
    palette file that the animation names, which is otherwise looked for
    within ``confinement`` (by default
    the one vekanim_tools._core.confine gives the file). `path` may be an
    animation opened already (vekanim_tools.native.opened), which is then
    used as it is (and kept with the result), its palette included. Raises
    ConversionError when no image results, and for files over the limits of
    vekanim_tools.limits. Only what the header and frames announce is read."""
    if isinstance(path, OpenedAnimation):
        return _load(path, indices)
    name = os.fspath(path)
    try:
        opened = OpenedAnimation(name, palette, confinement)
    except MissingFile:
        raise as_kind(MissingFile(name), ConversionError) from None
    except OSError as e:
        raise ConversionError(f"cannot open: {e.strerror or e}") from None
    with opened:
        return dataclasses.replace(_load(opened, indices), opened=None)


def _load(opened: OpenedAnimation, indices: bool) -> Animation:
    name = os.fsdecode(opened.source)
    found = opened.structure
    header = found.header
    check_header(header)
    if opened.verdict is not None:
        raise as_kind(opened.verdict, ConversionError) from None
    data = opened.data
    pal = _palette_of(opened)
    try:
        table = opened.palette_colors()
    except PaletteError as e:
        raise ConversionError(f"{palette_not_loaded(pal.name)}: {e.reason}") from None
    except (RuntimeError, UnicodeError) as e:
        raise ConversionError(f"cannot read: {display(str(e))}") from None
    if table is None:
        # The reader's own words, where it shows them, naming the file as found.
        said = opened.loaded_palette.messages
        show([line.replace(os.fsdecode(pal.native_name), display(pal.name)) for line in escaped(said)])
        raise ConversionError(palette_not_loaded(pal.name))
    count = header.frames_announced
    if not count:
        raise ConversionError("no frames")
    colors = np.frombuffer(table, np.uint8).reshape(-1, 4) if indices else None
    source = FrameSource(data, found.frames, table)
    frames = [_frame(source, header, i, count, indices) for i in range(count)]
    return Animation(
        source=name,
        speed=header.speed,
        has_background=header.has_background,
        palette_reference=header.reference_path.decode("utf-8", "replace"),
        reference=header.reference_path,
        palette_file=opened.palette_given,
        frames=frames,
        palette_used=os.fsdecode(pal.name),
        colors=colors,
        opened=opened,
    )


def _palette_of(opened: OpenedAnimation) -> RegularFile:
    """The palette file of `opened`: the one given, or else the one the
    animation names found inside its confinement folder."""
    try:
        found = opened.palette()
    except confine.ReferenceRefused as e:
        raise as_kind(e, ConversionError) from None
    except OSError as e:
        given = opened.palette_given or ""
        raise ConversionError(palette_unreadable(display(given), e.strerror or str(e))) from None
    if found is None:
        conf = opened.confinement
        reference = opened.structure.header.palette_reference
        raise ConversionError(no_palette(reference, None if conf.allow_outside else conf.root))
    return found


@dataclass(frozen=True, slots=True, eq=False)
class FrameSource:
    """What every frame of one animation is decoded from: the file's bytes,
    the frame headers the scan of them found and the palette colours
    (palette_table())."""

    data: bytes
    headers: FrameHeaders
    colors: bytes


def _frame(source: FrameSource, header: Header, i: int, count: int, indices: bool) -> Frame:
    """Frame `i` of `count`; one that the file announces but does not hold
    is empty."""
    h = source.headers[i] if i < len(source.headers) else None
    return Frame(
        index=i,
        width=h.width if h else 0,
        height=h.height if h else 0,
        offset_x=h.x_offset if h else 0,
        offset_y=h.y_offset if h else 0,
        shadow=h.shadow if h else False,
        background=header.has_background and i == count - 1,
        read_pixels=PixelReader(source, i),
        read_indices=IndexReader(source, i) if indices and not (h and h.shadow) else None,
    )


@dataclass(frozen=True, slots=True, eq=False)
class PixelReader:
    """Decodes the RGBA pixels of frame `index` of `source`, exactly those
    that decoding the whole file gives it; an empty array for a record
    that the file does not hold. Raises ConversionError, naming the frame,
    when memory runs out."""

    source: FrameSource
    index: int

    def __call__(self) -> Pixels:
        headers = self.source.headers
        if self.index >= len(headers):
            return np.zeros((0, 0, 4), np.uint8)
        try:
            return decode_frame(self.source.data, headers[self.index], self.source.colors)
        except MemoryError:
            raise ConversionError(f"frame {self.index}: not enough memory to decode it") from None


@dataclass(frozen=True, slots=True, eq=False)
class IndexReader:
    """Decodes the palette indices of frame `index` of `source`, UNCOVERED
    where no run covers a pixel; None for a record that the file does not
    hold."""

    source: FrameSource
    index: int

    def __call__(self) -> np.ndarray | None:
        headers = self.source.headers
        return decode_indices(self.source.data, headers[self.index]) if self.index < len(headers) else None


def frame_image(pixels: Pixels) -> Image.Image:
    """A Pillow RGBA image holding exactly the bytes of a decoded frame."""
    height, width = pixels.shape[:2]
    return Image.frombuffer("RGBA", (width, height), np.ascontiguousarray(pixels), "raw", "RGBA", 0, 1)
