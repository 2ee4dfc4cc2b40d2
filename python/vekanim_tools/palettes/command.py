"""vekanim-palette: converts palettes between VEK palette files and the
formats paint programs use (see vekanim_tools.palettes).

Run as ``vekanim-palette`` or ``python -m vekanim_tools.palettes``.
Exit status: 0 converted, 1 a file could not be read or written (one line
``vekanim-palette: error: FILE: reason``; no output is left behind), 2 a
wrong command line.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence

from vekanim_tools._core.atomic import remove_stale
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.voice import Parser, say
from vekanim_tools.palettes import FORMATS, PaletteError, format_for_writing, read_palette, write_palette

PROG = "vekanim-palette"

DESCRIPTION = """\
Converts a palette between VEK palette files and the formats paint programs
use: GIMP palettes (.gpl), JASC-PAL text palettes, Adobe colour tables (.act)
and PNG swatches (16 x 16 cells of 16 pixels, filled row by row), in either
direction.
"""

EPILOG = f"""\
formats (--from, --format):
{chr(10).join(f"  {name:5} {what}" for name, what in FORMATS.items())}

The input's format is recognised by its content (PNG, "GIMP Palette" and
"JASC-PAL" headers), else by its suffix; the output's by its suffix: .pal,
.gpl, .act, .png. A .pal name is read as JASC-PAL when the file begins with
"JASC-PAL", but is always written as a VEK palette: write JASC-PAL with
--format jasc.

alpha: VEK palettes and PNG swatches keep every colour's alpha. GIMP and
JASC-PAL palettes store none, and an Adobe colour table only one transparent
index (used when exactly one colour is clear and all others are opaque): a
note on standard error says so, and such colours read back as opaque (255)
unless --alpha-from names the VEK palette to take alpha from, entry by entry.

exit status: 0 converted, 1 a file could not be read or written (one
"{PROG}: error: FILE: reason" line; the output is written completely or not
at all, and an existing one is replaced only by a whole new one), 2 bad
command line.

examples:
  {PROG} main.pal main.gpl
  {PROG} main.gpl new.pal --alpha-from main.pal
  {PROG} main.pal main-jasc.pal --format jasc
  {PROG} main.pal swatch.png
"""


def build_parser() -> argparse.ArgumentParser:
    p = Parser(
        prog=PROG, description=DESCRIPTION, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument("input", metavar="IN", help="the palette to read")
    p.add_argument("output", metavar="OUT", help="the palette to write")
    p.add_argument(
        "-f", "--format", choices=FORMATS, help="format of OUT (default: by its suffix; .pal is a VEK palette)"
    )
    p.add_argument("--from", dest="input_format", choices=FORMATS, help="format of IN (default: recognised)")
    p.add_argument(
        "--alpha-from", metavar="VEK.pal", help="take every colour's alpha from this palette (a VEK palette or PNG swatch)"
    )
    return p


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.format is None and format_for_writing(args.output) is None:
        parser.error(f"cannot tell the format of {args.output!r} from its suffix: give --format")
    notes = []
    try:
        palette = read_palette(args.input, format=args.input_format, alpha_from=args.alpha_from)
        if palette.alpha_note is not None:
            notes.append(f"{display(args.input)}: {palette.alpha_note}")
        note = write_palette(palette, args.output, format=args.format)
        if note is not None:
            notes.append(f"{display(args.output)}: {note}")
        # Staged files that killed runs left beside the output.
        remove_stale(os.path.dirname(os.path.realpath(args.output)))
    except PaletteError as e:
        say(f"{PROG}: error: {e}")
        return 1
    finally:
        # What the formats do to alpha is said once, in one line.
        if notes:
            say(f"{PROG}: note: {'; '.join(notes)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
