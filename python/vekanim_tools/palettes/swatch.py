"""PNG swatches: 16 x 16 cells, filled row by row, alpha kept."""

from __future__ import annotations

import importlib.util
import io
import warnings

from vekanim_tools._core.fileformat import Color
from vekanim_tools import limits
from vekanim_tools._core.picture_kind import screen
from vekanim_tools.errors import PictureRefused
from vekanim_tools._core.safe_open import open_regular
from vekanim_tools._core.wording import needs
from vekanim_tools.palettes.palette import MAX_COLORS, Palette, PaletteError, StrPath

#: PNG swatch: 16 x 16 cells of SWATCH_CELL pixels, filled row by row; the
#: number of colours is kept in a text chunk (without it: 256).
SWATCH_CELLS = 16
SWATCH_CELL = 16
SWATCH_COUNT_KEY = "vekanim-colors"


def read_swatch(path: StrPath, name: str) -> Palette:
    """The centre pixel of each of 16 x 16 cells, row by row; a 16 x 16
    picture is one pixel per cell."""
    need_pillow(path)
    from PIL import Image

    try:
        with open_regular(path) as f:
            screen(f.read_at, f.size, ("PNG",))
            with warnings.catch_warnings():
                # Too large a picture is refused below, or by Pillow's own limit.
                warnings.simplefilter("ignore", Image.DecompressionBombWarning)
                im = Image.open(f.stream(), formats=("PNG",))
            with im:
                width, height = im.size
                side = limits.current().swatch_side
                if width != height or width % SWATCH_CELLS or not 0 < width <= side:
                    raise PaletteError(
                        f"not a swatch of {SWATCH_CELLS} x {SWATCH_CELLS} square cells: {width} x {height} pixels "
                        f"(a multiple of {SWATCH_CELLS} a side, at most {side})",
                        path,
                    )
                rgba = im.convert("RGBA")
                text = im.info.get(SWATCH_COUNT_KEY)
    except PaletteError:
        raise
    except PictureRefused as e:
        raise PaletteError(str(e), path) from None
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



def need_pillow(path: StrPath) -> None:
    if importlib.util.find_spec("PIL") is None:
        raise PaletteError(f"PNG swatches: {needs('Pillow', 'palette')}", path)



def swatch_bytes(palette: Palette, path: StrPath) -> bytes:
    need_pillow(path)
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

