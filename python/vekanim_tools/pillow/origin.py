"""Where a frame shown by the plug-in comes from: the animation and the
frame record it was read from. A frame's ``info`` carries its origin, and
copies of the frame keep it, so that saving frames that nobody changed back
to VEK keeps what the file holds (palette indices, offsets, shadow flags,
the numbers the format carries, the palette reference) instead of building
the frames anew from their colours."""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any

from vekanim_tools.native import FrameHeader, decode_frame
from vekanim_tools.native.frames import UNCOVERED, decode_indices

if TYPE_CHECKING:
    from PIL import Image

    from vekanim_tools.build import IndexedFrame

#: The key of a frame's ``info`` that says where its pixels come from: kept
#: by ``copy()``, read when saving.
ORIGIN = "vek_origin"


@dataclass(frozen=True, eq=False)
class Source:
    """The animation a frame was read from: its header's numbers and the
    colours its frames are drawn in (RGBA bytes, as palette_table gives)."""

    speed: int
    #: The stored palette reference, exactly as many bytes as the file holds.
    reference: bytes
    background: bool
    colors: bytes
    frames: int

    def palette(self) -> tuple[tuple[int, int, int, int], ...]:
        c = self.colors
        return tuple((c[i], c[i + 1], c[i + 2], c[i + 3]) for i in range(0, len(c), 4))


@dataclass(eq=False)
class FrameOrigin:
    """One frame of a Source: its header as the scan found it, the length of
    its record, where it lies on the animation's canvas, and the record's
    bytes once the frame has been loaded (None before)."""

    source: Source
    header: FrameHeader
    length: int
    canvas: tuple[int, int]
    #: (x, y, width, height) on the canvas.
    box: tuple[int, int, int, int]
    background: bool
    record: bytes | None = None

    def local_header(self) -> FrameHeader:
        """The header with the record at offset 0 of ``record``."""
        return replace(self.header, offset=0)

    @property
    def has_pixels(self) -> bool:
        return bool(self.header.width and self.header.height)

    def indices(self) -> Any:
        """The frame's palette indices, UNCOVERED where no run covers a pixel."""
        import numpy as np

        h = self.header
        if self.record is not None and self.has_pixels:
            return decode_indices(self.record, self.local_header())
        return np.full((h.height, h.width), UNCOVERED, np.int16)

    def indexed(self) -> IndexedFrame:
        """The frame as palette indices, with every number its record
        carries: what the builder reads from the same file."""
        from vekanim_tools.build.indexed import indexed_frame

        return indexed_frame(self.header, self.indices())

    def pixels_in(self, mode: str, clear: int) -> Any:
        """The frame's indices as a "P" image holds them (`clear` where no
        run covers a pixel) or a "PA" image ((index 0, alpha 0) there,
        alpha 255 elsewhere), as a uint8 array."""
        import numpy as np

        indices = self.indices()
        covered = indices >= 0
        if mode == "P":
            return np.where(covered, indices, clear).astype(np.uint8)
        return np.stack([np.where(covered, indices, 0), np.where(covered, 255, 0)], axis=-1).astype(np.uint8)

    def _indices_shown_by(self, image: Image.Image) -> bool:
        """Whether the "P" or "PA" `image` holds this frame's indices in its
        box, the animation's colours as its palette, and nothing else."""
        import numpy as np

        clear = image.info.get("transparency", 0) if image.mode == "P" else 0
        if not isinstance(clear, int) or bytes(image.getpalette("RGBA") or b"") != self.source.colors:
            return False
        canvas = np.zeros((self.canvas[1], self.canvas[0], *(() if image.mode == "P" else (2,))), np.uint8)
        canvas[...] = clear if image.mode == "P" else 0
        x, y, w, h = self.box
        canvas[y : y + h, x : x + w] = self.pixels_in(image.mode, clear)
        return bool(np.array_equal(np.asarray(image), canvas))

    def shown_by(self, image: Image.Image) -> bool:
        """Whether `image` is this frame as the plug-in shows it: the same
        canvas and every pixel unchanged."""
        import numpy as np

        if image.size != self.canvas or image.mode not in ("RGBA", "P", "PA"):
            return False
        if self.has_pixels and self.record is None:
            return False
        if image.mode != "RGBA":
            return self._indices_shown_by(image)
        pixels: Any = np.asarray(image)
        x, y, w, h = self.box
        if self.has_pixels:
            drawn = decode_frame(self.record or b"", self.local_header(), self.source.colors)
            if not np.array_equal(pixels[y : y + h, x : x + w], drawn):
                return False
            pixels = pixels.copy()
            pixels[y : y + h, x : x + w] = 0
        return not pixels.any()


def origin_of(image: Image.Image) -> FrameOrigin | None:
    """The origin of `image` when it is a frame that the plug-in showed and
    nobody changed since, else None."""
    origin = image.info.get(ORIGIN)
    if isinstance(origin, FrameOrigin) and origin.shown_by(image):
        return origin
    return None
