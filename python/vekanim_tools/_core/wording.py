"""Every user-facing wording of the package that more than one job says,
written once: the messages about animation files, and the problems that the
structural scan and the checker find (their kinds, codes and texts).

    >>> ProblemKind.HEIGHT_CUT.code
    'height-cut'
    >>> str(Problem(ProblemKind.RUN_PAST_WIDTH, 0, 2, 1, 9))
    "frame 0 row 2 run 1: a run goes on to pixel 9, past the frame's width (clipped when drawn)"
"""

from __future__ import annotations

import enum
import os
from dataclasses import dataclass
from typing import Any

from vekanim_tools._core.layout import FRAME_HEADER, MAX_PLAIN_HEIGHT, PALETTE_SLOTS, height_read, tallest_height
from vekanim_tools._core.confine import NAME_LIMIT
from vekanim_tools._core.jsonbytes import display

#: The name a dependency goes by where it is not the module imported.
DEPENDENCY_NAMES = {"PIL": "Pillow"}


def needs(library: str, extra: str = "convert") -> str:
    """A library that a command or reader needs is not installed (`library`:
    its name or the module that failed to import); `extra` names the extra
    of pyproject.toml that brings it."""
    top = library.split(".")[0]
    return f"{DEPENDENCY_NAMES.get(top, top)} is needed: pip install 'vekanim[{extra}]'"


def counted(n: int, noun: str) -> str:
    """`n` and `noun`, plural unless n is 1: "1 file", "3 files"."""
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def not_vek(why: str) -> str:
    """A file whose header cannot belong to an animation (`why`: what does not fit)."""
    return f"not a VEK animation: {why}"


def no_palette(reference: bytes, up_to: str | os.PathLike[str] | None = None) -> str:
    """The palette that an animation names is not found: searched from the
    animation's folder up to the confinement folder `up_to`, or upwards
    (to the top, as the module searches)."""
    if not reference:
        return "no palette: the animation names no palette file"
    where = "upwards" if up_to is None else f"up to {display(up_to)}"
    return f"no palette: '{display(reference, NAME_LIMIT)}' not found from the animation's folder {where}"


def palette_not_loaded(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> str:
    """A palette file given or found that the module does not load."""
    return f"palette file {display(path)} could not be loaded"


def reference_too_long(length: int, limit: int) -> str:
    """A palette reference announced longer than any file name: not read."""
    return (
        f"a palette reference of {length} bytes announced, longer than any file name: over the limit of {limit}"
        " bytes (vekanim_tools.limits.MAX_REFERENCE_BYTES)"
    )


def picture_unreadable(error: OSError | ValueError) -> str:
    """A picture that Pillow could not read, saying why."""
    reason = error.strerror or error if isinstance(error, OSError) else error
    return f"cannot read the picture: {reason}"


def worker_lost(doing: str, detail: str) -> str:
    """The worker process that was `doing` ("converting", "checking") a
    file died; `detail` says how."""
    return f"the worker process {doing} it {detail}"


class ProblemKind(enum.Enum):
    """What is wrong. The first eight are those the native scan finds, with
    its numbers; the rest the checker finds around it."""

    FRAMES_EXCEED_FILE = 0  # value: frame records announced
    ROWS_EXCEED_FILE = 1  # frame; value: rows announced
    HEIGHT_CUT = 2  # frame; value: the height word
    RUN_PAST_WIDTH = 3  # frame, row, run; value: the pixel where the run ends
    INDEX_OUT_OF_PALETTE = 4  # frame, row, run; value: the index
    BACKGROUND_WITHOUT_FRAMES = 5
    REFERENCE_PAST_END = 6  # value: bytes of palette reference announced
    REFERENCE_TOO_LONG = 7  # value: bytes of palette reference announced
    UNREADABLE = 100
    TRUNCATED = 101
    TRAILING_BYTES = 102
    TOO_LARGE = 103
    PALETTE_MISSING = 104
    PALETTE_UNLOADABLE = 105
    PALETTE_SHORT = 106
    PALETTE_REFUSED = 107

    @property
    def code(self) -> str:
        """The checker's name of the kind, as reports and --json show it."""
        return self.name.lower().replace("_", "-")


#: The checker's codes in the order its checks run, with what each means
#: (the command's help lists them).
CHECKS = {
    ProblemKind.UNREADABLE: "the file cannot be read",
    ProblemKind.TRUNCATED: "the file ends before what its header and frames announce",
    ProblemKind.TRAILING_BYTES: "bytes after the last frame",
    ProblemKind.FRAMES_EXCEED_FILE: "more frame headers announced than the file can hold",
    ProblemKind.ROWS_EXCEED_FILE: "a frame announces more rows than the file can hold",
    ProblemKind.REFERENCE_PAST_END: "the palette reference is announced longer than the file",
    ProblemKind.REFERENCE_TOO_LONG: "the palette reference is announced longer than any file name",
    ProblemKind.TOO_LARGE: "frames over the pixel limits",
    ProblemKind.BACKGROUND_WITHOUT_FRAMES: "the background flag with a frame count of 0",
    ProblemKind.HEIGHT_CUT: (
        f"a plain frame taller than {tallest_height(False, True)} rows cut by an earlier shadow frame"
    ),
    ProblemKind.RUN_PAST_WIDTH: "a run that goes on past the row's width (clipped when drawn)",
    ProblemKind.INDEX_OUT_OF_PALETTE: "a colour index at or above the palette file's colour count",
    ProblemKind.PALETTE_MISSING: "the animation names no palette, or it is not found",
    ProblemKind.PALETTE_REFUSED: "the palette reference leads outside the confinement folder, or not to a regular file",
    ProblemKind.PALETTE_UNLOADABLE: "the palette file cannot be read or has a bad colour count",
    ProblemKind.PALETTE_SHORT: "the palette file ends before the colours it counts",
}
CODES = tuple(kind.code for kind in CHECKS)

#: What an index beyond a palette's colours looks like: a loaded palette is
#: filled up to 256 colours with opaque black.
BEYOND_PALETTE = "drawn opaque black"

#: The texts of the scan's problems, from their value.
_SCAN_TEXTS = {
    ProblemKind.FRAMES_EXCEED_FILE: "{frames_exceed_file}",
    ProblemKind.ROWS_EXCEED_FILE: "{value} rows announced, more than the rest of the file can hold",
    ProblemKind.HEIGHT_CUT: "height {height} read as {cut}: cut by an earlier shadow frame",
    ProblemKind.RUN_PAST_WIDTH: "a run goes on to pixel {value}, past the frame's width (clipped when drawn)",
    ProblemKind.INDEX_OUT_OF_PALETTE: f"colour index {{value}} is not in the palette ({BEYOND_PALETTE})",
    ProblemKind.BACKGROUND_WITHOUT_FRAMES: "the background flag is set but the header counts no frames",
    ProblemKind.REFERENCE_PAST_END: "a palette reference of {value} bytes announced, more than the file holds",
}


def truncated(size: int, announced: int, frame: int | None, row: int | None) -> str:
    if frame is None:
        where = "in the header"
    elif row is None:
        where = f"in the header of frame {frame}"
    else:
        where = f"in frame {frame} row {row}"
    return f"the file ends {where} after {size} bytes; it announces {announced} frames (the rest read as zeros)"


def trailing(count: int, end: int) -> str:
    return f"{count} bytes after the last frame (it ends at byte {end})"


def frames_exceed_file(count: int, room: int | None = None) -> str:
    """More frame headers announced than the file holds bytes for (`room`:
    the bytes after the header, when they are known)."""
    text = f"{count} frames announced, more than the file can hold"
    if room is None:
        return text
    room = max(0, room)
    return f"{text}: the {room} bytes after the header hold at most {room // FRAME_HEADER.size}"


def palette_unreadable(name: str, reason: str) -> str:
    return f"palette file {name} cannot be read: {reason}"


def palette_without_header(name: str, size: int) -> str:
    return f"palette file {name} has no header ({size} bytes)"


def palette_bad_count(name: str, count: int) -> str:
    return f"palette file {name} counts {count} colours (1 to {PALETTE_SLOTS} load)"


def palette_short(name: str, count: int, held: int, size: int, needed: int) -> str:
    return (
        f"palette file {name} counts {count} colours but holds {held} ({size} of {needed} bytes);"
        " the rest read as transparent black"
    )


def unlisted(count: int) -> str:
    return f"and {count} more problems of the kinds above"


def more_in_frame(count: int, rows: int) -> str:
    """The close of a line that stands for `count` problems of one kind in
    one frame, in `rows` rows."""
    return f"{count} such in {rows} rows of this frame"


@dataclass(frozen=True)
class Problem:
    """One finding: its kind, the frame, row and run it concerns (counted
    from 0; None where none applies), the value the scan found, and `what`:
    the text (from the scan's value when not given)."""

    kind: ProblemKind
    frame: int | None = None
    row: int | None = None
    run: int | None = None
    value: int = 0
    what: str = ""

    def __post_init__(self) -> None:
        if not self.what and self.kind in _SCAN_TEXTS:
            text = _SCAN_TEXTS[self.kind].format(
                value=self.value,
                height=self.value & MAX_PLAIN_HEIGHT,
                cut=height_read(self.value, after_shadow=True),
                frames_exceed_file=frames_exceed_file(self.value),
            )
            object.__setattr__(self, "what", text)

    @property
    def code(self) -> str:
        return self.kind.code

    @property
    def where(self) -> str:
        """"frame F row R run N", as far as they apply."""
        return " ".join(f"{n} {v}" for n, v in (("frame", self.frame), ("row", self.row), ("run", self.run)) if v is not None)

    @property
    def message(self) -> str:
        """One line: "frame F row R run N: what" (where applies)."""
        # A truncated file says where it ends in its own words.
        where = "" if self.kind is ProblemKind.TRUNCATED else self.where
        return f"{where}: {self.what}" if where else self.what

    def __str__(self) -> str:
        return self.message

    def as_json(self) -> dict[str, Any]:
        return {"code": self.code, "message": self.message, "frame": self.frame, "row": self.row, "run": self.run}
