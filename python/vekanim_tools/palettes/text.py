"""GIMP palettes (.gpl) and JASC-PAL text palettes: RGB lines, no alpha."""

from __future__ import annotations

from vekanim_tools._core.fileformat import Color
from vekanim_tools.palettes.palette import MAX_COLORS, OPAQUE, Palette, PaletteError, StrPath, lost_alpha

GIMP_HEADER = "GIMP Palette"
GIMP_COLUMNS = 16
JASC_HEADER = "JASC-PAL"
JASC_VERSION = "0100"


def _channel(token: str, line_no: int, path: StrPath) -> int:
    try:
        value = int(token)
    except ValueError:
        raise PaletteError(f"line {line_no}: {token!r} is not a number", path) from None
    if not 0 <= value <= 255:
        raise PaletteError(f"line {line_no}: {value} is not a colour value (0 to 255)", path)
    return value


def _rgb_line(line: str, line_no: int, path: StrPath, extra: bool) -> tuple[Color, str]:
    """R G B (then, when `extra`, anything, such as a colour's name), and
    that rest."""
    tokens = line.split(None, 3)
    if len(tokens) < 3 or (len(tokens) > 3 and not extra):
        raise PaletteError(f"line {line_no}: not a colour line of three values: {line.strip()!r}", path)
    r, g, b = (_channel(t, line_no, path) for t in tokens[:3])
    return (r, g, b, OPAQUE), (tokens[3].strip() if len(tokens) > 3 else "")


def _checked(colors: list[Color], name: str, fmt: str, path: StrPath, labels: tuple[str, ...] = (),
             columns: int | None = None) -> Palette:
    if not 1 <= len(colors) <= MAX_COLORS:
        raise PaletteError(f"{len(colors)} colours: a VEK palette holds 1 to {MAX_COLORS}", path)
    return Palette(tuple(colors), name, lost_alpha(fmt, len(colors)), labels, columns)


def parse_gpl(text: str, name: str, path: StrPath) -> Palette:
    lines = text.splitlines()
    if not lines or lines[0].strip() != GIMP_HEADER:
        raise PaletteError(f"not a GIMP palette: the first line is not {GIMP_HEADER!r}", path)
    colors: list[Color] = []
    labels: list[str] = []
    columns = None
    for no, line in enumerate(lines[1:], start=2):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        key, colon, value = stripped.partition(":")
        if colon and key.strip().isalpha():
            if key.strip() == "Name":
                name = value.strip()
            elif key.strip() == "Columns" and value.strip().isdigit():
                columns = int(value.strip())
            continue  # and other header fields
        colour, label = _rgb_line(line, no, path, extra=True)
        colors.append(colour)
        labels.append(label)
    return _checked(colors, name, "gpl", path, tuple(labels) if any(labels) else (), columns)


def parse_jasc(text: str, name: str, path: StrPath) -> Palette:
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
    colors = [_rgb_line(line, no, path, extra=False)[0] for no, line in enumerate(body, start=4)]
    return _checked(colors, name, "jasc", path)



def gpl_text(palette: Palette) -> str:
    name = " ".join(palette.name.split()) or "vekanim"
    columns = GIMP_COLUMNS if palette.columns is None else palette.columns
    labels = palette.labels or ("",) * len(palette.colors)
    lines = [GIMP_HEADER, f"Name: {name}", f"Columns: {columns}", "#"]
    lines += [
        f"{r:3d} {g:3d} {b:3d}\t{' '.join(label.split()) or f'Index {i}'}"
        for i, ((r, g, b, _), label) in enumerate(zip(palette.colors, labels))
    ]
    return "\n".join(lines) + "\n"


def jasc_text(palette: Palette) -> str:
    lines = [JASC_HEADER, JASC_VERSION, str(len(palette.colors))]
    lines += [f"{r} {g} {b}" for r, g, b, _ in palette.colors]
    return "\r\n".join(lines) + "\r\n"

