"""Files written whole or not at all: new contents go to a temporary file
beside the target, renamed over it only when complete (and checked)."""

from __future__ import annotations

import contextlib
import functools
import os
import secrets
import socket
import stat
import time
from collections.abc import Collection, Iterator
from pathlib import Path

#: Every staged file's name begins so, which is how a later run knows it.
STAGED_PREFIX = ".vekanim-"
STAGED_SUFFIX = ".tmp"
#: A staged file older than this was left by a run that was killed.
STALE_AFTER = 3600.0


@contextlib.contextmanager
def written(path: Path) -> Iterator[Path]:
    """A temporary name beside `path` to write to: renamed to `path` when the
    block ends, removed when it fails or is interrupted, so that no
    half-written file is ever left under the file's name."""
    tmp = path.with_name(f".{path.name}.{os.getpid()}.part")
    try:
        yield tmp
        os.replace(tmp, path)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise


def write_beside(path: str | os.PathLike[str], data: bytes) -> str:
    """Writes `data` to a new temporary file in the folder of `path`'s real
    target (through a symbolic link: the link's target), with the target's
    permission bits when it exists, flushed to disk; returns its name. The
    caller renames it over the target (os.replace) or removes it. Raises
    OSError; nothing is left behind then."""
    target = os.path.realpath(path)
    folder, base = os.path.split(target)
    temp = os.path.join(folder, staged_name(base))
    try:
        mode: int | None = stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        mode = None
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666 if mode is None else mode)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        if mode is not None:
            os.chmod(temp, mode)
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
