"""Putting a verified animation and its palette in place as a whole.

The palette goes first, then the animation. A palette that only gains
entries leaves every animation drawing as before at any interruption. A
palette of the animation's own that is replaced (entries change) is
recorded, with its animation, in a pending record beside the palette
before either is renamed; a later run finishes that pair (the palette is in
place: the animation follows) or undoes it (nothing was renamed yet: the
staged files go). Runs writing into the same folders take turns, under a
lock file in each folder.
"""

from __future__ import annotations

import contextlib
import json
import os
import stat
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass

from vekanim_tools._core.atomic import STAGED_PREFIX, STAGED_SUFFIX, remove_stale, staged_name
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.root import Root, relative_name
from vekanim_tools._core.safe_open import RegularFile, open_regular, read_regular
from vekanim_tools._core.staging import OutputRefused, lock_file

PENDING_SUFFIX = ".pending.json"


@dataclass(frozen=True)
class Staged:
    """A verified file waiting beside its target."""

    staged: str
    target: str
    #: The folder both are in, open (the caller's); renames go relative to
    #: it. None: by the names.
    dir_fd: int | None = None

    def rename(self) -> None:
        if self.dir_fd is None:
            os.replace(self.staged, self.target)
        else:
            fd = self.dir_fd
            os.rename(os.path.basename(self.staged), os.path.basename(self.target), src_dir_fd=fd, dst_dir_fd=fd)


#: The lock file that runs writing into one folder take turns on.
LOCK_NAME = ".vekanim-build.lock"


@contextlib.contextmanager
def folders_locked(folders: Sequence[str | int]) -> Iterator[None]:
    """Holds an exclusive lock on the lock file (LOCK_NAME, see
    _core.staging.lock_file) of each folder (a name, or a descriptor that
    stays the caller's), in one order for every run, so that two runs
    cannot wait on each other."""
    with contextlib.ExitStack() as stack:
        by_folder: dict[tuple[int, int], tuple[int, str]] = {}
        for folder in folders:
            if isinstance(folder, int):
                fd, shown = folder, f"the folder open as {folder}"
            else:
                fd, shown = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC), folder
                stack.callback(os.close, fd)
            st = os.fstat(fd)
            by_folder.setdefault((st.st_dev, st.st_ino), (fd, shown))
        for key in sorted(by_folder):
            fd, shown = by_folder[key]
            stack.enter_context(lock_file(fd, LOCK_NAME, shown))
        yield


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
    where = {"dir_fd": files[0].dir_fd} if files[0].dir_fd is not None else {}
    name = record if record is None or not where else os.path.basename(record)
    if name is not None:
        data = json.dumps([{"staged": f.staged, "target": f.target} for f in files]).encode()
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644, **where)
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
    for f in files:
        f.rename()
    if name is not None:
        os.unlink(name, **where)


@dataclass
class OutFolder:
    """A folder written into, open; the target's name in it."""

    fd: int
    path: str
    target: str


def out_folder(stack: contextlib.ExitStack, target: str, beneath: str | None) -> OutFolder:
    """The folder of `target` made and opened (with `beneath`: from that
    folder's descriptor down, no link leading out of it; the entry where the
    file goes may not be a link)."""
    folder, base = os.path.split(target)
    if beneath is None:
        os.makedirs(folder, exist_ok=True)
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    else:
        rel = relative_name(folder, beneath)
        if rel is None:
            raise OutputRefused(f"{display(target)}: not inside {display(beneath)}: refused")
        try:
            with Root(beneath) as top:
                sub = top.makedirs(rel)
            fd, sub.fd = sub.fd, -1
        except OSError as e:
            raise OutputRefused(f"{display(target)}: {e.strerror or e}") from None
    stack.callback(os.close, fd)
    st = _entry(fd, base)
    if st is not None and beneath is not None and stat.S_ISLNK(st.st_mode):
        raise OutputRefused(f"{display(target)}: a symbolic link is where the palette goes: refused")
    return OutFolder(fd, folder, target)


def _entry(fd: int, name: str) -> os.stat_result | None:
    try:
        return os.stat(name, dir_fd=fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def stage(out: OutFolder, data: bytes | Iterable[bytes]) -> Staged:
    """A new staged file beside the target, created in its folder (never
    through a link), with the target's permission bits, flushed to disk."""
    base = os.path.basename(out.target)
    name = staged_name(base)
    old = _entry(out.fd, base)
    mode = stat.S_IMODE(old.st_mode) if old is not None and stat.S_ISREG(old.st_mode) else None
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 0o666 if mode is None else mode, dir_fd=out.fd)
    try:
        with os.fdopen(fd, "wb") as f:
            for part in (data,) if isinstance(data, bytes) else data:
                f.write(part)
            if mode is not None:
                os.fchmod(f.fileno(), mode)
            f.flush()
            os.fsync(f.fileno())
    except BaseException:
        os.unlink(name, dir_fd=out.fd)
        raise
    return Staged(os.path.join(out.path, name), out.target, out.fd)


def reopen(item: Staged) -> RegularFile:
    assert item.dir_fd is not None
    return open_regular(os.path.basename(item.staged), follow_links=False, dir_fd=item.dir_fd, shown=item.staged)
