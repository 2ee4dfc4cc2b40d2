"""Reading and writing palette files in any of the formats (by content or
by name), whole or not at all."""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import replace
from pathlib import Path

from vekanim_tools import limits
from vekanim_tools._core.atomic import write_beside
from vekanim_tools._core.fileformat import palette_bytes
from vekanim_tools._core.safe_open import RegularFile, open_regular
from vekanim_tools.errors import MissingFile, as_kind
from vekanim_tools.palettes.act import act_bytes, parse_act
from vekanim_tools.palettes.palette import (
    FORMATS,
    KEEPS_ALPHA,
    Palette,
    PaletteError,
    StrPath,
    alpha_loss,
    colours,
    format_for_writing,
)
from vekanim_tools._core.picture_kind import PNG_SIGNATURE
from vekanim_tools.palettes.swatch import read_swatch, swatch_bytes
from vekanim_tools.palettes.text import GIMP_HEADER, JASC_HEADER, gpl_text, jasc_text, parse_gpl, parse_jasc
from vekanim_tools.palettes.vek import check_vek, read_vek

RIFF_SIGNATURE = b"RIFF"
#: Enough of a file's start to recognise every format.
SNIFF_BYTES = 16


def detect_format(path: StrPath, head: bytes) -> str:
    """The format of a file to read, from the first bytes it holds (PNG, GIMP
    and JASC-PAL files name themselves) or else from its suffix."""
    if head.startswith(PNG_SIGNATURE):
        return "png"
    text = head.removeprefix(b"\xef\xbb\xbf")
    if text.startswith(GIMP_HEADER.encode()):
        return "gpl"
    if text.startswith(JASC_HEADER.encode()):
        return "jasc"
    if head.startswith(RIFF_SIGNATURE):
        raise PaletteError("a RIFF palette, which is not supported", path)
    found = format_for_writing(path)
    if found is None:
        raise PaletteError(f"cannot tell the palette format from the name; choose one of {', '.join(FORMATS)}", path)
    return found


# ---------------------------------------------------------------- reading


def read_palette(
    path: StrPath | RegularFile, *, format: str | None = None, alpha_from: StrPath | None = None
) -> Palette:
    """Reads a palette in any of FORMATS (``format``, or detected: see
    detect_format). ``alpha_from`` names a palette that keeps alpha (VEK or
    PNG swatch) whose alpha values replace those read, entry by entry.
    Raises PaletteError, naming the file, when a file cannot be read. `path`
    may be a file already open (it stays open)."""
    if format is not None and format not in FORMATS:
        raise PaletteError(f"unknown palette format {format!r}; choose one of {', '.join(FORMATS)}")
    text_bytes = limits.current().text_bytes
    if isinstance(path, RegularFile):
        opened, path = RegularFile(os.dup(path.fd), path.name), os.fsdecode(path.name)
    else:
        try:
            opened = open_regular(path)
        except MissingFile as e:
            raise as_kind(e, PaletteError) from None
        except OSError as e:
            raise PaletteError(f"cannot open: {e.strerror or e}", path) from None
    with opened:
        data = opened.read_at(0, text_bytes + 1 if format != "vek" else SNIFF_BYTES)
        fmt = format or detect_format(path, data[:SNIFF_BYTES])
        name = Path(path).stem
        # The file already open, by the name that reaches it (no second
        # look-up of the name); messages name the file as given.
        source = os.fsdecode(opened.native_name)
        palette: Palette | None
        try:
            if fmt == "vek":
                palette = read_vek(source, name)
            elif fmt == "png":
                palette = read_swatch(source, name)
            else:
                palette = None
        except PaletteError as e:
            raise PaletteError(e.reason, path) from None
    if palette is not None:
        pass  # read above, through the open file
    elif fmt == "act":
        palette = parse_act(data, name, path)
    else:
        if len(data) > text_bytes:
            raise PaletteError(f"more than {text_bytes} bytes: too large for a text palette", path)
        text = data.decode("utf-8", "replace").removeprefix("\ufeff")
        palette = parse_gpl(text, name, path) if fmt == "gpl" else parse_jasc(text, name, path)
    if alpha_from is not None:
        palette = _restore_alpha(palette, alpha_from)
    return palette



def _restore_alpha(palette: Palette, source: StrPath) -> Palette:
    """`palette` with the alpha values of the palette in `source`, entry by
    entry; entries beyond that palette's keep theirs."""
    donor = read_palette(source)
    if donor.alpha_note is not None:
        raise PaletteError("holds no alpha to restore: give a VEK palette or a PNG swatch", source)
    n = min(len(palette.colors), len(donor.colors))
    colors = tuple(c[:3] + (donor.colors[i][3],) for i, c in enumerate(palette.colors[:n])) + palette.colors[n:]
    note = None
    if palette.alpha_note is not None and n < len(palette.colors):
        note = (
            f"alpha restored for the first {colours(n)} only ({os.fspath(source)} holds {n}); "
            f"the other {len(palette.colors) - n} taken as opaque (255)"
        )
    return replace(palette, colors=colors, alpha_note=note)



def write_palette(palette: Palette, path: StrPath, *, format: str | None = None) -> str | None:
    """Writes `palette` in `format` (else by the suffix: .pal VEK, .gpl,
    .act, .png; JASC-PAL only when asked for). The file is written completely
    or not at all: an existing file is replaced only by a whole new one.
    Returns a note when the format loses alpha values the palette holds, else
    None. Raises PaletteError, naming the file."""
    fmt = format or format_for_writing(path)
    if fmt is None:
        raise PaletteError(
            f"cannot tell the palette format from the name; choose one of {', '.join(FORMATS)} "
            "(.pal is a VEK palette, JASC-PAL only when asked for)",
            path,
        )
    if fmt not in FORMATS:
        raise PaletteError(f"unknown palette format {fmt!r}; choose one of {', '.join(FORMATS)}", path)
    check: Callable[[str], None] | None = None
    note = None if fmt in KEEPS_ALPHA else alpha_loss(palette, fmt)
    if fmt == "vek":
        data = palette_bytes(palette.colors)
        check = lambda written: check_vek(written, palette, path)  # noqa: E731
    elif fmt == "gpl":
        data = gpl_text(palette).encode("utf-8")
    elif fmt == "jasc":
        data = jasc_text(palette).encode("ascii")
    elif fmt == "act":
        data = act_bytes(palette)
    else:
        data = swatch_bytes(palette, path)
    _write_whole(path, data, check)
    return note



def _write_whole(path: StrPath, data: bytes, check: Callable[[str], None] | None = None) -> None:
    """Writes `data` to a new file beside the target, checks it, and renames
    it over the target (through a symbolic link: over the link's target),
    keeping an existing file's permission bits."""
    try:
        temp = write_beside(path, data)
    except OSError as e:
        raise PaletteError(f"cannot write: {e.strerror or e}", path) from None
    try:
        if check is not None:
            check(temp)
        os.replace(temp, os.path.realpath(path))
    except BaseException as e:
        try:
            os.unlink(temp)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise PaletteError(f"cannot write: {e.strerror or e}", path) from None
        raise
