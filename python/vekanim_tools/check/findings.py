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

import os
from dataclasses import dataclass, field
from typing import Any

from vekanim_tools._core import limits
from vekanim_tools._core.fileformat import PALETTE_ENTRY_SIZE, PALETTE_HEADER, PALETTE_SLOTS, palette_file_size
from vekanim_tools._core.jsonbytes import display, to_json
from vekanim_tools.native import ProblemKind, Scan, find_palette, scan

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


def check_palette(path: PathLike) -> tuple[int | None, list[Problem]]:
    """The colour count of a palette file and its problems."""
    name = display(path)
    try:
        with open(os.fsencode(path), "rb") as f:
            head = f.read(PALETTE_HEADER.size)
            size = f.seek(0, os.SEEK_END)
    except OSError as e:
        return None, [Problem("palette-unloadable", f"palette file {name} cannot be read: {e.strerror or e}")]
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


def check_file(path: PathLike, *, palette: PathLike | None = None, max_problems: int = 1000) -> FileReport:
    """Checks one animation and its palette (the one it names, searched as
    the module searches, or `palette`). Never raises for a problem of the
    files; never changes them."""
    name = os.fsencode(path)
    report = FileReport(path=name)
    try:
        with open(name, "rb") as f:
            data = f.read()
    except OSError as e:
        report.problems.append(Problem("unreadable", f"cannot read: {e.strerror or e}"))
        return report
    s = scan(memoryview(data), max_problems=max_problems)
    reference = s.header.palette_reference
    pal_file = os.fsencode(palette) if palette is not None else find_palette(name, reference)
    colors: int | None = None
    pal_problems: list[Problem] = []
    if pal_file is None:
        pal_problems.append(
            Problem("palette-missing", f"no palette: {display(reference)!r} not found from the animation's folder upwards")
        )
    else:
        colors, pal_problems = check_palette(pal_file)
    report.palette = PaletteInfo(reference=reference, file=pal_file, colors=colors)
    if colors is not None and colors < PALETTE_SLOTS:
        s = scan(memoryview(data), palette_colors=colors, max_problems=max_problems)
    _structure(s, report)
    report.problems.extend(pal_problems)
    return report
