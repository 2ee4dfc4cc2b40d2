"""Files written whole or not at all: new contents go to a temporary file
beside the target, renamed over it only when complete (and checked)."""

from __future__ import annotations

import contextlib
import os
import secrets
import stat
from collections.abc import Iterator
from pathlib import Path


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
    temp = os.path.join(folder, f".{base}.{secrets.token_hex(4)}.tmp")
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
