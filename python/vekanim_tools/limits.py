"""Limits against hostile files: what an animation may announce before
anything is allocated for it.

A small file can announce enormous frames (65535 x 32767 pixels in 14 bytes)
or millions of frames and rows. Every reader of this package checks what the
structural scan of a file found against these limits first:

- per frame, Pillow's convention: above ``Image.MAX_IMAGE_PIXELS`` pixels a
  :class:`DecompressionBombWarning`, above twice that a
  :class:`DecompressionBombError`; ``None`` there disables the check. With
  Pillow installed its own setting and classes are used, so that one knob
  governs both; without Pillow, :data:`MAX_IMAGE_PIXELS` here, with Pillow's
  default value;
- for the whole animation, :data:`MAX_ANIMATION_PIXELS` pixels in all frames
  together (by default four times the per-frame limit), refused with a
  DecompressionBombError;
- frame headers (14 bytes each) and rows (at least one byte each) beyond
  what the rest of the file could hold are refused with :class:`LimitError`;
- pictures the converter makes (:data:`MAX_PICTURE_PIXELS`), the chunks of
  a PNG read beyond what its pixels need (:data:`MAX_PICTURE_EXTRA_BYTES`),
  PNG swatches (:data:`MAX_SWATCH_SIDE`), text palettes
  (:data:`MAX_TEXT_BYTES`) and palette references (:data:`MAX_REFERENCE_BYTES`) have sizes of their own.

The settings here are read when a reader starts; a :class:`Limits` value
holds them for one call, and every reader takes one (``limits=``), by
default :func:`current`::

    import vekanim_tools.limits as limits
    limits.MAX_ANIMATION_PIXELS = 50_000_000   # or None: four times the frame limit
    load_arrays("big.vek", limits=dataclasses.replace(limits.current(), animation_pixels=None))
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Iterable
from dataclasses import dataclass

from vekanim_tools._core.layout import ROW_HEADER_SIZE, frame_headers_fit
from vekanim_tools._core.wording import frames_exceed_file
from vekanim_tools.errors import LimitError as LimitError, VekToolsError  # also importable from here

#: Pillow's default for the pixels of one image, used without Pillow.
DEFAULT_MAX_IMAGE_PIXELS = int(1024 * 1024 * 1024 // 4 // 3)
#: Per-frame limit when Pillow is not installed (else Image.MAX_IMAGE_PIXELS).
MAX_IMAGE_PIXELS: int | None = DEFAULT_MAX_IMAGE_PIXELS
#: Pixels of all frames of one animation together; None: four times the
#: per-frame limit (no limit when that is disabled too).
MAX_ANIMATION_PIXELS: int | None = None
ANIMATION_FACTOR = 4
#: Pixels of one picture that the converter writes (a sheet; or a GIF or
#: APNG, counting all its frames).
MAX_PICTURE_PIXELS = 1 << 27
#: Bytes of a PNG picture's chunks beyond what deflate could need for the
#: pixels it announces: text, colour profiles, an encoder's small blocks.
MAX_PICTURE_EXTRA_BYTES = 16 << 20
#: The side of the largest PNG swatch read: 16 x 16 cells of 256 pixels.
MAX_SWATCH_SIDE = 16 * 256
#: The longest text palette read: 256 colour lines are a few kilobytes, the
#: rest is room for names and comments.
MAX_TEXT_BYTES = 1 << 20
#: The longest palette reference taken as one (longer: not an animation).
MAX_REFERENCE_BYTES = 4096


try:
    from PIL import Image as _Image

    DecompressionBombWarning: type[Warning] = _Image.DecompressionBombWarning
    DecompressionBombError: type[Exception] = _Image.DecompressionBombError
except ImportError:  # the same names and meaning without Pillow

    class _BombWarning(RuntimeWarning):
        """A frame larger than MAX_IMAGE_PIXELS."""

    class _BombError(Exception):
        """A frame larger than twice MAX_IMAGE_PIXELS, or an animation
        larger than MAX_ANIMATION_PIXELS."""

    _Image = None  # type: ignore[assignment]
    DecompressionBombWarning = _BombWarning
    DecompressionBombError = _BombError


class PixelLimitError(VekToolsError, DecompressionBombError):  # type: ignore[valid-type,misc]
    """Frames over the pixel limits: a DecompressionBombError (Pillow's own
    class, when Pillow is installed) of the family of vekanim_tools.errors."""


def frame_limit() -> int | None:
    """The per-frame pixel limit in force now."""
    if _Image is not None:
        value: int | None = _Image.MAX_IMAGE_PIXELS
        return value
    return MAX_IMAGE_PIXELS


def animation_limit() -> int | None:
    """The limit of all frames' pixels together in force now."""
    if MAX_ANIMATION_PIXELS is not None:
        return MAX_ANIMATION_PIXELS
    per_frame = frame_limit()
    return None if per_frame is None else ANIMATION_FACTOR * per_frame


@dataclass(frozen=True)
class Limits:
    """The limits one reading works under (None: no limit)."""

    #: Pixels of one frame: a warning above, refused above twice as many.
    frame_pixels: int | None
    #: Pixels of all frames of one animation together.
    animation_pixels: int | None
    picture_pixels: int
    swatch_side: int
    text_bytes: int
    reference_bytes: int
    picture_extra_bytes: int = MAX_PICTURE_EXTRA_BYTES


def current() -> Limits:
    """The limits that the settings of this module give now."""
    return Limits(
        frame_pixels=frame_limit(),
        animation_pixels=animation_limit(),
        picture_pixels=MAX_PICTURE_PIXELS,
        swatch_side=MAX_SWATCH_SIDE,
        text_bytes=MAX_TEXT_BYTES,
        reference_bytes=MAX_REFERENCE_BYTES,
        picture_extra_bytes=MAX_PICTURE_EXTRA_BYTES,
    )


@dataclass(frozen=True)
class Announced:
    """What a file announces, as its structural scan read it."""

    #: Frames the reader makes, the background frame included.
    frame_count: int
    #: Bytes of the file after its header.
    remaining: int
    #: Rows of all frames that the file holds headers of.
    rows: int
    #: Pixels of the largest frame, and of all frames together.
    max_frame_pixels: int
    total_pixels: int
    #: (width, height) of every frame, heights as the reader takes them:
    #: looked at only to name a frame that is over a limit.
    sizes: Callable[[], Iterable[tuple[int, int]]] = lambda: ()

    def first_over(self, pixels: int) -> str:
        """"frame I of WxH = N pixels" for the first frame above `pixels`."""
        for index, (width, height) in enumerate(self.sizes()):
            if width * height > pixels:
                return f"frame {index} of {width}x{height} = {width * height} pixels"
        return f"a frame of {self.max_frame_pixels} pixels"


def check(announced: Announced, name: str | None = None, limits: Limits | None = None) -> None:
    """Raises LimitError or DecompressionBombError for what is over a limit
    (`limits`, by default those in force now), and warns
    DecompressionBombWarning for a frame over the warning limit; the message
    is one line, beginning with `name` when one is given."""
    check_counts(announced, name)
    check_pixels(announced, name, limits)


def check_counts(announced: Announced, name: str | None = None) -> None:
    """Refuses frame headers and rows beyond what the file could hold."""
    if not frame_headers_fit(announced.frame_count, announced.remaining):
        raise LimitError(frames_exceed_file(announced.frame_count, announced.remaining), name)
    if announced.rows * ROW_HEADER_SIZE > announced.remaining:
        raise LimitError(
            f"{announced.rows} rows announced, but the {announced.remaining} bytes after the header"
            f" hold at most {announced.remaining // ROW_HEADER_SIZE}",
            name,
        )


def check_pixels(announced: Announced, name: str | None = None, limits: Limits | None = None) -> None:
    """Refuses frames over the pixel limits, and warns for a frame over the
    warning limit."""
    prefix = f"{name}: " if name else ""
    limits = limits or current()
    per_frame = limits.frame_pixels
    largest = announced.max_frame_pixels
    if per_frame is not None and largest > 2 * per_frame:
        raise PixelLimitError(
            f"{announced.first_over(2 * per_frame)} exceeds the limit of {2 * per_frame}"
            " pixels (PIL.Image.MAX_IMAGE_PIXELS times 2): could be a decompression bomb",
            name,
        )
    check_total(announced.total_pixels, name, limits)
    if per_frame is not None and largest > per_frame:
        warnings.warn(
            f"{prefix}{announced.first_over(per_frame)} exceeds {per_frame} pixels"
            " (PIL.Image.MAX_IMAGE_PIXELS): could be a decompression bomb",
            DecompressionBombWarning,
            stacklevel=3,
        )


def check_total(pixels: int, name: str | None = None, limits: Limits | None = None, what: str = "the frames") -> None:
    """Refuses `pixels` in all frames of one animation together over the
    animation limit (PixelLimitError, a DecompressionBombError): what a file's frames hold, or
    what a reader that draws every frame on one canvas makes of them."""
    total_limit = (limits or current()).animation_pixels
    if total_limit is not None and pixels > total_limit:
        raise PixelLimitError(
            f"{what} hold {pixels} pixels, over the limit of {total_limit} pixels"
            " for one animation (vekanim_tools.limits.MAX_ANIMATION_PIXELS): could be a decompression bomb",
            name,
        )
