"""The options of vekanim-convert: its command-line parser and the checks of
each option's value."""

from __future__ import annotations

import argparse

from vekanim_tools import COMPRESSIONS, DEFAULT_FPS, DEFAULT_SHADOW_OPACITY, SHADOW_MODES, SHEET_JSON_LAYOUTS
from vekanim_tools._core import confine
from vekanim_tools._core.voice import Parser, no_stdio
from vekanim_tools.batch import add_jobs_option
import vekanim_tools.convert.formats as formats
from vekanim_tools.convert.gallery import GALLERY_FILE

PROG = "vekanim-convert"
MAX_PADDING = 65535
# A GIF stores the repeats after the first play in 16 bits.
MAX_LOOP = 65536

DESCRIPTION = """\
Converts VEK animations into pictures: one PNG per frame, a PNG sprite sheet,
an animated GIF and an animated PNG (APNG), and a JSON file that describes
every frame (size, offset_x/offset_y, shadow and background flags, place in
the sheet). Each INPUT is a VEK file or a folder, which is searched, with its
subfolders, for files ending in .vek.
"""

EPILOG = """\
output layout:
  DIR/index.html               with --gallery: a page showing every animation
  DIR/NAME/frame_000.png ...   one PNG per frame, exactly the module's RGBA
  DIR/NAME/sheet.png           all frames in a grid of equal cells
  DIR/NAME/sheet.json          with --sheet-json: the sheet for 2-D engines
  DIR/NAME/animation.gif       1-bit transparency (alpha < 128 is clear)
  DIR/NAME/animation.apng      lossless, translucent colours kept
  DIR/NAME/animation.json      frame sizes, offsets, flags, sheet places
  DIR/NAME/sprite_frames.tres  with the godot format: a Godot 4 SpriteFrames
                               resource on sheet.png
  DIR/NAME/indexed/            lossless: palette-mode PNG frames, coverage
                               masks, the palette file and every header
                               number (vekanim-build rebuilds the file)
NAME is the file name without .vek; files found in a folder keep their path
below it (DIR/sub/dir/NAME/).

GIF and APNG place every frame by its offsets on one canvas (the offsets give
the position of the frame's top-left pixel relative to the animation's
origin). The header's speed value has no settled meaning and is only copied
into the JSON; the playing rate is --fps.

converting again: animation.json keeps a digest of the animation, its
palette and the options; a file whose digest is unchanged and whose
pictures are all there is kept as it is (counted in the summary), unless
--again. Without the json format nothing is kept.

damaged files: every file is checked as vekanim-check checks it. A damaged
file (cut short, a wrong palette, ...) is converted as the module reads it,
with one "vekanim-convert: warning: FILE: damaged: what" line, and counted
in the closing summary; with --strict it is not converted and counts as
failed.

exit status: 0 all converted (damaged files too, without --strict), 1 some
input could not be converted or was damaged under --strict (one
"vekanim-convert: error: FILE: reason" line each; the rest is converted), 2
bad command line or Pillow missing. Messages of the vekanim module itself
("ERROR: ...") are shown after the name of the file they concern.

examples:
  vekanim-convert walk.vek -o pictures
  vekanim-convert data/anims -o pictures --palette data/pal/main.pal
  vekanim-convert data/anims -o sheets --formats sheet,json --columns 8
  vekanim-convert data/anims -o sheets --formats sheet --sheet-json hash --trim --pack
  python -m vekanim_tools walk.vek -o out --formats apng --fps 12.5
  vekanim-convert data/anims -o pictures --gallery --shadows under -j 4
  vekanim-convert walk.vek -o out --formats gif,apng --fps 30 --loop 2
  vekanim-convert data/anims -o game --formats sheet,godot --sheet-json tagged --unique-tags
"""


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _padding(text: str) -> int:
    value = int(text)
    if not 0 <= value <= MAX_PADDING:
        raise argparse.ArgumentTypeError(f"must be between 0 and {MAX_PADDING}: {text}")
    return value


def _fps(text: str) -> float:
    value = float(text)
    if not 0.01 <= value <= 1000:
        raise argparse.ArgumentTypeError(f"must be between 0.01 and 1000: {text}")
    return value


def _loop(text: str) -> int:
    value = int(text)
    if not 0 <= value <= MAX_LOOP:
        raise argparse.ArgumentTypeError(f"must be between 0 and {MAX_LOOP}: {text}")
    return value


def _percent(text: str) -> float:
    value = float(text)
    if not 0 <= value <= 100:
        raise argparse.ArgumentTypeError(f"must be between 0 and 100: {text}")
    return value


def _formats(text: str) -> frozenset[str]:
    known = formats.names()
    names = {t.strip().lower() for t in text.split(",") if t.strip()}
    if "all" in names:
        return frozenset(known)
    unknown = sorted(names - set(known))
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"unknown format {', '.join(unknown) or '(none)'}; choose from {','.join(known)} or all"
        )
    return frozenset(names)


def build_parser() -> argparse.ArgumentParser:
    p = Parser(
        prog=PROG,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("inputs", nargs="+", metavar="INPUT", type=no_stdio.read, help="a VEK file or a folder of them")
    p.add_argument(
        "-o", "--output", required=True, metavar="DIR", type=no_stdio.folder, help="folder to write the pictures into"
    )
    p.add_argument(
        "-p",
        "--palette",
        metavar="FILE",
        help="palette file for every animation, instead of the one each animation names"
        " (by default searched from the animation's folder upwards, no higher than --root)",
    )
    confine.add_confinement_options(p)
    p.add_argument(
        "-f",
        "--formats",
        type=_formats,
        default=frozenset(formats.names()),
        metavar="LIST",
        help=f"comma-separated outputs to write: {','.join(formats.names())} or all (default: all)",
    )
    p.add_argument(
        "--fps",
        type=_fps,
        default=DEFAULT_FPS,
        help=f"frames per second of the GIF and APNG (default: {DEFAULT_FPS:g}; GIF keeps"
        " frame times in hundredths of a second and is written at 50 at most, the fastest rate browsers play)",
    )
    p.add_argument(
        "--loop",
        type=_loop,
        default=0,
        metavar="N",
        help="how many times the GIF, the APNG and the engines' files play the animation (default: 0, forever)",
    )
    p.add_argument(
        "--canvas",
        action="store_true",
        help="write every frame PNG on the common canvas of all frames (placed by its offsets),"
        " for editing frames that must grow; vekanim-build takes them back",
    )
    p.add_argument("--columns", type=_positive_int, help="columns of the sprite sheet (default: a near-square grid)")
    p.add_argument(
        "--padding", type=_padding, default=0, help="transparent pixels between sheet cells (default: 0)"
    )
    p.add_argument(
        "--sheet-json",
        choices=SHEET_JSON_LAYOUTS,
        help="also write sheet.json, the sheet's frames for sprite-sheet editors and 2-D engines, with"
        " frames as a list (array), keyed by file name (hash), or keyed by their index (tagged: for"
        " engines that make every tagged animation in one call); each frame keeps its offsets",
    )
    p.add_argument(
        "--unique-tags",
        action="store_true",
        help="name the tags of sheet.json after the animation (NAME/play, ...), so that engines can load"
        " many sheets together (default: play, shadow, background)",
    )
    p.add_argument("--trim", action="store_true", help="cut each frame in the sheet to its visible pixels")
    p.add_argument(
        "--pack", action="store_true", help="pack the sheet in shelves of frames instead of a grid (no --columns)"
    )
    p.add_argument(
        "--background",
        choices=("under", "skip"),
        default="under",
        help="for animations with a background frame: draw it under every GIF/APNG frame,"
        " or leave it out of them (default: under; it always gets its own PNG)",
    )
    p.add_argument(
        "--shadows",
        choices=SHADOW_MODES,
        default="frames",
        help="shadow frames in GIF/APNG: drawn translucently under the sprite frame they belong to, left out,"
        " or played as frames of their own (default: frames). Under: as many shadow frames as sprite frames"
        " pair in order, a single one lies under every frame, other counts play as frames",
    )
    p.add_argument(
        "--shadow-opacity",
        type=_percent,
        default=DEFAULT_SHADOW_OPACITY * 100,
        metavar="PERCENT",
        help=f"opacity of shadow frames drawn under (default: {DEFAULT_SHADOW_OPACITY * 100:g})",
    )
    p.add_argument(
        "--gallery",
        action="store_true",
        help=f"also write DIR/{GALLERY_FILE}, a page that shows every converted animation (open it in a browser)",
    )
    p.add_argument(
        "--compression",
        choices=COMPRESSIONS,
        default="default",
        help="how hard PNG and APNG pictures are compressed, the pixels the same at each: fast (quickest),"
        " default, small (smallest, slowest) (default: default)",
    )
    add_jobs_option(p, "converted")
    bar = p.add_mutually_exclusive_group()
    bar.add_argument(
        "--progress",
        dest="progress",
        action="store_const",
        const=True,
        default=None,
        help="show a progress bar (default: when more than one file is converted on a terminal; needs tqdm)",
    )
    bar.add_argument("--no-progress", dest="progress", action="store_const", const=False, help="never show one")
    p.add_argument(
        "--strict",
        action="store_true",
        help="convert only files in which the checker (vekanim-check) finds no problem; damaged files"
        " are refused with an error line and exit status 1 (default: converted with a warning line)",
    )
    p.add_argument(
        "--again",
        action="store_true",
        help="convert every file, also those whose pictures are up to date (by default a file whose"
        " animation, palette and options are unchanged since its animation.json was written is kept)",
    )
    said = p.add_mutually_exclusive_group()
    said.add_argument("-v", "--verbose", action="store_true", help="print a line for every converted file")
    said.add_argument("-q", "--quiet", action="store_true", help="no summary line (errors and warnings are still said)")
    said.add_argument(
        "--json", action="store_true", help="instead of the summary line, one JSON report of the run on standard output"
    )
    return p
