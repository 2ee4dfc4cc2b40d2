"""Files written whole or not at all, by one policy for every writer of the
package: the new contents go to a temporary file beside the target (beside
a symbolic link's target, which is the file replaced), created with the
permission bits of the file it replaces, flushed to disk, and renamed over
the target only when complete (and checked); on any failure the temporary
file is removed and the target is left as it was.

    with written(path) as tmp:        # write to tmp by name, check it if needed
        picture.save(tmp, format="PNG")

    write_whole(path, data)           # the same for bytes at hand
"""

from __future__ import annotations

import contextlib
import os
import secrets
import stat
from collections.abc import Callable, Iterator
from pathlib import Path

StrPath = str | os.PathLike[str]


def _mode_of(target: str) -> int | None:
    """The permission bits of an existing target, None when there is none."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except OSError:
        return None


def _sync(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


@contextlib.contextmanager
def written(path: StrPath) -> Iterator[Path]:
    """A new, empty temporary file beside `path` to write to by name: when
    the block ends it is flushed to disk, given the permission bits of the
    file it replaces, and renamed over `path` (through a symbolic link: over
    the link's target); when the block fails or is interrupted it is
    removed, so that no half-written file is ever left under the target's
    name and an existing target is kept."""
    target = os.path.realpath(path)
    folder, base = os.path.split(target)
    temp = os.path.join(folder, f".{base}.{secrets.token_hex(4)}.part")
    mode = _mode_of(target)
    os.close(os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666 if mode is None else mode))
    try:
        yield Path(temp)
        if mode is not None:
            os.chmod(temp, mode)  # what the umask took away
        _sync(temp)
        os.replace(temp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
    with contextlib.suppress(OSError):
        _sync(folder)  # the rename itself


def write_whole(path: StrPath, data: bytes, check: Callable[[Path], None] | None = None) -> None:
    """Writes `data` to `path` by the policy of written(); `check` is called
    with the temporary file's name before it replaces the target, and
    stops the replacement by raising."""
    with written(path) as temp:
        with open(temp, "wb") as f:
            f.write(data)
        if check is not None:
            check(temp)
