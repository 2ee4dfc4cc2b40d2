"""Folders handled by descriptor: renameat2(2), a lock file that runs
take turns on, what is at a name (never followed), removal of a tree
without following links, entries carried from one folder to another, and
files synced together."""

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
import threading
from collections.abc import Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor

from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.safe_open import kind

#: renameat2(2): its number on the machines the package runs on.
_RENAMEAT2 = {"x86_64": 316, "aarch64": 276}.get(platform.machine())
RENAME_NOREPLACE = 1
#: A new file, never one already there nor through a link.
NEW_FILE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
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


def carry_file(src: int, name: str, dst: int, st: os.stat_result) -> None:
    """The entry `name` of folder `src` (a link or a regular file, `st` its
    status) put into folder `dst` under the same name: a link made again,
    a file hard-linked, or copied and synced where it cannot be linked."""
    if stat.S_ISLNK(st.st_mode):
        os.symlink(os.readlink(name, dir_fd=src), name, dir_fd=dst)
        return
    try:
        os.link(name, name, src_dir_fd=src, dst_dir_fd=dst, follow_symlinks=False)
        return
    except OSError as e:
        if e.errno not in (errno.EXDEV, errno.EPERM, errno.EMLINK, errno.EACCES):
            raise
    rfd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=src)
    try:
        wfd = os.open(name, NEW_FILE, stat.S_IMODE(st.st_mode), dir_fd=dst)
        try:
            while chunk := os.read(rfd, 1 << 20):
                os.write(wfd, chunk)
            os.fsync(wfd)
        finally:
            os.close(wfd)
    finally:
        os.close(rfd)


def sync_files(files: Sequence[tuple[int, str]], threads: int) -> None:
    """Syncs the files (folder descriptor, name) with their calls issued
    together on `threads` threads, so that the file system can commit them
    at once; raises the first failure once all are done."""
    if not files:
        return
    threads = max(1, min(len(files), threads))
    # Each thread takes the next file as it is free: no task waits per file.
    left = iter(files)
    lock = threading.Lock()

    def work() -> None:
        while True:
            with lock:
                item = next(left, None)
            if item is None:
                return
            _sync_file(*item)

    with ThreadPoolExecutor(max_workers=threads) as pool:
        for done in [pool.submit(work) for _ in range(threads)]:
            done.result()


def _sync_file(folder: int, name: str) -> None:
    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def umask() -> int:
    """The process's file mode creation mask (read, and put back)."""
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
