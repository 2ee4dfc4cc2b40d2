"""The colours that decoding uses: the palette an animation names, found as
the module finds it, a palette file in any format that ``vekanim-palette``
reads, or colours given."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Union

from vekanim_tools._core import _native
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.fileformat import PALETTE_SLOTS
from vekanim_tools._core.messages import escaped
from vekanim_tools._core.safe_open import RegularFile, open_regular
from vekanim_tools._core.wording import palette_not_loaded, palette_unreadable
from vekanim_tools.native.source import Path, VekLoadError

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

Palette = Union[None, Path, Sequence[tuple[int, int, int, int]], "npt.NDArray[np.uint8]"]


def find_palette(path: Path, reference: bytes) -> bytes | None:
    """The palette file that `reference` names for the animation at `path`,
    searched from its folder upwards as the module searches (the path is
    made absolute first, so that the search always starts in its folder);
    None when there is none."""
    return _native.find_palette(os.fsencode(os.path.abspath(os.fsencode(path))), reference)


def _colors_given(palette: object) -> bytes:
    """RGBA bytes of colours given as (r, g, b, a) rows."""
    import numpy as np

    colors = np.asarray(palette)
    if colors.ndim != 2 or colors.shape[1] != 4 or not 1 <= len(colors) <= PALETTE_SLOTS:
        raise ValueError(f"palette: 1 to {PALETTE_SLOTS} colours of (r, g, b, a) are needed, got shape {colors.shape}")
    if colors.dtype != np.uint8:
        if not np.issubdtype(colors.dtype, np.integer) or colors.min() < 0 or colors.max() > 255:
            raise ValueError("palette: colour components must be integers from 0 to 255")
        colors = colors.astype(np.uint8)
    return bytes(colors.tobytes())


def other_format_colors(path: Path | RegularFile) -> tuple[tuple[int, int, int, int], ...] | None:
    """The colours of a palette file (a name, or a file open already) in
    another format than the module's (GIMP, JASC-PAL, Adobe, PNG swatch),
    read as vekanim-palette reads it; None for a VEK palette or a file
    whose format is unknown, which the module's loader takes. Raises
    PaletteError for a file of another format that does not read."""
    from vekanim_tools.palettes import PaletteError, detect_format, read_palette
    from vekanim_tools.palettes.files import SNIFF_BYTES

    with contextlib.ExitStack() as stack:
        try:
            f = path if isinstance(path, RegularFile) else stack.enter_context(open_regular(path))
            fmt = detect_format(os.fsdecode(f.name), f.read_at(0, SNIFF_BYTES))
        except (OSError, PaletteError):
            return None  # the module's loader says what is wrong with it
        if fmt == "vek":
            return None
        # Read through the file open here, not by its name again.
        return read_palette(os.fsdecode(f.native_name), format=fmt).colors


def palette_args(palette: Palette, name: str = "") -> tuple[bytes | None, bytes | None]:
    """(VEK palette file, RGBA colour bytes) for the decoder: at most one of
    them; neither for the palette the animation names. Raises VekLoadError,
    naming `name`, for a palette file of another format that does not read."""
    if palette is None:
        return None, None
    if not isinstance(palette, (str, bytes, os.PathLike)):
        return None, _colors_given(palette)
    # The readers of other formats are imported only for a palette file.
    from vekanim_tools.palettes import PaletteError

    try:
        colors = other_format_colors(palette)
    except PaletteError as e:
        raise VekLoadError(f"{name}: {palette_not_loaded(palette)}: {e.reason}") from None
    return (os.fsencode(palette), None) if colors is None else (None, b"".join(map(bytes, colors)))


def palette_table(palette: Palette, name: str = "") -> bytes:
    """The colours that decoding uses, as RGBA bytes: `palette` given as
    colours, or a palette file loaded as the module loads it (its messages
    in the error). Raises VekLoadError, naming `name`, when the file does
    not load."""
    path, colors = palette_args(palette, name)
    if colors is not None:
        return colors
    if path is None:
        raise ValueError("palette: a palette file or colours are needed")
    try:
        f = open_regular(path)
    except OSError as e:
        raise VekLoadError(f"{name}: {palette_unreadable(display(path), e.strerror or str(e))}") from None
    with f:
        loaded = _native.load_palette(f.native_name)
    if loaded.colors is None:
        raise VekLoadError(f"{name}: {palette_not_loaded(path)}", escaped(loaded.messages))
    return loaded.colors
