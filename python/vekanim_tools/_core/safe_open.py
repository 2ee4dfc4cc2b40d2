"""Opening files that strangers made: only regular files, opened once,
without ever blocking.

A name in an archive can be a FIFO (opening it for reading waits for a
writer forever), a device (``/dev/zero`` never ends) or a folder. Every
reader of this package opens its inputs here: with ``O_NONBLOCK`` (so that
opening a FIFO returns at once), then ``fstat`` on the descriptor, refusing
anything that is not a regular file and saying what it is. What was opened
is then used through that descriptor only: by reading it, or by handing the
native code ``/proc/self/fd/N``, which names the very file already open
(not a second look-up of the name, which could meanwhile lead elsewhere).

    with open_regular("walk.vek") as f:
        head = f.read_at(0, 64)
        f.size, f.identity, f.native_name
"""

from __future__ import annotations

import errno
import io
import os
import stat
from pathlib import Path

from vekanim_tools.errors import MissingFile, NotRegularFile as NotRegularFile, StrPath as StrPath  # also importable from here

_KINDS = (
    (stat.S_ISDIR, "a folder"),
    (stat.S_ISFIFO, "a FIFO (named pipe)"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISLNK, "a symbolic link"),
)


def kind(mode: int) -> str:
    """What an entry of this st_mode is, in words: "a FIFO (named pipe)"."""
    for test, words in _KINDS:
        if test(mode):
            return words
    return "a regular file" if stat.S_ISREG(mode) else "an unknown kind of file"


class RegularFile:
    """A regular file open for reading, by its descriptor."""

    def __init__(self, fd: int, name: StrPath) -> None:
        self.fd = fd
        self.name = os.fsencode(name)
        st = os.fstat(fd)
        self.size = st.st_size
        #: (device, inode): the file itself, however it was named.
        self.identity = (st.st_dev, st.st_ino)

    @property
    def native_name(self) -> bytes:
        """A name under which the native code opens exactly this file."""
        return os.fsencode(f"/proc/self/fd/{self.fd}")

    def real_path(self) -> str:
        """The file's path with every link resolved, as the system sees the
        open file."""
        return os.readlink(f"/proc/self/fd/{self.fd}")

    def read_at(self, offset: int, count: int) -> bytes:
        """Up to `count` bytes from `offset` (fewer at the end of the file);
        never more than the file holds, whatever `count` is."""
        count = max(0, min(count, self.size - offset))
        parts: list[bytes] = []
        while count > 0:
            chunk = os.pread(self.fd, min(count, 1 << 24), offset)
            if not chunk:
                break
            parts.append(chunk)
            offset += len(chunk)
            count -= len(chunk)
        return b"".join(parts)

    def stream(self) -> io.BufferedReader:
        """A binary stream over the open file, from its start; closing it
        leaves the file open."""
        return io.BufferedReader(io.FileIO(self.fd, closefd=False))

    def read_all(self) -> bytes:
        return self.read_at(0, self.size)

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self) -> RegularFile:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def open_regular(
    path: StrPath, *, follow_links: bool = True, dir_fd: int | None = None, shown: StrPath | None = None
) -> RegularFile:
    """Opens `path` (relative to the folder open as `dir_fd` when given) for
    reading without blocking; raises NotRegularFile for anything but a
    regular file (with `follow_links` false also for a symbolic link),
    MissingFile when nothing is there, OSError when it cannot be opened.
    `shown` names it in messages."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | (0 if follow_links else os.O_NOFOLLOW)
    name = os.fsencode(shown if shown is not None else path)
    try:
        fd = os.open(os.fsencode(path), flags, dir_fd=dir_fd)
    except OSError as e:
        if not follow_links and e.errno == errno.ELOOP:  # the last component is a link
            raise NotRegularFile("a symbolic link", name) from None
        if e.errno == errno.ENOENT:
            raise MissingFile(name) from None
        raise
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise NotRegularFile(kind(mode), name)
        return RegularFile(fd, name)
    except BaseException:
        os.close(fd)
        raise


def read_regular(path: StrPath) -> bytes:
    """The whole contents of the regular file `path` (see open_regular); for
    small files such as palettes and descriptions."""
    with open_regular(path) as f:
        return f.read_all()


def identity(path: StrPath) -> tuple[int, int] | None:
    """(device, inode) of what `path` leads to, links followed; None when
    nothing is there yet."""
    try:
        st = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    return st.st_dev, st.st_ino


def is_within(path: StrPath, folder: StrPath) -> bool:
    """Whether `path` is `folder` or lies under it, both taken as they are
    (make them absolute, or real, first)."""
    p, f = Path(os.fsdecode(path)), Path(os.fsdecode(folder))
    return p == f or f in p.parents
