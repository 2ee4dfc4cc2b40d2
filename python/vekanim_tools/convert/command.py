"""vekanim-convert: VEK animations to PNG frames, sprite sheets, GIF/APNG and JSON.

Run as ``vekanim-convert`` or ``python -m vekanim_tools``; ``--help`` lists
the options. Exit status: 0 when every animation was converted, 1 when any
input could not be read (each gets one error line and the rest go on), 2 for
a wrong command line or when Pillow is missing.
"""

from __future__ import annotations

import argparse
import functools
import importlib
import os
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

from vekanim_tools import DEFAULT_FPS, DEFAULT_SHADOW_OPACITY, FORMATS, SHADOW_MODES, SHEET_JSON_LAYOUTS
from vekanim_tools.batch import add_jobs_option, run_jobs
from vekanim_tools.check.findings import check_file
from vekanim_tools.convert.gallery import GALLERY_FILE, Entry, write_gallery
from vekanim_tools.inputs import find_animations
from vekanim_tools._core import confine
from vekanim_tools._core.confine import Confinement
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.messages import native_stderr

if TYPE_CHECKING:  # Pillow is needed only when converting
    from vekanim_tools.convert.pictures import Options

PROG = "vekanim-convert"
MAX_PADDING = 65535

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
  DIR/NAME/indexed/            lossless: palette-mode PNG frames, coverage
                               masks, the palette file and every header
                               number (vekanim-build rebuilds the file)
NAME is the file name without .vek; files found in a folder keep their path
below it (DIR/sub/dir/NAME/).

GIF and APNG place every frame by its offsets on one canvas (the offsets give
the position of the frame's top-left pixel relative to the animation's
origin). The header's speed value has no settled meaning and is only copied
into the JSON; the playing rate is --fps.

exit status: 0 all converted, 1 some input could not be converted (one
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


def _percent(text: str) -> float:
    value = float(text)
    if not 0 <= value <= 100:
        raise argparse.ArgumentTypeError(f"must be between 0 and 100: {text}")
    return value


def _formats(text: str) -> frozenset[str]:
    names = {t.strip().lower() for t in text.split(",") if t.strip()}
    if "all" in names:
        return frozenset(FORMATS)
    unknown = sorted(names - set(FORMATS))
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"unknown format {', '.join(unknown) or '(none)'}; choose from {','.join(FORMATS)} or all"
        )
    return frozenset(names)


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("inputs", nargs="+", metavar="INPUT", help="a VEK file or a folder of them")
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="folder to write the pictures into")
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
        default=frozenset(FORMATS),
        metavar="LIST",
        help=f"comma-separated outputs to write: {','.join(FORMATS)} or all (default: all)",
    )
    p.add_argument(
        "--fps",
        type=_fps,
        default=DEFAULT_FPS,
        help=f"frames per second of the GIF and APNG (default: {DEFAULT_FPS:g}; GIF keeps"
        " frame times in hundredths of a second and is written at 50 at most, the fastest rate browsers play)",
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
        " frames as a list (array) or keyed by file name (hash); each frame keeps its offsets",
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
        help="check every file first (as vekanim-check does) and convert only those without problems",
    )
    p.add_argument("-v", "--verbose", action="store_true", help="print a line for every converted file")
    return p


@dataclass(frozen=True)
class Job:
    source: Path
    out_dir: Path
    #: Where the animation's palette may be found (None: the default).
    confinement: Confinement | None = None


class Reporter:
    """Prints messages without breaking a progress bar."""

    def __init__(self, bar: Any = None) -> None:
        self.bar = bar

    def _write(self, line: str, stream: TextIO) -> None:
        if self.bar is not None:
            self.bar.write(line, file=stream)
        else:
            print(line, file=stream, flush=True)

    def error(self, line: str) -> None:
        self._write(f"{PROG}: error: {line}", sys.stderr)

    def note(self, line: str) -> None:
        self._write(line, sys.stderr)

    def info(self, line: str) -> None:
        self._write(line, sys.stdout)


def find_jobs(
    inputs: Sequence[str], output: Path, report: Reporter, args: argparse.Namespace | None = None
) -> tuple[list[Job], int]:
    """The files to convert with their output folders, and the number of
    inputs that gave nothing to convert (already reported). Output folders
    never overlap: a file whose folder would be, contain or lie inside
    another's is refused, naming both. `args` gives the confinement options."""
    found, failed = find_animations(inputs, report.error)
    jobs: list[Job] = []
    used: dict[Path, Path] = {}
    within: dict[Path, Path] = {}  # folders that hold an output folder: one of them
    for item in found:
        src = item.path
        dst = output / (src.relative_to(item.root).with_suffix("") if item.root is not None else src.stem)
        key = Path(os.path.abspath(dst))
        if key in used and _same_file(src, used[key]):
            continue  # the same file reached twice is converted once
        clash = next((k for k in (key, *key.parents) if k in used), None) or within.get(key)
        if clash is not None:
            report.error(
                f"{display(src)}: skipped: its output folder {display(dst)} overlaps {display(clash)},"
                f" the output folder of {display(used[clash])}"
            )
            failed += 1
            continue
        used[key] = src
        within.update(dict.fromkeys(key.parents, key))
        conf = None if args is None else confine.for_command(src, args, named=item.root)
        jobs.append(Job(src, dst, conf))
    return jobs, failed


def _same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def _progress_bar(total: int, wanted: bool | None) -> Any:
    enabled = wanted if wanted is not None else (total > 1 and sys.stderr.isatty())
    if not enabled:
        return None
    try:
        tqdm = importlib.import_module("tqdm")
    except ImportError:
        return None
    return tqdm.tqdm(total=total, unit="file", desc=PROG, file=sys.stderr, dynamic_ncols=True)


@dataclass(frozen=True)
class FileResult:
    """What converting one file gave: the error (None when converted), the
    messages that the module printed meanwhile, the number of frames and
    the description of what was written."""

    job: Job
    error: str | None
    messages: list[str]
    frames: int = 0
    record: dict[str, Any] | None = None
    #: What the checker found in the file (when it was asked).
    problems: list[str] = field(default_factory=list)


def convert_file(job: Job, options: Options, strict: bool = False, check: bool = False) -> FileResult:
    """Converts one animation (with `strict`, only when the checker finds no
    problem in it; with `check`, the checker's findings come with the
    result); never raises for a problem of the file."""
    from vekanim_tools.convert import pictures

    error: str | None = None
    frames = 0
    record = None
    problems: list[str] = []
    with native_stderr() as messages:
        if strict or check:
            found = check_file(job.source, palette=options.palette, confinement=job.confinement)
            problems = [p.message for p in found.problems]
            if strict and not found.ok:
                return FileResult(job, f"not converted (--strict): {'; '.join(problems)}", messages)
        try:
            anim = pictures.load_animation(job.source, options.palette, job.confinement)
            frames = len(anim.frames)
            record = pictures.convert(anim, job.out_dir, options)
        except pictures.ConversionError as e:
            error = str(e)
        except OSError as e:
            error = f"cannot write {e.filename or job.out_dir}: {e.strerror or e}"
        except MemoryError:
            error = "not enough memory to convert it"
        except Exception as e:  # one file's failure must not stop the others
            error = f"failed: {display(str(e))}"
    return FileResult(job, error, messages, frames, record, problems)


def lost_file(job: Job, reason: str) -> FileResult:
    """The result of a file whose worker process died converting it."""
    return FileResult(job, reason, [])


def run(args: argparse.Namespace) -> int:
    try:
        from vekanim_tools.convert import encoders, pictures
    except ImportError as e:
        missing = "Pillow" if (e.name or "").split(".")[0] == "PIL" else (e.name or str(e))
        print(f"{PROG}: error: {missing} is needed: pip install 'vekanim[convert]'", file=sys.stderr)
        return 2
    options = pictures.Options(
        formats=args.formats,
        fps=args.fps,
        columns=args.columns,
        padding=args.padding,
        background=args.background,
        palette=args.palette,
        canvas=args.canvas,
        sheet_json=args.sheet_json,
        trim=args.trim,
        pack=args.pack,
        shadows=args.shadows,
        shadow_opacity=args.shadow_opacity / 100,
    )
    report = Reporter()
    if args.palette is not None and not os.path.isfile(args.palette):
        report.error(f"{display(args.palette)}: palette file not found")
        return 1
    if "gif" in options.formats and encoders.gif_duration_ms(args.fps) != encoders.frame_duration_ms(args.fps):
        rate = 1000 / encoders.GIF_MIN_DELAY_MS
        report.note(
            f"{PROG}: warning: browsers do not play GIF frames faster than {rate:g} per second;"
            f" the GIF is written at {rate:g} frames per second, the APNG at {args.fps:g}"
        )
    output = Path(args.output)
    jobs, failed = find_jobs(args.inputs, output, report, args)
    bar = _progress_bar(len(jobs), args.progress)
    report.bar = bar
    done = 0
    entries: list[Entry] = []
    results = run_jobs(
        functools.partial(convert_file, options=options, strict=args.strict, check=args.gallery),
        jobs,
        args.jobs,
        lost=lost_file,
        progress=None if bar is None else functools.partial(bar.update, 1),
    )
    try:
        for result in results:
            job = result.job
            for line in result.messages:
                report.note(f"{job.source}: {line}")
            if result.error is not None:
                report.error(f"{display(job.source)}: {result.error}")
                failed += 1
            else:
                done += 1
                if args.verbose:
                    report.info(f"{display(job.source)} -> {display(job.out_dir)}{os.sep} ({result.frames} frames)")
            problems = [*result.problems, *result.messages, *([result.error] if result.error is not None else [])]
            entries.append(Entry(job.source, os.path.relpath(job.out_dir, output), result.record, problems))
    except KeyboardInterrupt:
        # Closing the results ends the workers; every picture is whole or
        # not there at all.
        report.note(f"{PROG}: interrupted; converted {done} of {len(jobs)} files")
        return 130
    finally:
        results.close()
        if bar is not None:
            bar.close()
    gallery_failed = False
    if args.gallery:
        try:
            output.mkdir(parents=True, exist_ok=True)
            page = write_gallery(output, entries)
        except OSError as e:
            report.error(f"cannot write the gallery {e.filename or output}: {e.strerror or e}")
            gallery_failed = True
        else:
            if args.verbose:
                report.info(f"gallery: {page}")
    total = done + failed
    if total > 1 or failed:
        print(f"{PROG}: converted {done} of {total} into {output}{os.sep}", file=sys.stderr, flush=True)
    return 1 if failed or gallery_failed else 0


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
