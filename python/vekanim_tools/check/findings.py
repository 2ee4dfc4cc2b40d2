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

import contextlib
import os
from dataclasses import dataclass, field
from typing import Any

from vekanim_tools._core import confine, limits
from vekanim_tools._core.confine import Confinement
from vekanim_tools._core.fileformat import PALETTE_ENTRY_SIZE, PALETTE_HEADER, PALETTE_SLOTS, palette_file_size
from vekanim_tools._core.jsonbytes import display, to_json
from vekanim_tools._core.safe_open import RegularFile, open_regular
from vekanim_tools.native import ProblemKind, Scan, scan

PathLike = str | bytes | os.PathLike[str] | os.PathLike[bytes]

#: Problem codes, in the order the checks run; the README documents them.
CODES = (
    "unreadable",  # the file cannot be read
    "truncated",  # the file ends before what its header and frames announce
    "trailing-bytes",  # bytes after the last frame
    "frames-exceed-file",  # more frame headers announced than the file can hold
    "rows-exceed-file",  # a frame announces more rows than the file can hold
    "reference-past-end",  # the palette reference is announced longer than the file
    "too-large",  # frames over the pixel limits of vekanim_tools.limits
    "background-without-frames",  # the background flag with a frame count of 0
    "height-cut",  # a plain frame taller than 255 rows cut by an earlier shadow frame
    "run-past-width",  # a run that goes on past the row's width (clipped when drawn)
    "index-out-of-palette",  # a colour index at or above the palette file's colour count
    "palette-missing",  # the palette file is not found
    "palette-refused",  # the palette reference leads outside the confinement folder, or not to a regular file
    "palette-unloadable",  # the palette file cannot be read or has a bad colour count
    "palette-short",  # the palette file ends before the colours it counts
)

_KIND_CODES = {
    ProblemKind.FRAMES_EXCEED_FILE: "frames-exceed-file",
    ProblemKind.ROWS_EXCEED_FILE: "rows-exceed-file",
    ProblemKind.HEIGHT_CUT: "height-cut",
    ProblemKind.RUN_PAST_WIDTH: "run-past-width",
    ProblemKind.INDEX_OUT_OF_PALETTE: "index-out-of-palette",
    ProblemKind.BACKGROUND_WITHOUT_FRAMES: "background-without-frames",
    ProblemKind.REFERENCE_PAST_END: "reference-past-end",
}


@dataclass(frozen=True)
class Problem:
    """One finding: `code` (one of CODES), a one-line `message`, and the
    frame, row and run it concerns (None where none applies)."""

    code: str
    message: str
    frame: int | None = None
    row: int | None = None
    run: int | None = None

    def as_json(self) -> dict[str, Any]:
        return {"code": self.code, "message": self.message, "frame": self.frame, "row": self.row, "run": self.run}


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
        """One line per problem, each beginning with the file's name."""
        name = display(self.path)
        out = [f"{name}: {p.message}" for p in self.problems]
        if self.unlisted:
            out.append(f"{name}: and {self.unlisted} more problems of the kinds above")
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
    and its problems."""
    if isinstance(path, RegularFile):
        return _palette_problems(path)
    try:
        f = open_regular(path)
    except OSError as e:
        return None, [Problem("palette-unloadable", f"palette file {display(path)} cannot be read: {e.strerror or e}")]
    with f:
        return _palette_problems(f)


def _palette_problems(f: RegularFile) -> tuple[int | None, list[Problem]]:
    name = display(f.name)
    head = f.read_at(0, PALETTE_HEADER.size)
    size = f.size
    if len(head) < PALETTE_HEADER.size:
        return None, [Problem("palette-unloadable", f"palette file {name} has no header ({size} bytes)")]
    count, _model = PALETTE_HEADER.unpack(head)
    if not 0 < count <= PALETTE_SLOTS:
        return None, [
            Problem("palette-unloadable", f"palette file {name} counts {count} colours (1 to {PALETTE_SLOTS} load)")
        ]
    needed = palette_file_size(count)
    if size < needed:
        held = max(0, size - PALETTE_HEADER.size) // PALETTE_ENTRY_SIZE
        return count, [
            Problem(
                "palette-short",
                f"palette file {name} counts {count} colours but holds {held} ({size} of {needed} bytes);"
                " the rest read as transparent black",
            )
        ]
    return count, []


def _structure(s: Scan, report: FileReport) -> None:
    """The problems of the animation file itself."""
    h = s.header
    report.frames = h.frames_read
    problems = report.problems
    if not s.complete:
        if s.end_frame is None:
            where = "in the header"
        elif s.end_row is None:
            where = f"in the header of frame {s.end_frame}"
        else:
            where = f"in frame {s.end_frame} row {s.end_row}"
        problems.append(
            Problem(
                "truncated",
                f"the file ends {where} after {s.file_size} bytes; it announces {h.frames_announced} frames"
                " (the rest read as zeros)",
                frame=s.end_frame,
                row=s.end_row,
            )
        )
    if s.trailing:
        problems.append(
            Problem("trailing-bytes", f"{s.trailing} bytes after the last frame (it ends at byte {s.data_end})")
        )
    for p in s.problems:
        problems.append(Problem(_KIND_CODES[p.kind], str(p), frame=p.frame, row=p.row, run=p.run))
    report.unlisted = s.problem_count - len(s.problems)
    try:
        # Counts beyond the file are among the scan's problems already.
        limits.check_pixels(s.announced())
    except limits.DecompressionBombError as e:
        problems.append(Problem("too-large", str(e)))


def check_file(
    path: PathLike,
    *,
    palette: PathLike | None = None,
    max_problems: int = 1000,
    confinement: Confinement | None = None,
) -> FileReport:
    """Checks one animation and its palette (the one it names, searched
    within `confinement` as vekanim_tools._core.confine says, or `palette`).
    Never raises for a problem of the files; never changes them; reads only
    what the header and frames announce."""
    name = os.fsencode(path)
    report = FileReport(path=name)
    try:
        f = open_regular(name)
    except OSError as e:
        report.problems.append(Problem("unreadable", f"cannot read: {e.strerror or e}"))
        return report
    with f, contextlib.ExitStack() as stack:
        s = scan(f.native_name, max_problems=max_problems)
        reference = s.header.palette_reference
        pal: RegularFile | PathLike | None = palette
        pal_problems: list[Problem] = []
        if palette is None:
            conf = confinement or confine.confinement(name)
            try:
                pal = stack.enter_context(confine.open_palette(name, reference, conf))
            except OSError as e:
                pal_problems.append(Problem("palette-refused", str(e)))
            else:
                if pal is None:
                    pal_problems.append(
                        Problem(
                            "palette-missing",
                            f"no palette: '{display(reference, confine.NAME_LIMIT)}' not found from the animation's folder"
                            f" up to {display(conf.root)}",
                        )
                    )
        colors: int | None = None
        if pal is not None:
            colors, pal_problems = check_palette(pal)
        pal_file = pal.name if isinstance(pal, RegularFile) else None if pal is None else os.fsencode(pal)
        report.palette = PaletteInfo(reference=reference, file=pal_file, colors=colors)
        if colors is not None and colors < PALETTE_SLOTS:
            s = scan(f.native_name, palette_colors=colors, max_problems=max_problems)
    _structure(s, report)
    report.problems.extend(pal_problems)
    return report
