"""Frames decoded into numpy arrays, with exactly the pixels that
``VekF.get_frame_buffer`` renders (see the package's text)."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING

from vekanim_tools._core import _native
from vekanim_tools._core.fileformat import PALETTE_SLOTS, Header, reference_limit
from vekanim_tools._core.confine import ReferenceRefused, confinement, open_palette
from vekanim_tools._core.jsonbytes import display
from vekanim_tools.limits import Limits
from vekanim_tools._core.messages import escaped, show
from vekanim_tools._core.safe_open import RegularFile, open_regular
from vekanim_tools._core.wording import no_palette, not_vek, palette_not_loaded, palette_unreadable
from vekanim_tools.native.palette import Palette, palette_args
from vekanim_tools.native.scan import FrameHeader, Scan, check_limits, scan_of
from vekanim_tools.native.opened import OpenedAnimation, drawing_colors
from vekanim_tools.native.source import Path, Source, VekLoadError, read_source

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    Pixels = npt.NDArray[np.uint8]


@dataclass(frozen=True)
class DecodedFrame:
    index: int
    pixels: Pixels  # (height, width, 4) uint8, RGBA
    offset_x: int
    offset_y: int
    shadow: bool
    background: bool

    @property
    def width(self) -> int:
        return int(self.pixels.shape[1])

    @property
    def height(self) -> int:
        return int(self.pixels.shape[0])


@dataclass(frozen=True)
class DecodedAnimation:
    source: str  # the file's name, or a description of the contents given
    header: Header
    palette_file: str | None  # the palette file given, if any
    frames: list[DecodedFrame]

    @property
    def speed(self) -> int:
        return self.header.speed

    @property
    def has_background(self) -> bool:
        return self.header.has_background

    @property
    def palette_reference(self) -> bytes:
        return self.header.palette_reference


#: The index that decode_indices gives a pixel that no run covers.
UNCOVERED = -1

# The two decoders below are safe to call from several threads at once.
# palette_table() always gives 256 colours, so they find no index outside
# the palette and have nothing to say.


def decode_frame(data: bytes | bytearray | memoryview, frame: FrameHeader, colors: bytes) -> Pixels:
    """One frame of the file bytes `data` as a (height, width, 4) uint8 RGBA
    array, `frame` as scan() of the same bytes found it, in the colours of
    palette_table(): the pixels that decoding the whole file gives it."""
    return _native.decode_frame(data, frame.offset, frame.width, frame.height, frame.shadow, colors)


def decode_indices(data: bytes | bytearray | memoryview, frame: FrameHeader) -> npt.NDArray[np.int16]:
    """The palette indices of one frame of the file bytes `data` as a
    (height, width) int16 array, UNCOVERED where no run covers a pixel, `frame` as
    scan() of the same bytes found it: the runs that decode_frame paints,
    read by the same row reader."""
    import numpy as np

    found = _native.decode_frame_indices(data, frame.offset, frame.width, frame.height, frame.shadow, PALETTE_SLOTS)
    return np.where(found.covered, found.indices.astype(np.int16), np.int16(UNCOVERED))


def _check_threads(threads: int) -> None:
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads: an int is needed, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads: at least 1, not {threads}")


def _decode(
    source: Source | OpenedAnimation,
    palette: Palette,
    enforce_limits: bool,
    limits: Limits | None,
    root: Path | None,
    allow_outside: bool,
    threads: int,
) -> tuple[str, Scan, list[Pixels]]:
    _check_threads(threads)
    if isinstance(source, OpenedAnimation):
        if palette is not None:
            raise ValueError(f"{source.shown}: an animation opened already holds its palette: give it when opening")
        return _decode_opened(source, enforce_limits, limits, threads)
    with read_source(source) as (data, name, shown), contextlib.ExitStack() as stack:
        if name is None and palette is None:
            raise ValueError(f"{shown}: a palette is needed for contents given without a file name")
        palette_file, colors = palette_args(palette, shown)
        opened: list[RegularFile] = []
        scans: list[Scan] = []
        # The longest palette reference read (a longer one names no file).
        max_reference = reference_limit(None if limits is None else limits.reference_bytes)

        def accept(scanned: _native.ScanResult) -> bytes | None:
            """Between the decoder's scan and its frames: refuses the file,
            as the converter does, when it is no animation at all or over the
            limits; opens the palette file (kept open until decoding ends)."""
            found = scan_of(scanned, max_reference)
            scans.append(found)
            misfit = found.header.misfit(max_reference)
            if misfit is not None:
                raise VekLoadError(f"{shown}: {not_vek(misfit)}")
            if enforce_limits:
                check_limits(found, shown, limits)
            if palette_file is not None:
                try:
                    opened.append(stack.enter_context(open_regular(palette_file)))
                except OSError as e:
                    raise VekLoadError(f"{shown}: {palette_unreadable(display(palette_file), e.strerror or str(e))}") from None
            elif colors is None:
                opened.append(stack.enter_context(_named_palette(source, shown, found.header, root, allow_outside)))
            return opened[0].native_name if opened else None

        decoded = _native.decode(data, name, colors, accept, max_reference, threads)
        if decoded.images is None:
            pal = opened[0]  # colours given always load
            # The reader names the palette by the descriptor it read it through.
            said = [line.replace(os.fsdecode(pal.native_name), display(pal.name)) for line in decoded.messages]
            raise VekLoadError(f"{shown}: {palette_not_loaded(pal.name)}", escaped(said))
    show(decoded.messages)  # what the rasteriser found
    return shown, scans[0], decoded.images


def _decode_opened(
    opened: OpenedAnimation, enforce_limits: bool, limits: Limits | None, threads: int
) -> tuple[str, Scan, list[Pixels]]:
    """_decode() of an animation opened already: its bytes and its palette's
    colours as read then, nothing looked up again."""
    shown = opened.shown
    max_reference = reference_limit(None if limits is None else limits.reference_bytes)
    found = opened.scan(max_reference=max_reference)
    misfit = found.header.misfit(max_reference)
    if misfit is not None:
        raise VekLoadError(f"{shown}: {not_vek(misfit)}")
    if enforce_limits:
        check_limits(found, shown, limits)
    colors = drawing_colors(opened)
    decoded = _native.decode(opened.data, None, colors, lambda _: None, max_reference, threads)
    show(decoded.messages)  # what the rasteriser found
    assert decoded.images is not None  # colours given always load
    return shown, found, decoded.images


@contextlib.contextmanager
def _named_palette(
    source: Source, shown: str, header: Header, root: Path | None, allow_outside: bool
) -> Iterator[RegularFile]:
    """The palette that the animation at `source` names, open: looked for
    inside its confinement folder (see vekanim_tools._core.confine), or as
    the module looks for it with `allow_outside`."""
    assert isinstance(source, (str, bytes, os.PathLike))
    path = os.fsencode(source)
    conf = confinement(path, root=root, allow_outside=allow_outside)
    try:
        with open_palette(path, header.reference, conf) as pal:
            if pal is None:
                up_to = None if allow_outside else conf.root
                raise VekLoadError(f"{shown}: {no_palette(header.palette_reference, up_to)}")
            yield pal
    except ReferenceRefused as e:
        raise VekLoadError(f"{shown}: {e}") from None


def load_arrays(
    source: Source | OpenedAnimation,
    *,
    palette: Palette = None,
    enforce_limits: bool = True,
    limits: Limits | None = None,
    root: Path | None = None,
    allow_outside: bool = False,
    threads: int = 1,
) -> list[Pixels]:
    """One (height, width, 4) uint8 RGBA array per frame, in the order of
    ``VekF.get_frame_buffer``, with exactly its pixels (see the package).
    Files over `limits` (by default those of vekanim_tools.limits in force
    now) are refused first unless `enforce_limits` is false (then only
    memory bounds what is read); a file whose header cannot fit in it raises
    VekLoadError ("not a VEK animation: ..."). The palette the file names
    is looked for inside the confinement folder (`root`, see
    vekanim_tools._core.confine) unless `allow_outside`. The frames are
    painted on `threads` threads (this one and threads started for the
    call, the interpreter lock released), with the same arrays and messages
    for any number. `source` may be an animation opened already
    (vekanim_tools.native.opened): its bytes and palette as read then are
    used, and `palette`, `root` and `allow_outside` are those it was opened
    with."""
    return _decode(source, palette, enforce_limits, limits, root, allow_outside, threads)[2]


def load_frames(
    source: Source | OpenedAnimation,
    *,
    palette: Palette = None,
    enforce_limits: bool = True,
    limits: Limits | None = None,
    root: Path | None = None,
    allow_outside: bool = False,
    threads: int = 1,
) -> DecodedAnimation:
    """The frames as arrays with what each frame carries besides its pixels,
    and the header (see the package and load_arrays)."""
    shown, found, arrays = _decode(source, palette, enforce_limits, limits, root, allow_outside, threads)
    header, headers = found.header, found.frames
    frames = []
    for i, pixels in enumerate(arrays):
        h = headers[i] if i < len(headers) else None
        frames.append(
            DecodedFrame(
                index=i,
                pixels=pixels,
                offset_x=h.x_offset if h else 0,
                offset_y=h.y_offset if h else 0,
                shadow=h.shadow if h else False,
                background=header.has_background and i == len(arrays) - 1,
            )
        )
    palette_file = os.fsdecode(palette) if isinstance(palette, (str, bytes, os.PathLike)) else None
    if isinstance(source, OpenedAnimation):
        palette_file = source.palette_given
    return DecodedAnimation(source=shown, header=header, palette_file=palette_file, frames=frames)
