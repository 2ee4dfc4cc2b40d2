"""Putting a verified animation and its palette in place as a whole.

The palette goes first, then the animation. A palette that only gains
entries leaves every animation drawing as before at any interruption. A
palette of the animation's own that is replaced (entries change) is
recorded, with its animation, in a pending record beside the palette
before either is renamed; a later run finishes that pair (the palette is in
place: the animation follows) or undoes it (nothing was renamed yet: the
staged files go). Runs writing into the same folders take turns, under a
lock on each folder.
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass

from vekanim_tools._core.atomic import STAGED_PREFIX, STAGED_SUFFIX, remove_stale
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.safe_open import read_regular

PENDING_SUFFIX = ".pending.json"


@dataclass(frozen=True)
class Staged:
    """A verified file waiting beside its target."""

    staged: str
    target: str


@contextlib.contextmanager
def folders_locked(folders: Sequence[str]) -> Iterator[None]:
    """Holds an exclusive lock on each folder (in one order for every run,
    so that two runs cannot wait on each other)."""
    fds: list[int] = []
    try:
        by_file: dict[tuple[int, int], int] = {}
        for folder in folders:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            fds.append(fd)
            st = os.fstat(fd)
            by_file.setdefault((st.st_dev, st.st_ino), fd)
        for key in sorted(by_file):
            fcntl.flock(by_file[key], fcntl.LOCK_EX)
        yield
    finally:
        for fd in fds:
            os.close(fd)  # closing releases the lock


def pending_record(palette_target: str) -> str:
    folder, base = os.path.split(palette_target)
    return os.path.join(folder, f"{STAGED_PREFIX}{base}{PENDING_SUFFIX}")


def _records(folder: str) -> list[str]:
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return [os.path.join(folder, n) for n in sorted(names) if n.startswith(STAGED_PREFIX) and n.endswith(PENDING_SUFFIX)]


def settle(folders: Sequence[str]) -> list[str]:
    """Finishes or undoes the pending pairs that interrupted runs left in
    `folders`, then removes their stale staged files. Returns one note per
    pair settled."""
    notes = []
    unsettled: set[str] = set()
    for folder in dict.fromkeys(folders):
        for record in _records(folder):
            try:
                pair = [Staged(**item) for item in json.loads(read_regular(record))]
            except (OSError, ValueError, TypeError) as e:
                notes.append(f"{display(record)}: an unreadable pending record is left alone ({getattr(e, "strerror", None) or e})")
                unsettled.add(folder)  # its staged files may be the record's
                continue
            if not pair or not all(_ours(item, folders) for item in pair):
                # Not one this tool wrote (a folder from others can hold anything):
                # nothing it names is renamed or removed.
                notes.append(
                    f"{display(record)}: a pending record that names files other than staged files beside their"
                    " targets in the folders being written is left alone"
                )
                unsettled.add(folder)
                continue
            notes.append(_settle_pair(pair))
            os.unlink(record)
    for folder in dict.fromkeys(folders):
        if folder not in unsettled:
            remove_stale(folder)
    return notes


def _ours(item: Staged, folders: Sequence[str]) -> bool:
    """Whether a recorded pair member is one that put_in_place records: a
    staged file named after its target, beside it, in one of `folders`."""
    if not (isinstance(item.staged, str) and isinstance(item.target, str)):
        return False
    folder, base = os.path.split(item.target)
    staged_folder, staged_base = os.path.split(item.staged)
    return (
        folder in folders
        and staged_folder == folder
        and staged_base.startswith(f"{STAGED_PREFIX}{base}.")
        and staged_base.endswith(STAGED_SUFFIX)
    )


def _settle_pair(pair: list[Staged]) -> str:
    first, *rest = pair
    if os.path.lexists(first.staged):
        # Nothing was renamed: the run is undone.
        for item in pair:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(item.staged)
        return f"{display(first.target)}: an interrupted build was undone (nothing of it had been put in place)"
    for item in rest:
        if os.path.lexists(item.staged):
            os.replace(item.staged, item.target)
    return f"{display(rest[-1].target if rest else first.target)}: an interrupted build was finished"


def put_in_place(files: Sequence[Staged], *, pending: bool) -> None:
    """Renames the staged files over their targets, in order. With
    `pending` the pair is recorded first (beside the first target), so that
    an interruption is finished or undone by the next run."""
    record = pending_record(files[0].target) if pending else None
    if record is not None:
        data = json.dumps([{"staged": f.staged, "target": f.target} for f in files]).encode()
        fd = os.open(record, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
    for f in files:
        os.replace(f.staged, f.target)
    if record is not None:
        os.unlink(record)
