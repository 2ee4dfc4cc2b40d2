"""Folders handled by descriptor: renameat2(2), a lock file that runs
take turns on, what is at a name (never followed), removal of a tree
without following links."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import fcntl
import os
import platform
import shutil
import stat
import sys
from collections.abc import Iterator

from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.safe_open import kind

#: renameat2(2): its number on the machines the package runs on.
_RENAMEAT2 = {"x86_64": 316, "aarch64": 276}.get(platform.machine())
RENAME_NOREPLACE = 1
RENAME_EXCHANGE = 2
_libc = ctypes.CDLL(None, use_errno=True)
_libc.syscall.restype = ctypes.c_long


def syscall(number: int | None, *args: object) -> int:
    """A system call that Python has no binding for, by its number; its
    result, or OSError with its errno (ENOSYS where there is no number)."""
    if number is None:
        raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS))
    result = _libc.syscall(number, *args)
    if result < 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))
    return int(result)


class OutputRefused(OSError):
    """An output that is not written, in one line (also ``strerror``)."""

    def __init__(self, message: str) -> None:
        super().__init__(0, message)
        self.strerror = message

    def __str__(self) -> str:
        return f"{self.strerror}"


def renameat2(dir_fd: int, old: str, new: str, flags: int) -> None:
    """renameat2(2) between two names of the folder `dir_fd`; OSError with
    the system's errno (EINVAL where the file system cannot do `flags`)."""
    syscall(_RENAMEAT2, dir_fd, os.fsencode(old), dir_fd, os.fsencode(new), flags)


@contextlib.contextmanager
def lock_file(dir_fd: int, name: str, shown: str, *, wait: bool = True) -> Iterator[None]:
    """Holds an exclusive lock on the lock file `name` in the folder `dir_fd`
    (created when missing; never truncated): first without waiting, then,
    with `wait`, after one line saying whose turn it waits for; without,
    OutputRefused."""
    fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=dir_fd)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OutputRefused(f"{display(shown)}: the lock file is {kind(os.fstat(fd).st_mode)}: refused")
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if not wait:
                raise OutputRefused(f"{display(shown)}: another run is writing it: refused") from None
            print(f"waiting for another run writing {display(shown)} to finish", file=sys.stderr, flush=True)
            fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)  # closing releases the lock


def entry(dir_fd: int, name: str) -> os.stat_result | None:
    try:
        return os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return None


def remove(dir_fd: int, name: str) -> None:
    """Removes the entry `name` of `dir_fd`, a folder with all it holds
    (links never followed)."""
    st = entry(dir_fd, name)
    if st is None:
        return
    if stat.S_ISDIR(st.st_mode):
        shutil.rmtree(name, dir_fd=dir_fd)
    else:
        os.unlink(name, dir_fd=dir_fd)
