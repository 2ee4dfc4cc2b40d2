"""vekanim-check: finds damage in VEK animations and their palettes.

Run as ``vekanim-check`` or ``python -m vekanim_tools.check``; ``--help``
lists the options. Exit status: 0 when every file is clean, 1 when a problem
was found or a file could not be read, 2 for a wrong command line. Files are
never changed.
"""

from __future__ import annotations

import argparse
import functools
import os
import sys
from collections.abc import Sequence
from typing import Any

from vekanim_tools._core import confine
from vekanim_tools._core.confine import Confinement
from vekanim_tools.batch import add_jobs_option, run_jobs
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.reports import emit
from vekanim_tools.check.info import describe, lines
from vekanim_tools.native import VekLoadError
from vekanim_tools._core.voice import Parser, no_stdio, say, warnings_said
from vekanim_tools._core.wording import CHECKS, counted
from vekanim_tools.check.findings import FileReport, PathLike, Problem, ProblemKind, check_file
from vekanim_tools.inputs import find_animations

PROG = "vekanim-check"

DESCRIPTION = """\
Checks VEK animations and their palette files for damage that the vekanim
module reads without a word (it fills a truncated file with zeros, gives empty
frames for counts larger than the file, draws indices the palette lacks in
opaque black). Each INPUT is a VEK file or a folder, searched with its
subfolders for files ending in .vek. Nothing is changed.
"""

EPILOG = f"""\
problems (one line each, "FILE: [frame F] [row R] [run N]: what"; the
problems of one kind in the rows of one frame make one line, with their
count):
{chr(10).join(f"  {kind.code:26} {meaning}" for kind, meaning in CHECKS.items())}

exit status: 0 all clean, 1 problems found or a file unreadable, 2 bad
command line.

examples:
  vekanim-check walk.vek
  vekanim-check data/anims --palette data/pal/main.pal
  vekanim-check data/anims --json > report.json
"""


def _check(item: tuple[PathLike, Confinement], palette: PathLike | None) -> FileReport:
    path, confinement = item
    return check_file(path, palette=palette, confinement=confinement)


def _lost(item: tuple[PathLike, Confinement], reason: str) -> FileReport:
    """The report of a file whose worker process died checking it."""
    return FileReport(path=os.fsencode(item[0]), problems=[Problem(ProblemKind.UNREADABLE, what=reason)])


def build_parser() -> argparse.ArgumentParser:
    p = Parser(
        prog=PROG, description=DESCRIPTION, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument("inputs", nargs="+", metavar="INPUT", type=no_stdio.read, help="a VEK file or a folder of them")
    p.add_argument(
        "-p",
        "--palette",
        metavar="FILE",
        help="check every animation against this palette file instead of the one it names"
        " (VEK, GIMP .gpl, JASC-PAL, Adobe .act or PNG swatch)",
    )
    p.add_argument("--json", action="store_true", help="write a machine-readable report to standard output")
    p.add_argument("-q", "--quiet", action="store_true", help="no summary line")
    p.add_argument(
        "--info",
        action="store_true",
        help="instead of checking, say what each animation holds: frames, sizes, offsets, canvas,"
        " shadow and background frames, palette and speed",
    )
    confine.add_confinement_options(p)
    add_jobs_option(p, "checked")
    return p


def run(args: argparse.Namespace) -> int:
    errors: list[str] = []
    found, failed = find_animations(args.inputs, errors.append)
    if not args.json:
        for line in errors:
            say(f"{PROG}: error: {line}")
    if args.info:
        return _info(args, found, errors) or (1 if failed else 0)
    reports: list[FileReport] = []
    check = functools.partial(_check, palette=args.palette)
    items = [(item.path, confine.for_command(item.path, args, named=item.root)) for item in found]
    for report in run_jobs(check, items, args.jobs, lost=_lost, doing="checking"):
        reports.append(report)
        if not args.json:
            for line in report.lines():
                say(line, sys.stdout)
    bad = sum(not r.ok for r in reports)
    if args.json:
        document: dict[str, Any] = {
            "files": [r.as_json() for r in reports],
            "errors": errors,
            "checked": len(reports),
            "with_problems": bad,
        }
        emit(document)
    elif not args.quiet:
        say(f"{PROG}: {counted(len(reports), 'file')} checked, {bad} with problems")
    return 1 if bad or failed else 0


def _info(args: argparse.Namespace, found: Sequence[Any], errors: list[str]) -> int:
    """--info: what each animation holds, as text or one JSON report; 1
    when a file cannot be scanned."""
    described = []
    for item in found:
        try:
            described.append(describe(item.path, confine.for_command(item.path, args, named=item.root)))
        except (OSError, VekLoadError) as e:
            errors.append(f"{display(item.path)}: {e}")
            if not args.json:
                say(f"{PROG}: error: {errors[-1]}")
            continue
        if not args.json:
            for line in lines(described[-1]):
                say(line, sys.stdout)
    if args.json:
        emit({"files": described, "errors": errors})
    elif not args.quiet:
        say(f"{PROG}: {counted(len(described), 'animation')} described")
    return 1 if len(described) < len(found) else 0


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.palette is not None and not os.path.isfile(args.palette):
        say(f"{PROG}: error: {display(args.palette)}: palette file not found")
        return 1
    try:
        with warnings_said(PROG):
            return run(args)
    except BrokenPipeError:
        # The reader of the output went away (`| head`): stop quietly, and
        # keep the interpreter from complaining as it flushes at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
