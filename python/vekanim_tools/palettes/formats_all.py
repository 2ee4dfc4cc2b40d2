"""Palettes in the formats paint programs use.

Reads and writes a palette as a list of RGBA colours in five formats:

| format | files | alpha |
|---|---|---|
| ``vek``  | VEK palette files (``.pal``) | kept |
| ``gpl``  | GIMP palettes (``.gpl``) | not stored: read back as 255 |
| ``jasc`` | JASC-PAL text palettes (also ``.pal``) | not stored: read back as 255 |
| ``act``  | Adobe colour tables (``.act``) | one transparent index at most |
| ``png``  | a swatch picture of 16 x 16 cells (``.png``) | kept |

``.pal`` names two formats. Reading tells them apart by content (a JASC-PAL
file begins with the line "JASC-PAL"); writing takes ``.pal`` as a VEK
palette unless ``format="jasc"`` is given.

Where a format loses alpha, the palette that :func:`read_palette` returns says
so in ``alpha_note``; ``alpha_from`` names a palette that keeps alpha (a VEK
palette or a PNG swatch) whose alpha values are then restored entry by entry.
:func:`write_palette` returns the corresponding note when the colours it
writes lose alpha.

    from vekanim_tools.palettes import read_palette, write_palette
    pal = read_palette("main.gpl", alpha_from="main.pal")
    write_palette(pal, "main.png")
"""

from __future__ import annotations

import importlib.util
import io
import os
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

import vekanim
from vekanim_tools._core.fileformat import Color, palette_bytes
from vekanim_tools._core.atomic import write_beside
from vekanim_tools._core.fileformat import PALETTE_HEADER, PALETTE_SLOTS, palette_file_size
from vekanim_tools._core.messages import native_stderr
from vekanim_tools._core.safe_open import open_regular

__all__ = [
    "FORMATS",
    "Palette",
    "PaletteError",
    "detect_format",
    "format_for_writing",
    "read_palette",
    "write_palette",
]

StrPath = str | os.PathLike[str]

#: Format names and what they are.
FORMATS: dict[str, str] = {
    "vek": "VEK palette",
    "gpl": "GIMP palette",
    "jasc": "JASC-PAL palette",
    "act": "Adobe colour table",
    "png": "PNG swatch",
}
#: The format a file name's suffix stands for (.pal: see the module's text).
SUFFIXES: dict[str, str] = {".pal": "vek", ".gpl": "gpl", ".act": "act", ".png": "png"}
#: Formats that store every colour's alpha.
KEEPS_ALPHA = frozenset({"vek", "png"})

#: A VEK palette holds 1 to 256 colours (its colour indices are one byte).
MAX_COLORS = PALETTE_SLOTS
OPAQUE = 255

#: The longest text palette read: 256 colour lines are a few kilobytes, the
#: rest is room for comments.
MAX_TEXT_BYTES = 1 << 20
GIMP_HEADER = "GIMP Palette"
GIMP_COLUMNS = 16
JASC_HEADER = "JASC-PAL"
JASC_VERSION = "0100"
#: Adobe colour table: 256 RGB triples, optionally followed by the number of
#: colours and the transparent index (16-bit big-endian each; 0xFFFF: none).
ACT_TABLE_SIZE = 3 * 256
ACT_FOOTER_SIZE = 4
ACT_NO_INDEX = 0xFFFF
#: PNG swatch: 16 x 16 cells of SWATCH_CELL pixels, filled row by row; the
#: number of colours is kept in a text chunk (without it: 256).
SWATCH_CELLS = 16
SWATCH_CELL = 16
SWATCH_COUNT_KEY = "vekanim-colors"
#: The largest swatch read: cells of 256 x 256 pixels.
MAX_SWATCH_SIDE = SWATCH_CELLS * 256
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
RIFF_SIGNATURE = b"RIFF"
#: Enough of a file's start to recognise every format above.
SNIFF_BYTES = 16


class PaletteError(ValueError):
    """A palette that cannot be read or written; ``str()`` is one line,
    ``FILE: reason`` when the file is known."""

    def __init__(self, reason: str, path: StrPath | None = None) -> None:
        self.reason = reason
        self.path = None if path is None else os.fspath(path)
        super().__init__(reason if self.path is None else f"{self.path}: {reason}")


@dataclass(frozen=True)
class Palette:
    """An ordered list of 1 to 256 RGBA colours.

    ``alpha_note`` is None when the alpha values are those of the source, and
    otherwise says why they are not (the format stores none, and they were
    taken as 255)."""

    colors: tuple[Color, ...]
    name: str = ""
    alpha_note: str | None = None

    def __post_init__(self) -> None:
        if not 1 <= len(self.colors) <= MAX_COLORS:
            raise PaletteError(f"{len(self.colors)} colours: a palette holds 1 to {MAX_COLORS}")
        for i, c in enumerate(self.colors):
            if len(c) != 4 or not all(isinstance(v, int) and 0 <= v <= 255 for v in c):
                raise PaletteError(f"colour {i} is not four values from 0 to 255: {c!r}")


# ---------------------------------------------------------------- formats


def format_for_writing(path: StrPath) -> str | None:
    """The format that a file name's suffix stands for when writing (``.pal``
    is a VEK palette), or None for an unknown suffix."""
    return SUFFIXES.get(Path(path).suffix.lower())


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


def read_palette(path: StrPath, *, format: str | None = None, alpha_from: StrPath | None = None) -> Palette:
    """Reads a palette in any of FORMATS (``format``, or detected: see
    detect_format). ``alpha_from`` names a palette that keeps alpha (VEK or
    PNG swatch) whose alpha values replace those read, entry by entry.
    Raises PaletteError, naming the file, when a file cannot be read."""
    if format is not None and format not in FORMATS:
        raise PaletteError(f"unknown palette format {format!r}; choose one of {', '.join(FORMATS)}")
    try:
        opened = open_regular(path)
    except OSError as e:
        raise PaletteError(f"cannot open: {e.strerror or e}", path) from None
    with opened:
        data = opened.read_at(0, MAX_TEXT_BYTES + 1 if format != "vek" else SNIFF_BYTES)
        fmt = format or detect_format(path, data[:SNIFF_BYTES])
        name = Path(path).stem
        # The file already open, by the name that reaches it (no second
        # look-up of the name); messages name the file as given.
        source = os.fsdecode(opened.native_name)
        palette: Palette | None
        try:
            if fmt == "vek":
                palette = _read_vek(source, name)
            elif fmt == "png":
                palette = _read_swatch(source, name)
            else:
                palette = None
        except PaletteError as e:
            raise PaletteError(e.reason, path) from None
    if palette is not None:
        pass  # read above, through the open file
    elif fmt == "act":
        palette = _parse_act(data, name, path)
    else:
        if len(data) > MAX_TEXT_BYTES:
            raise PaletteError(f"more than {MAX_TEXT_BYTES} bytes: too large for a text palette", path)
        text = data.decode("utf-8", "replace").removeprefix("\ufeff")
        palette = _parse_gpl(text, name, path) if fmt == "gpl" else _parse_jasc(text, name, path)
    if alpha_from is not None:
        palette = _restore_alpha(palette, alpha_from)
    return palette


def _read_vek(path: StrPath, name: str) -> Palette:
    """A VEK palette through the module's PalF, with the number of colours
    that the file announces (PalF fills every palette up to 256)."""
    try:
        with open(path, "rb") as f:
            head = f.read(PALETTE_HEADER.size).ljust(PALETTE_HEADER.size, b"\0")
            count, _model = PALETTE_HEADER.unpack(head)
            size = f.seek(0, os.SEEK_END)
    except OSError as e:
        raise PaletteError(f"cannot open: {e.strerror or e}", path) from None
    if not 1 <= count <= MAX_COLORS:
        raise PaletteError(f"not a VEK palette: colour count {count} (1 to {MAX_COLORS})", path)
    needed = palette_file_size(count)
    if size < needed:
        raise PaletteError(f"truncated VEK palette: {count} colours need {needed} bytes, the file holds {size}", path)
    pal = vekanim.PalF()
    with native_stderr() as messages:
        status = pal.load(os.fsencode(path))
    if status != 1:
        raise PaletteError(f"not loaded (status {status}): {'; '.join(messages) or 'no reason given'}", path)
    colors = tuple((c.r, c.g, c.b, c.a) for c in pal.colors()[:count])
    return Palette(colors, name)


#: How a lost alpha channel is brought back.
RESTORE_HINT = "restore it from the VEK palette with --alpha-from (alpha_from in Python)"


def _colours(n: int) -> str:
    return f"{n} colour" if n == 1 else f"{n} colours"


def _lost_alpha(fmt: str, count: int, kept: str = "") -> str:
    return f"{FORMATS[fmt]}s store no alpha: {_colours(count)} taken as opaque (255){kept}; {RESTORE_HINT}"


def _channel(token: str, line_no: int, path: StrPath) -> int:
    try:
        value = int(token)
    except ValueError:
        raise PaletteError(f"line {line_no}: {token!r} is not a number", path) from None
    if not 0 <= value <= 255:
        raise PaletteError(f"line {line_no}: {value} is not a colour value (0 to 255)", path)
    return value


def _rgb_line(line: str, line_no: int, path: StrPath, extra: bool) -> Color:
    """R G B (then, when `extra`, anything, such as a colour's name)."""
    tokens = line.split(None, 3)
    if len(tokens) < 3 or (len(tokens) > 3 and not extra):
        raise PaletteError(f"line {line_no}: not a colour line of three values: {line.strip()!r}", path)
    r, g, b = (_channel(t, line_no, path) for t in tokens[:3])
    return (r, g, b, OPAQUE)


def _checked(colors: list[Color], name: str, fmt: str, path: StrPath) -> Palette:
    if not 1 <= len(colors) <= MAX_COLORS:
        raise PaletteError(f"{len(colors)} colours: a VEK palette holds 1 to {MAX_COLORS}", path)
    return Palette(tuple(colors), name, _lost_alpha(fmt, len(colors)))


def _parse_gpl(text: str, name: str, path: StrPath) -> Palette:
    lines = text.splitlines()
    if not lines or lines[0].strip() != GIMP_HEADER:
        raise PaletteError(f"not a GIMP palette: the first line is not {GIMP_HEADER!r}", path)
    colors: list[Color] = []
    for no, line in enumerate(lines[1:], start=2):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        key, colon, value = stripped.partition(":")
        if colon and key.strip().isalpha():
            if key.strip() == "Name":
                name = value.strip()
            continue  # Name:, Columns: and other header fields
        colors.append(_rgb_line(line, no, path, extra=True))
    return _checked(colors, name, "gpl", path)


def _parse_jasc(text: str, name: str, path: StrPath) -> Palette:
    lines = [line.strip() for line in text.splitlines()]
    while lines and not lines[-1]:
        lines.pop()
    if len(lines) < 3 or lines[0] != JASC_HEADER:
        raise PaletteError(f"not a JASC-PAL palette: it does not begin with {JASC_HEADER!r}, a version and a count", path)
    if lines[1] != JASC_VERSION:
        raise PaletteError(f"line 2: JASC-PAL version {lines[1]!r} is not supported (only {JASC_VERSION})", path)
    try:
        count = int(lines[2])
    except ValueError:
        raise PaletteError(f"line 3: {lines[2]!r} is not a colour count", path) from None
    if not 1 <= count <= MAX_COLORS:
        raise PaletteError(f"line 3: {count} colours: a VEK palette holds 1 to {MAX_COLORS}", path)
    body = lines[3:]
    if len(body) != count:
        raise PaletteError(f"{count} colours announced, {len(body)} colour lines follow", path)
    colors = [_rgb_line(line, no, path, extra=False) for no, line in enumerate(body, start=4)]
    return _checked(colors, name, "jasc", path)


def _parse_act(data: bytes, name: str, path: StrPath) -> Palette:
    if len(data) not in (ACT_TABLE_SIZE, ACT_TABLE_SIZE + ACT_FOOTER_SIZE):
        raise PaletteError(
            f"not an Adobe colour table: {len(data)} bytes (one is {ACT_TABLE_SIZE} or "
            f"{ACT_TABLE_SIZE + ACT_FOOTER_SIZE} bytes long)",
            path,
        )
    count, clear = MAX_COLORS, ACT_NO_INDEX
    if len(data) > ACT_TABLE_SIZE:
        count = int.from_bytes(data[ACT_TABLE_SIZE : ACT_TABLE_SIZE + 2], "big")
        clear = int.from_bytes(data[ACT_TABLE_SIZE + 2 :], "big")
        if not 1 <= count <= MAX_COLORS:
            raise PaletteError(f"colour count {count} (1 to {MAX_COLORS})", path)
        if clear != ACT_NO_INDEX and clear >= count:
            raise PaletteError(f"transparent index {clear} is not one of the {count} colours", path)
    colors = [
        (data[3 * i], data[3 * i + 1], data[3 * i + 2], 0 if i == clear else OPAQUE) for i in range(count)
    ]
    kept = f" except the transparent index {clear} (alpha 0)" if clear != ACT_NO_INDEX else ""
    return Palette(tuple(colors), name, _lost_alpha("act", count, kept))


def _read_swatch(path: StrPath, name: str) -> Palette:
    """The centre pixel of each of 16 x 16 cells, row by row; a 16 x 16
    picture is one pixel per cell."""
    _need_pillow(path)
    from PIL import Image

    try:
        with warnings.catch_warnings():
            # Too large a picture is refused below, or by Pillow's own limit.
            warnings.simplefilter("ignore", Image.DecompressionBombWarning)
            im = Image.open(path)
        with im:
            if im.format != "PNG":
                raise PaletteError(f"not a PNG picture ({im.format})", path)
            width, height = im.size
            if width != height or width % SWATCH_CELLS or not 0 < width <= MAX_SWATCH_SIDE:
                raise PaletteError(
                    f"not a swatch of {SWATCH_CELLS} x {SWATCH_CELLS} square cells: {width} x {height} pixels "
                    f"(a multiple of {SWATCH_CELLS} a side, at most {MAX_SWATCH_SIDE})",
                    path,
                )
            rgba = im.convert("RGBA")
            text = im.info.get(SWATCH_COUNT_KEY)
    except PaletteError:
        raise
    except Image.DecompressionBombError as e:
        raise PaletteError(f"not a swatch: {e}", path) from None
    except (OSError, SyntaxError, ValueError) as e:
        raise PaletteError(f"not a readable PNG picture: {e}", path) from None
    count = MAX_COLORS
    if text is not None:
        if not (isinstance(text, str) and text.isdigit() and 1 <= int(text) <= MAX_COLORS):
            raise PaletteError(f"colour count {text!r} in the {SWATCH_COUNT_KEY!r} text (1 to {MAX_COLORS})", path)
        count = int(text)
    cell = width // SWATCH_CELLS
    pixels = rgba.load()
    assert pixels is not None
    colors: list[Color] = []
    for i in range(count):
        x = (i % SWATCH_CELLS) * cell + cell // 2
        y = (i // SWATCH_CELLS) * cell + cell // 2
        value = pixels[x, y]
        assert isinstance(value, tuple)
        colors.append((int(value[0]), int(value[1]), int(value[2]), int(value[3])))
    return Palette(tuple(colors), name)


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
            f"alpha restored for the first {_colours(n)} only ({os.fspath(source)} holds {n}); "
            f"the other {len(palette.colors) - n} taken as opaque (255)"
        )
    return Palette(colors, palette.name, note)


def _need_pillow(path: StrPath) -> None:
    if importlib.util.find_spec("PIL") is None:
        raise PaletteError("PNG swatches need Pillow: pip install 'vekanim[convert]'", path)


# ---------------------------------------------------------------- writing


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
    note = None if fmt in KEEPS_ALPHA else _alpha_loss(palette, fmt)
    if fmt == "vek":
        data = palette_bytes(palette.colors)
        check = lambda written: _check_vek(written, palette, path)  # noqa: E731
    elif fmt == "gpl":
        data = _gpl_text(palette).encode("utf-8")
    elif fmt == "jasc":
        data = _jasc_text(palette).encode("ascii")
    elif fmt == "act":
        data = _act_bytes(palette)
    else:
        data = _swatch_bytes(palette, path)
    _write_whole(path, data, check)
    return note


def _transparent_index(palette: Palette) -> int | None:
    """The one clear entry of a palette whose other entries are opaque."""
    clear = [i for i, c in enumerate(palette.colors) if c[3] == 0]
    others_opaque = all(c[3] == OPAQUE for c in palette.colors if c[3] != 0)
    return clear[0] if len(clear) == 1 and others_opaque else None


def _alpha_loss(palette: Palette, fmt: str) -> str | None:
    kept = _transparent_index(palette) if fmt == "act" else None
    lost = [i for i, c in enumerate(palette.colors) if c[3] != OPAQUE and i != kept]
    if not lost:
        return None
    return (
        f"{FORMATS[fmt]}s store no alpha: {_colours(len(lost))} not opaque (the first: index {lost[0]}) "
        "written as opaque; keep the VEK palette to restore alpha (--alpha-from)"
    )


def _gpl_text(palette: Palette) -> str:
    name = " ".join(palette.name.split()) or "vekanim"
    lines = [GIMP_HEADER, f"Name: {name}", f"Columns: {GIMP_COLUMNS}", "#"]
    lines += [f"{r:3d} {g:3d} {b:3d}\tIndex {i}" for i, (r, g, b, _) in enumerate(palette.colors)]
    return "\n".join(lines) + "\n"


def _jasc_text(palette: Palette) -> str:
    lines = [JASC_HEADER, JASC_VERSION, str(len(palette.colors))]
    lines += [f"{r} {g} {b}" for r, g, b, _ in palette.colors]
    return "\r\n".join(lines) + "\r\n"


def _act_bytes(palette: Palette) -> bytes:
    table = bytearray(ACT_TABLE_SIZE)
    for i, (r, g, b, _) in enumerate(palette.colors):
        table[3 * i : 3 * i + 3] = bytes((r, g, b))
    clear = _transparent_index(palette)
    table += len(palette.colors).to_bytes(2, "big")
    table += (ACT_NO_INDEX if clear is None else clear).to_bytes(2, "big")
    return bytes(table)


def _swatch_bytes(palette: Palette, path: StrPath) -> bytes:
    _need_pillow(path)
    from PIL import Image, PngImagePlugin

    side = SWATCH_CELLS * SWATCH_CELL
    im = Image.new("RGBA", (side, side), (0, 0, 0, 0))
    for i, color in enumerate(palette.colors):
        x, y = (i % SWATCH_CELLS) * SWATCH_CELL, (i // SWATCH_CELLS) * SWATCH_CELL
        im.paste(color, (x, y, x + SWATCH_CELL, y + SWATCH_CELL))
    info = PngImagePlugin.PngInfo()
    info.add_text(SWATCH_COUNT_KEY, str(len(palette.colors)))
    if palette.name:
        info.add_text("Title", palette.name)
    out = io.BytesIO()
    im.save(out, format="PNG", pnginfo=info)
    return out.getvalue()


def _check_vek(written: str, palette: Palette, path: StrPath) -> None:
    """The module reads back the colours that were written."""
    pal = vekanim.PalF()
    with native_stderr() as messages:
        status = pal.load(os.fsencode(written))
    back = tuple((c.r, c.g, c.b, c.a) for c in pal.colors()[: len(palette.colors)])
    if status != 1 or back != palette.colors:
        raise PaletteError(f"the written palette does not read back (status {status}) {'; '.join(messages)}", path)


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
