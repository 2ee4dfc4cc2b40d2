"""A folder opened once, and every file inside it opened from that
descriptor, so that no link, ``..`` or race leads out of it.

A name inside the folder is resolved by the kernel with ``openat2`` and
``RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS``. Where that call is missing or
forbidden (``ENOSYS``, ``EPERM`` under some sandboxes) the name is walked one
component at a time, each opened with ``O_NOFOLLOW`` relative to the
folder reached so far, with the same rules: a link that stays inside is
followed, one that leads out (absolute, or by ``..`` above the folder) is
refused, ``..`` goes back to the folder it came from (never a second look
at the name). Only regular files are opened, without blocking; what is
decided about the file (its kind, its size) and what is read from it come
from the same descriptor.

A hard link cannot be told from its target: a file that another name
outside the folder also reaches is read like any other.

    with Root("mods/x") as top:
        with top.open("walk.vek") as f:          # a RegularFile
            head = f.read_at(0, 64)
        pal = top.search("sub/dir", b"pal/main.pal")   # nearest first, or None
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import platform
import stat
import struct
from collections.abc import Iterator

from vekanim_tools._core.folders import syscall
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.safe_open import NotRegularFile, RegularFile, StrPath, kind

#: openat2(2): its number on the machines the package runs on.
_OPENAT2 = {"x86_64": 437, "aarch64": 437}.get(platform.machine())
_RESOLVE_NO_MAGICLINKS = 0x02
_RESOLVE_BENEATH = 0x08
_OPEN_HOW = struct.Struct("=QQQ")  # flags, mode, resolve
#: The characters of a name that a refusal shows at most.
NAME_LIMIT = 200
#: How many links one name may pass through, as the kernel counts them.
MAX_LINKS = 40
_READ = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | getattr(os, "O_NOCTTY", 0)
_DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
_PATH = getattr(os, "O_PATH", os.O_RDONLY) | os.O_NOFOLLOW | os.O_CLOEXEC

#: Whether openat2 answers here; set to False once it does not, and by
#: tests that try the walk.
use_openat2 = _OPENAT2 is not None


class OutsideRoot(OSError):
    """A name that leads out of the folder it is opened in; the message
    (also ``strerror``) is one line naming both, and why."""

    def __init__(self, name: bytes, root: str) -> None:
        if name.startswith(b"/"):
            why = "is absolute"
        elif b".." in name.split(b"/"):
            why = "climbs with '..'"
        else:
            why = f"leads outside {display(root)} through a link"
        message = f"'{display(name, NAME_LIMIT)}' {why}: refused, only files inside {display(root)} are read"
        super().__init__(errno.EXDEV, message)
        self.strerror = message
        self.filename = None

    def __str__(self) -> str:
        return f"{self.strerror}"


def _openat2(dirfd: int, name: bytes, flags: int) -> int:
    how = ctypes.create_string_buffer(_OPEN_HOW.pack(flags, 0, _RESOLVE_BENEATH | _RESOLVE_NO_MAGICLINKS))
    while True:
        try:
            return syscall(_OPENAT2, dirfd, name, how, _OPEN_HOW.size)
        except OSError as e:
            if e.errno not in (errno.EINTR, errno.EAGAIN):
                raise


def _parts(name: bytes) -> list[bytes]:
    return [p for p in name.split(b"/") if p and p != b"."]


class Root:
    """A folder open as a directory descriptor (see the module)."""

    def __init__(self, path: StrPath, *, dir_fd: int | None = None) -> None:
        self.path = os.path.abspath(os.fsdecode(path))
        #: The folder as it was given, which messages show.
        self.given = os.fsdecode(path)
        self.fd = os.open(os.fsencode(path), _DIR, dir_fd=dir_fd)
        st = os.fstat(self.fd)
        self.identity = (st.st_dev, st.st_ino)
        #: (device, inode) of every file opened through this folder and the
        #: folders opened from it: what a writer must not write over.
        self.seen: dict[tuple[int, int], str] = {}

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self) -> Root:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def shown(self, name: StrPath) -> str:
        """How a name inside the folder is shown: joined to the folder as it
        was given."""
        return os.path.join(self.given, os.fsdecode(name))

    # ------------------------------------------------------------ resolving

    def _resolve(self, name: bytes, flags: int) -> int:
        """A descriptor opened with `flags` for `name` inside the folder."""
        global use_openat2
        if name.startswith(b"/"):
            raise OutsideRoot(name, self.path)
        if use_openat2:
            try:
                return _openat2(self.fd, name or b".", flags)
            except OSError as e:
                if e.errno == errno.EXDEV:
                    raise OutsideRoot(name, self.path) from None
                if e.errno not in (errno.ENOSYS, errno.EPERM):
                    e.filename = self.shown(name)
                    raise
                use_openat2 = False
        return self._walk(name, flags)

    def _walk(self, name: bytes, flags: int) -> int:
        """What openat2 does beneath the folder, one component at a time."""
        todo = _parts(name)
        stack = [os.dup(self.fd)]  # the folders walked through, the root first
        links = 0
        try:
            while todo:
                part = todo.pop(0)
                if part == b"..":
                    if len(stack) == 1:
                        raise OutsideRoot(name, self.path)
                    os.close(stack.pop())
                    continue
                last = not todo
                try:
                    fd = os.open(part, (flags if last else _PATH) | os.O_NOFOLLOW, dir_fd=stack[-1])
                except OSError as e:
                    e.filename = self.shown(name)
                    if not (last and e.errno in (errno.ELOOP, errno.ENOTDIR)):
                        raise
                    fd = os.open(part, _PATH, dir_fd=stack[-1])  # a link, or what the error was about
                    if not stat.S_ISLNK(os.fstat(fd).st_mode):
                        os.close(fd)
                        if e.errno != errno.ELOOP or links >= MAX_LINKS:
                            raise
                        links += 1  # a link a moment ago, replaced since: looked at again
                        todo.insert(0, part)
                        continue
                mode = os.fstat(fd).st_mode
                if stat.S_ISLNK(mode):
                    try:
                        target = os.readlink(b"", dir_fd=fd)  # the very link looked at
                    finally:
                        os.close(fd)
                    links += 1
                    if links > MAX_LINKS:
                        raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), self.shown(name))
                    if target.startswith(b"/"):
                        raise OutsideRoot(name, self.path)
                    todo[:0] = _parts(target)
                    if not todo:  # a link to its own folder, last
                        return os.open(b".", flags, dir_fd=stack[-1])
                    continue
                if last:
                    return fd
                if not stat.S_ISDIR(mode):
                    os.close(fd)
                    raise OSError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), self.shown(name))
                stack.append(fd)
            return os.open(b".", flags, dir_fd=stack[-1])
        finally:
            for fd in stack:
                os.close(fd)

    # ------------------------------------------------------------- opening

    def open(self, name: StrPath) -> RegularFile:
        """The regular file `name` (relative to the folder) open for reading.
        Raises OutsideRoot for a name or link that leads out, NotRegularFile
        for anything else than a regular file, OSError when it is not
        there."""
        raw = os.fsencode(name)
        fd = self._resolve(raw, _READ)
        try:
            mode = os.fstat(fd).st_mode
            if not stat.S_ISREG(mode):
                raise NotRegularFile(kind(mode), self.shown(raw))
            f = RegularFile(fd, self.shown(raw))
        except BaseException:
            os.close(fd)
            raise
        self.seen.setdefault(f.identity, os.fsdecode(f.name))
        return f

    def read(self, name: StrPath) -> bytes:
        """The whole of the regular file `name` (see open)."""
        with self.open(name) as f:
            return f.read_all()

    def folder(self, name: StrPath) -> Root:
        """The folder `name` inside this one, opened as a Root of its own
        (its path shown joined to this one's)."""
        raw = os.fsencode(name)
        fd = self._resolve(raw, _DIR)
        try:
            sub = Root.__new__(Root)
            sub.path, sub.given, sub.fd = os.path.join(self.path, os.fsdecode(raw)), self.shown(raw), fd
            st = os.fstat(fd)
            sub.identity = (st.st_dev, st.st_ino)
            sub.seen = self.seen
            return sub
        except BaseException:
            os.close(fd)
            raise

    def makedirs(self, name: StrPath) -> Root:
        """The folder `name` inside this one, made (with the folders above
        it) where missing, each beneath this folder's descriptor; opened as
        folder() opens it."""
        made = b""
        for part in _parts(os.fsencode(name)):
            above, made = made, (made + b"/" + part if made else part)
            try:
                self.folder(made).close()
            except FileNotFoundError:
                with self.folder(above) as parent:
                    with contextlib.suppress(FileExistsError):
                        os.mkdir(part, 0o777, dir_fd=parent.fd)
        return self.folder(made)

    def names(self, name: StrPath = b"") -> list[str]:
        """The entries of the folder `name` inside this one, sorted."""
        with self.folder(name) as sub:
            return sorted(os.listdir(sub.fd))

    def lstat(self, name: StrPath) -> os.stat_result | None:
        """What is at `name` (its last component not followed), or None."""
        raw = os.fsencode(name)
        head, _, tail = raw.rpartition(b"/")
        try:
            with self.folder(head) as sub:
                return os.stat(tail or b".", dir_fd=sub.fd, follow_symlinks=False)
        except (FileNotFoundError, NotADirectoryError):
            return None

    def search(self, start: StrPath, reference: bytes) -> RegularFile | None:
        """The palette search confined to the folder: `reference` tried in
        the folder `start` (relative to this one), then in each folder above
        it up to this one, nearest first; each candidate is opened from this
        folder's descriptor downwards, never by climbing. None when no
        candidate is there; a candidate that is there but refused (outside,
        not a regular file) raises."""
        for candidate in candidates(os.fsencode(start), reference):
            try:
                return self.open(candidate)
            except (FileNotFoundError, NotADirectoryError):
                continue
        return None


def candidates(start: bytes, reference: bytes) -> Iterator[bytes]:
    """The names the search tries, nearest first: `reference` joined with
    `start` (a relative folder inside the root) and with each folder above
    it, the root last."""
    parts = _parts(start)
    while True:
        yield b"/".join([*parts, reference])
        if not parts:
            return
        parts.pop()


def relative_name(path: StrPath, folder: StrPath) -> str | None:
    """`path` as a name relative to `folder` when it lies inside it, judged
    on the names as given (both made absolute), else None."""
    p = os.path.abspath(os.fsdecode(path))
    f = os.path.abspath(os.fsdecode(folder)).rstrip("/")
    if p == f or not f:
        return p.lstrip("/") if not f else ""
    return p[len(f) + 1 :] if p.startswith(f + "/") else None
