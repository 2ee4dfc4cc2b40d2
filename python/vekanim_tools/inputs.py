"""The animation files that a command's inputs name: files as given,
folders searched with their subfolders for names ending in ``.vek`` (any
case). Problems (an empty name, a folder without animations or one that
cannot be read) are reported through a callback, one line each."""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

from vekanim_tools._core.jsonbytes import display

VEK_SUFFIX = ".vek"


@dataclass(frozen=True)
class Found:
    """An animation file, and the folder input it was found in (None for a
    file named as an input)."""

    path: Path
    root: Path | None


def find_animations(inputs: Sequence[str], error: Callable[[str], None]) -> tuple[list[Found], int]:
    """The animation files of `inputs` in order (each folder's sorted), and
    the number of inputs that gave nothing (reported through `error`)."""
    found: list[Found] = []
    failed = 0
    for text in inputs:
        if not text:
            error("an empty name is not a file or folder")
            failed += 1
            continue
        root = Path(text)
        if not root.is_dir():
            # Not a folder: a file, or a name whose reader reports it.
            found.append(Found(root, None))
            continue
        files: list[Path] = []
        unreadable: list[OSError] = []
        for folder, _, names in os.walk(root, onerror=unreadable.append):
            files += [p for p in map(Path(folder).joinpath, names) if p.suffix.lower() == VEK_SUFFIX and p.is_file()]
        for e in unreadable:
            error(f"{display(e.filename)}: cannot read this folder: {e.strerror or e}")
        failed += len(unreadable)
        if not files:
            error(f"{display(text)}: no {VEK_SUFFIX} files in this folder")
            failed += 1
        found += [Found(p, root) for p in sorted(files)]
    return found, failed
