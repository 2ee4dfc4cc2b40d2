"""Files written whole or not at all, by one policy for every writer of the
package: the new contents go to a staged file beside the target (beside a
symbolic link's target, which is the file replaced), created with the
permission bits of the file it replaces, flushed to disk, and renamed over
the target only when complete (and checked); on any failure the staged file
is removed and the target is left as it was. Staged files are named by
staged_name(), so that a later run removes those a killed run left
(remove_stale).

    with written(path) as tmp:        # write to tmp by name, check it if needed
        picture.save(tmp, format="PNG")

    write_whole(path, data)           # the same for bytes at hand

A writer that commits several files together (an animation and its
palette) stages each with write_beside() and renames them itself.
"""

from __future__ import annotations

import contextlib
import functools
import os
import secrets
import socket
import stat
import time
from collections.abc import Callable, Collection, Iterable, Iterator
from pathlib import Path

StrPath = str | os.PathLike[str]

#: Every staged file's name begins so, which is how a later run knows it.
STAGED_PREFIX = ".vekanim-"
STAGED_SUFFIX = ".tmp"
#: A staged file older than this was left by a run that was killed.
STALE_AFTER = 3600.0


def _stage(path: StrPath) -> tuple[str, str, int | None]:
    """(the real target, a new empty staged file beside it, the target's
    permission bits or None when there is no target yet)."""
    target = os.path.realpath(path)
    folder, base = os.path.split(target)
    temp = os.path.join(folder, staged_name(base))
    try:
        mode: int | None = stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        mode = None
    os.close(os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666 if mode is None else mode))
    return target, temp, mode


def _seal(temp: str, mode: int | None) -> None:
    """Gives a staged file the target's mode (what the umask took away) and
    flushes it to disk."""
    if mode is not None:
        os.chmod(temp, mode)
    fd = os.open(temp, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@contextlib.contextmanager
def written(path: StrPath) -> Iterator[Path]:
    """A new, empty staged file beside `path` to write to by name: when the
    block ends it is flushed to disk, given the permission bits of the file
    it replaces, and renamed over `path` (through a symbolic link: over the
    link's target); when the block fails or is interrupted it is removed,
    so that no half-written file is ever left under the target's name and
    an existing target is kept."""
    target, temp, mode = _stage(path)
    try:
        yield Path(temp)
        _seal(temp, mode)
        os.replace(temp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
    with contextlib.suppress(OSError):
        fd = os.open(os.path.dirname(target), os.O_RDONLY | os.O_CLOEXEC)
        try:
            os.fsync(fd)  # the rename itself
        finally:
            os.close(fd)


def write_whole(path: StrPath, data: bytes, check: Callable[[Path], None] | None = None) -> None:
    """Writes `data` to `path` by the policy of written(); `check` is called
    with the staged file's name before it replaces the target, and stops
    the replacement by raising."""
    with written(path) as temp:
        with open(temp, "wb") as f:
            f.write(data)
        if check is not None:
            check(temp)


def write_beside(path: StrPath, data: bytes | Iterable[bytes]) -> str:
    """The first half of written() for a commit of several files: writes
    `data` (bytes, or its parts one after another) to a new staged file
    beside `path`'s real target, with the
    target's permission bits, flushed to disk; returns its name. The caller
    renames it over the target (os.replace) or removes it. Raises OSError;
    nothing is left behind then."""
    _, temp, mode = _stage(path)
    try:
        with open(temp, "wb") as f:
            for part in (data,) if isinstance(data, bytes) else data:
                f.write(part)
        _seal(temp, mode)
    except BaseException:
        os.unlink(temp)
        raise
    return temp


@functools.cache
def _process_mark() -> str:
    """This process's host, start time (seconds since the epoch) and id: a
    staged file's name says which run left it."""
    host = "".join(c if c.isalnum() or c in "-_" else "_" for c in socket.gethostname()) or "host"
    try:
        with open("/proc/self/stat", "rb") as f:
            ticks = int(f.read().rsplit(b")", 1)[1].split()[19])
        with open("/proc/stat", "rb") as f:
            boot = next(int(line.split()[1]) for line in f if line.startswith(b"btime"))
        started = boot + ticks // os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError, StopIteration):
        started = int(time.time())
    return f"{host}.{started}.{os.getpid()}"


def staged_name(base: str) -> str:
    """The name of a new staged file for the target named `base`:
    ``.vekanim-BASE.HOST.START.PID.RANDOM.tmp``."""
    return f"{STAGED_PREFIX}{base}.{_process_mark()}.{secrets.token_hex(4)}{STAGED_SUFFIX}"


def remove_stale(folder: str | os.PathLike[str], keep: Collection[str] = (), age: float = STALE_AFTER) -> list[str]:
    """Removes the staged files that runs left in `folder` (regular files
    named by staged_name, not changed for `age` seconds), except the names
    in `keep` (a pending commit's). Returns the names removed; files that
    cannot be removed are left alone."""
    removed: list[str] = []
    now = time.time()
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return removed
    for entry in entries:
        if not (entry.name.startswith(STAGED_PREFIX) and entry.name.endswith(STAGED_SUFFIX)) or entry.name in keep:
            continue
        try:
            st = entry.stat(follow_symlinks=False)
            if stat.S_ISREG(st.st_mode) and now - st.st_mtime > age:
                os.unlink(entry.path)
                removed.append(entry.name)
        except OSError:
            continue
    return removed
