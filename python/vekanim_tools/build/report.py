"""What vekanim-build says of a build: the lines of its report, and the
JSON report of --json (its shape is in docs/json-reports.md)."""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Any

from vekanim_tools._core.jsonbytes import display, to_json
from vekanim_tools._core.voice import say
from vekanim_tools._core.wording import counted

if TYPE_CHECKING:
    from vekanim_tools.build.frames import StrPath
    from vekanim_tools.build.saving import SaveResult


def as_json(result: SaveResult, frames: int) -> dict[str, Any]:
    """The JSON report of a build."""
    return {
        "output": to_json(result.path),
        "written": result.written,
        "error": None,
        "frames": frames,
        "palette": to_json(result.palette_path),
        "reference": to_json(result.reference),
        "palette_change": result.palette_change,
        "max_error": result.max_error,
        "sharing": [to_json(p) for p in result.sharing],
        "notes": list(result.notes),
    }


def report(result: SaveResult, frames: int, path: StrPath, palette_path: StrPath) -> None:
    """What was written (or would be, in a dry run) and what changed, with
    the files named as the user gave them (`path`, `palette_path`)."""
    verdict = "identical" if result.identical else f"largest colour error {result.max_error}"
    change = {"new": "written", "replaced": "replaced"}.get(result.palette_change, result.palette_change)
    lead = "would write " if not result.written else ""
    state = ""
    if result.frames is not None:
        state = f" ({'unchanged' if result.unchanged else result.frames.summary()})"
    say(
        f"{lead}{display(path)}: {counted(frames, 'frame')}{state}, palette {display(palette_path)} "
        f"({change}; reference {display(result.reference)}): {verdict}",
        sys.stdout,
    )
    if result.sharing:
        still = "; they draw as before" if result.palette_change not in ("unchanged", "new") else ""
        names = ", ".join(display(p) for p in result.sharing)
        say(f"  palette shared with {counted(len(result.sharing), 'other animation')}: {names}{still}", sys.stdout)
    for note in result.notes:
        say(f"  {note}", sys.stdout)
    if not result.written:
        say("  dry run: nothing was written", sys.stdout)
