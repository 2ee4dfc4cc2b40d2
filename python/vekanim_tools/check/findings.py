"""Finds damage in VEK animations and their palettes, without changing
anything: what the module would load silently (zeros for a truncated file,
empty frames for a count larger than the file) is reported here, one
problem a line, with frame and row where it applies.

    from vekanim_tools.check.findings import check_file
    report = check_file("walk.vek")                # or check_file(path, palette="main.pal")
    for problem in report.problems:
        print(problem.code, problem.frame, problem.row, problem.message)

The structure comes from the native scan (vekanim_tools.native), which reads
every byte by the module's own rules; nothing is decoded.
"""

from __future__ import annotations

import itertools
import os
from dataclasses import dataclass, field
from typing import Any

from vekanim_tools import limits
from vekanim_tools._core import wording
from vekanim_tools._core.confine import Confinement
from vekanim_tools._core.fileformat import MAX_LISTED_PROBLEMS, PALETTE_ENTRY_SIZE, PALETTE_HEADER, PALETTE_SLOTS, palette_header
from vekanim_tools._core.jsonbytes import display, to_json
from vekanim_tools._core.safe_open import RegularFile, open_regular
from vekanim_tools.native.opened import OpenedAnimation
from vekanim_tools._core.wording import CODES, Problem, ProblemKind
from vekanim_tools.native import Scan
from vekanim_tools.native.palette import other_format_colors

__all__ = ["CODES", "FileReport", "PaletteInfo", "Problem", "ProblemKind", "check_file", "check_palette"]

PathLike = str | bytes | os.PathLike[str] | os.PathLike[bytes]


@dataclass(frozen=True)
class PaletteInfo:
    """The palette the animation was checked against."""

    reference: bytes  # as stored in the animation, up to its first zero byte
    file: bytes | None  # the file used (found or given), None when none was found
    colors: int | None  # the colour count its header gives


@dataclass
class FileReport:
    """What check_file found in one animation."""

    path: bytes
    problems: list[Problem] = field(default_factory=list)
    palette: PaletteInfo | None = None
    frames: int | None = None  # frame records the module reads, the background frame included
    #: Problems beyond those listed (the scan lists at most max_problems).
    unlisted: int = 0

    @property
    def ok(self) -> bool:
        return not self.problems

    def lines(self) -> list[str]:
        """One line per problem, each beginning with the file's name; the
        problems of one kind in the rows of one frame make one line (the
        first of them, and how many there are in how many rows)."""
        name = display(self.path)
        out = []
        for (kind, frame, in_rows), group in itertools.groupby(
            self.problems, key=lambda p: (p.kind, p.frame, p.row is not None)
        ):
            found = list(group)
            line = f"{name}: {found[0].message}"
            if in_rows and len(found) > 1:
                line += f"; {wording.more_in_frame(len(found), len({p.row for p in found}))}"
            out.append(line)
        if self.unlisted:
            out.append(f"{name}: {wording.unlisted(self.unlisted)}")
        return out

    def as_json(self) -> dict[str, Any]:
        return {
            "path": to_json(self.path),
            "ok": self.ok,
            "frames": self.frames,
            "palette": None
            if self.palette is None
            else {
                "reference": to_json(self.palette.reference),
                "file": None if self.palette.file is None else to_json(self.palette.file),
                "colors": self.palette.colors,
            },
            "problems": [p.as_json() for p in self.problems],
            "unlisted": self.unlisted,
        }


def check_palette(path: PathLike | RegularFile) -> tuple[int | None, list[Problem]]:
    """The colour count of a palette file (a name, or a file open already)
    and its problems: a VEK palette as the module loads it, any other format
    as vekanim-palette reads it."""
    if isinstance(path, RegularFile):
        return _palette_problems(path)
    try:
        f = open_regular(path)
    except OSError as e:
        return None, [Problem(ProblemKind.PALETTE_UNLOADABLE, what=wording.palette_unreadable(display(path), e.strerror or str(e)))]
    with f:
        return _palette_problems(f)


def _palette_problems(f: RegularFile) -> tuple[int | None, list[Problem]]:
    name = display(f.name)
    other = _other_format(f)
    if other is not None:
        return other
    header = palette_header(f.read_at(0, PALETTE_HEADER.size))
    size = f.size
    if not header.complete:
        return None, [Problem(ProblemKind.PALETTE_UNLOADABLE, what=wording.palette_without_header(name, size))]
    count, needed = header.count, header.file_size
    if not 0 < count <= PALETTE_SLOTS:
        return None, [Problem(ProblemKind.PALETTE_UNLOADABLE, what=wording.palette_bad_count(name, count))]
    if size < needed:
        held = max(0, size - PALETTE_HEADER.size) // PALETTE_ENTRY_SIZE
        return count, [Problem(ProblemKind.PALETTE_SHORT, what=wording.palette_short(name, count, held, size, needed))]
    return count, []


def _other_format(f: RegularFile) -> tuple[int | None, list[Problem]] | None:
    """The colour count and problems of a palette in another format than
    the module's, read as vekanim-palette reads it; None for a VEK palette
    (or one of unknown format), which is checked as the module loads it."""
    from vekanim_tools.palettes import PaletteError

    try:
        colors = other_format_colors(f)
    except PaletteError as e:
        return None, [Problem(ProblemKind.PALETTE_UNLOADABLE, what=wording.palette_unreadable(display(f.name), e.reason))]
    return None if colors is None else (len(colors), [])


def _structure(s: Scan, report: FileReport, within: limits.Limits | None) -> None:
    """The problems of the animation file itself."""
    h = s.header
    report.frames = h.frames_read
    problems = report.problems
    if not s.complete:
        what = wording.truncated(s.file_size, h.frames_announced, s.end_frame, s.end_row)
        problems.append(Problem(ProblemKind.TRUNCATED, frame=s.end_frame, row=s.end_row, what=what))
    if s.trailing:
        problems.append(Problem(ProblemKind.TRAILING_BYTES, what=wording.trailing(s.trailing, s.data_end)))
    problems.extend(s.problems)
    report.unlisted = s.problem_count - len(s.problems)
    try:
        # Counts beyond the file are among the scan's problems already.
        limits.check_pixels(s.announced(), limits=within)
    except limits.DecompressionBombError as e:
        problems.append(Problem(ProblemKind.TOO_LARGE, what=str(e)))


def check_file(
    path: PathLike | OpenedAnimation,
    *,
    palette: PathLike | None = None,
    max_problems: int = MAX_LISTED_PROBLEMS,
    limits: limits.Limits | None = None,
    confinement: Confinement | None = None,
) -> FileReport:
    """Checks one animation and its palette (the one it names, searched
    within `confinement` as vekanim_tools._core.confine says, or `palette`:
    a palette file in any format that vekanim-palette reads) against
    `limits` (by default the settings of vekanim_tools.limits in force).
    `path` may be an animation opened already (vekanim_tools.native.opened),
    whose palette is then the one it holds. Never raises for a problem of
    the files; never changes them; reads only what the header and frames
    announce."""
    if isinstance(path, OpenedAnimation):
        return _check(path, max_problems, limits)
    report = FileReport(path=os.fsencode(path))
    try:
        opened = OpenedAnimation(path, palette, confinement)
    except OSError as e:
        report.problems.append(Problem(ProblemKind.UNREADABLE, what=f"cannot read: {e.strerror or e}"))
        return report
    with opened:
        return _check(opened, max_problems, limits)


def _check(opened: OpenedAnimation, max_problems: int, within: limits.Limits | None) -> FileReport:
    report = FileReport(path=os.fsencode(opened.source))
    max_reference = None if within is None else within.reference_bytes
    s = opened.scan(max_problems=max_problems, max_reference=max_reference)
    reference = s.header.palette_reference
    pal: RegularFile | None = None
    pal_problems: list[Problem] = []
    # A reference longer than any file name is a finding of the scan, with
    # nothing to look for.
    if opened.palette_given is not None or s.header.reference_too_long(max_reference) is None:
        try:
            pal = opened.palette()
        except OSError as e:
            if opened.palette_given is not None:
                shown = wording.palette_unreadable(display(opened.palette_given), e.strerror or str(e))
                pal_problems.append(Problem(ProblemKind.PALETTE_UNLOADABLE, what=shown))
            else:
                pal_problems.append(Problem(ProblemKind.PALETTE_REFUSED, what=str(e)))
        else:
            if pal is None:
                conf = opened.confinement
                up_to = None if conf.allow_outside else conf.root
                pal_problems.append(Problem(ProblemKind.PALETTE_MISSING, what=wording.no_palette(reference, up_to)))
    colors: int | None = None
    if pal is not None:
        colors, pal_problems = check_palette(pal)
    pal_file = None if pal is None else pal.name
    if pal is None and opened.palette_given is not None:
        pal_file = os.fsencode(opened.palette_given)
    report.palette = PaletteInfo(reference=reference, file=pal_file, colors=colors)
    if colors is not None and colors < PALETTE_SLOTS:
        s = opened.scan(palette_colors=colors, max_problems=max_problems, max_reference=max_reference)
    _structure(s, report, within)
    report.problems.extend(pal_problems)
    return report
