"""What the builder takes and refuses: pictures (RGBA, with offsets) and
frames of palette indices, the limits of the format's numbers, and
BuildError, whose text is one line naming the picture or frame."""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Union

import numpy as np

from vekanim_tools.errors import BuildError as BuildError  # also importable from here

if TYPE_CHECKING:
    import numpy.typing as npt

    from PIL import Image

    Array = npt.NDArray[Any]

StrPath = Union[str, "os.PathLike[str]"]
#: An RGBA picture: a Pillow image (any mode, converted to RGBA), an
#: (height, width, 4) uint8 array, or a picture kept as its file's bytes.
Image_ = Union["Image.Image", "Array", "Stored"]

#: Offsets and sizes are stored in 16 bits.
MIN_OFFSET, MAX_OFFSET = -0x8000, 0x7FFF
MAX_WIDTH = 0xFFFF
MAX_U32 = 0xFFFFFFFF
MAX_U8 = 0xFF
#: What a covered pixel of a shadow frame draws.
SHADOW_RGBA = (0, 0, 0, 255)
#: What the module draws for an index beyond a palette file's colours (it
#: pads every palette to 256 entries so).
PADDING = (0, 0, 0, 255)
#: Large pictures are worked on in strips of rows of about this many pixels,
#: so that what a step needs besides the picture itself stays small.
STRIP_PIXELS = 1 << 20


@dataclass(frozen=True)
class Picture:
    """One frame given as an RGBA picture, with the position of its top-left
    pixel relative to the animation's origin. ``name`` (a file name, say)
    is used in messages."""

    image: Image_
    offset_x: int = 0
    offset_y: int = 0
    shadow: bool = False
    name: str = ""


@dataclass(frozen=True)
class IndexedFrame:
    """One frame as palette indices: an (height, width) integer array, -1
    where no run covers the pixel. In a shadow frame only coverage counts.
    ``frame_size`` None stores the record's own length in bytes."""

    indices: Array
    offset_x: int = 0
    offset_y: int = 0
    shadow: bool = False
    unk1: int = 0
    unk2: int = 1
    frame_size: int | None = None
    name: str = ""

    @property
    def width(self) -> int:
        return int(self.indices.shape[1])

    @property
    def height(self) -> int:
        return int(self.indices.shape[0])




def rgba_of(image: Image_, where: str) -> Array:
    if isinstance(image, Stored):
        arr = image.pixels()
    else:
        arr = image if isinstance(image, np.ndarray) else pillow_rgba(image)
    if arr.ndim != 3 or arr.shape[2] != 4 or arr.dtype != np.uint8:
        raise BuildError(f"{where}: not an RGBA picture (an array of shape (height, width, 4) and type uint8)")
    return np.ascontiguousarray(arr)


def row_strips(height: int, width: int) -> Iterator[slice]:
    """The rows of a picture in strips of about STRIP_PIXELS pixels."""
    step = max(1, STRIP_PIXELS // max(1, width))
    for top in range(0, height, step):
        yield slice(top, min(height, top + step))


def pillow_rgba(image: Image.Image, box: tuple[int, int, int, int] | None = None) -> Array:
    """A Pillow picture of any mode (or its part in `box`: left, top, right,
    bottom) as an (height, width, 4) uint8 array, converted a strip of rows
    at a time: besides the decoded picture only the array is held, never a
    second whole copy."""
    left, top, right, bottom = (0, 0, *image.size) if box is None else box
    width, height = right - left, bottom - top
    out = np.empty((height, width, 4), np.uint8)
    for rows in row_strips(height, width):
        part = image.crop((left, top + rows.start, right, top + rows.stop))
        if part.mode != "RGBA":
            part = part.convert("RGBA")
        out[rows] = np.frombuffer(part.tobytes(), np.uint8).reshape(rows.stop - rows.start, width, 4)
    return out


@dataclass(frozen=True)
class Stored:
    """A picture kept as the bytes of its file, far fewer than its pixels,
    and decoded each time its pixels are needed (the part in `box`: left,
    top, right, bottom), so that many pictures are not all held decoded.
    The bytes were decoded once already: they decode again the same."""

    data: bytes
    box: tuple[int, int, int, int] | None = None

    def pixels(self) -> Array:
        import io

        from PIL import Image

        with Image.open(io.BytesIO(self.data)) as im:
            return pillow_rgba(im, self.box)


class OnDemand(Sequence["Array"]):
    """A sequence whose items are made when read and not kept, so that a
    pass over many large pictures holds one at a time."""

    def __init__(self, make: Callable[[int], Array], length: int) -> None:
        self._make, self._length = make, length

    def __len__(self) -> int:
        return self._length

    def __getitem__(self, i: int) -> Array:  # type: ignore[override]
        if not -self._length <= i < self._length:
            raise IndexError(i)
        return self._make(i % self._length)



def frame_name(pic: Picture | IndexedFrame, i: int) -> str:
    return f"{pic.name}: frame {i}" if pic.name else f"frame {i}"



def check_place(offset_x: int, offset_y: int, width: int, where: str) -> None:
    for name, v in (("offset_x", offset_x), ("offset_y", offset_y)):
        if not MIN_OFFSET <= v <= MAX_OFFSET:
            raise BuildError(f"{where}: {name} {v} does not fit in 16 bits ({MIN_OFFSET} to {MAX_OFFSET})")
    if width > MAX_WIDTH:
        raise BuildError(f"{where}: {width} pixels wide; a frame is at most {MAX_WIDTH} wide")
