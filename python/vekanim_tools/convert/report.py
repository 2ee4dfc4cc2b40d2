"""What vekanim-convert says of a run: its summary line and, with --json,
one entry per file of its report."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

from vekanim_tools._core.jsonbytes import display, to_json
from vekanim_tools._core.wording import counted

if TYPE_CHECKING:
    from vekanim_tools.convert.command import FileResult


def summary(done: int, total: int, output: os.PathLike[str] | str, skipped: int, damaged: int) -> str:
    """The closing line: how many files were converted, and into where."""
    notes = [f"{skipped} up to date, kept"] if skipped else []
    notes += [f"{damaged} damaged, converted as the module reads them"] if damaged else []
    note = f" ({'; '.join(notes)})" if notes else ""
    return f"converted {done} of {counted(total, 'file')} into {display(os.fspath(output))}{os.sep}{note}"


def file_entry(result: FileResult) -> dict[str, Any]:
    """One file of the JSON report."""
    return {
        "source": to_json(result.job.source),
        "output": to_json(result.job.out_dir),
        "converted": result.error is None,
        "kept": result.skipped,
        "frames": result.frames,
        "damage": result.damage(),
        "error": result.error,
        "messages": result.messages,
    }
