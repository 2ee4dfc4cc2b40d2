"""vekanim-palette: converts palettes between VEK palette files and the
formats paint programs use (see vekanim_tools.palettes).

Run as ``vekanim-palette`` or ``python -m vekanim_tools.palettes``.
Exit status: 0 converted, 1 a file could not be read or written (one line
``vekanim-palette: error: FILE: reason``; no output is left behind), 2 a
wrong command line.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
import tempfile
from collections.abc import Iterator, Sequence
from typing import Any

from vekanim_tools._core.atomic import remove_stale
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.voice import STDIO, Parser, say
from vekanim_tools._core.wording import counted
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

IN "-" is standard input (its format recognised by content, else give
--from), OUT "-" standard output (give --format). --json writes one JSON
object to standard output: {{"input", "output", "format", "colours", "notes",
"error"}} (see docs/json-reports.md).

examples:
  {PROG} main.pal main.gpl
  {PROG} main.gpl - --format jasc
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
    p.add_argument("--json", action="store_true", help="write a machine-readable report to standard output")
    p.add_argument("-q", "--quiet", action="store_true", help="no summary line and no notes")
    return p


#: Standard input as messages name it.
STDIN_NAME = "<standard input>"
#: The most that is read from standard input: the largest palette file.
STDIN_LIMIT = 64 << 20


@contextlib.contextmanager
def _files(args: argparse.Namespace) -> Iterator[tuple[str, str]]:
    """The input and output as files: standard input ("-") is read into a
    private folder first, and standard output ("-") gets what was written
    there once it is whole."""
    with tempfile.TemporaryDirectory(prefix="vekanim-palette-") as private:
        src, out = args.input, args.output
        if src == STDIO:
            suffix = "" if args.input_format is None else f".{args.input_format}"
            src = os.path.join(private, f"standard-input{suffix}")
            with open(src, "xb") as f:
                f.write(sys.stdin.buffer.read(STDIN_LIMIT))
        if out == STDIO:
            out = os.path.join(private, "standard-output")
        yield src, out
        if args.output == STDIO and os.path.exists(out):  # written whole, or not at all
            with open(out, "rb") as f:
                sys.stdout.buffer.write(f.read())
            sys.stdout.flush()


def _shown(text: str, src: str, args: argparse.Namespace) -> str:
    """`text` with the private copy of standard input named as such."""
    return text.replace(src, STDIN_NAME) if args.input == STDIO else text


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.output == STDIO and args.format is None:
        parser.error("standard output (OUT '-') has no suffix to tell the format by: give --format")
    if args.output == STDIO and args.json:
        parser.error("--json writes to standard output, where OUT '-' writes the palette")
    fmt = args.format or format_for_writing(args.output)
    if fmt is None:
        parser.error(f"cannot tell the format of {args.output!r} from its suffix: give --format")
    notes: list[str] = []
    shown_in = STDIN_NAME if args.input == STDIO else display(args.input)
    shown_out = "<standard output>" if args.output == STDIO else display(args.output)
    report: dict[str, Any] = {"input": shown_in, "output": shown_out, "format": fmt, "colours": None,
                              "notes": notes, "error": None}
    try:
        with _files(args) as (src, out):
            try:
                palette = read_palette(src, format=args.input_format, alpha_from=args.alpha_from)
                if palette.alpha_note is not None:
                    notes.append(f"{shown_in}: {palette.alpha_note}")
                note = write_palette(palette, out, format=fmt)
                if note is not None:
                    notes.append(f"{shown_out}: {note}")
                report["colours"] = len(palette.colors)
                if args.output != STDIO:
                    # Staged files that killed runs left beside the output.
                    remove_stale(os.path.dirname(os.path.realpath(out)))
            except PaletteError as e:
                report["error"] = _shown(str(e), src, args)
    finally:
        # What the formats do to alpha is said once, in one line.
        if notes and not args.quiet and not args.json:
            say(f"{PROG}: note: {'; '.join(notes)}")
    if args.json:
        json.dump(report, sys.stdout, indent=2)
        sys.stdout.write("\n")
    elif report["error"] is not None:
        say(f"{PROG}: error: {report['error']}")
    elif not args.quiet:
        say(f"{PROG}: wrote {shown_out} ({counted(report['colours'], 'colour')}, {fmt})")
    return 1 if report["error"] is not None else 0


if __name__ == "__main__":
    sys.exit(main())
