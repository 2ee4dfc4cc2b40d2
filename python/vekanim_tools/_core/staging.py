"""An output folder written whole: staged beside the target, then swapped
in with one rename, under a lock.

    with staged_output("pictures/walk") as out:
        out.write("frame_000.png", lambda f: picture.save(f, format="PNG"))
        out.write("indexed/indexed.json", lambda f: f.write(data))

The target folder's parent is opened once; everything after goes relative
to descriptors:

- a lock file beside the target (``.NAME.vekanim-lock``: opened with
  ``O_NOFOLLOW | O_CREAT``, never truncated nor removed) is held with
  ``flock`` for the whole run; a second writer of the same folder says it
  waits, then waits (or, with ``wait=False``, refuses in one line);
- stale staging folders that killed runs left beside the target are removed
  (a staging folder exists only while its run holds the lock);
- a fresh staging folder (mode 0700) is made beside the target; each file
  is created in it with ``O_CREAT | O_EXCL | O_NOFOLLOW`` (subfolders made
  there too), handed to ``save`` as a binary file object and closed, not
  yet synced. ``write`` may be called from several threads at once;
- when the block ends without an exception, the files of the old folder
  that the run did not write (other formats' outputs of earlier runs, an
  engine's ``*.import`` files, the user's notes) are carried across into
  the staging folder as hard links (a copy where a link cannot be made),
  or, with ``carry=False``, the run refuses and names them; the files
  written are synced together, on one thread per usable CPU, then the
  staging folder and its subfolders, then the parent; the staging folder
  takes the old one's permission bits and is swapped in with
  ``renameat2(RENAME_EXCHANGE)``, and the old folder is removed. Where the
  file system cannot exchange (``EINVAL``) the old folder is renamed aside
  first and the new one put in its place; a run killed between the two is
  recovered by the next under the lock.

A link or special file found inside the old folder where an output goes is
refused in one line (OutputRefused); the target itself and links above it
are the user's and are followed. When the block fails, or the run is
killed, the old folder is left exactly as it was.
"""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
import threading
from collections.abc import Callable, Iterable, Iterator
from typing import IO, Any

from vekanim_tools._core.folders import (
    RENAME_EXCHANGE,
    RENAME_NOREPLACE,
    NEW_FILE,
    OutputRefused,
    carry_file,
    entry,
    lock_file,
    remove,
    renameat2,
    sync_files,
    umask,
)
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.output import usable_cpus
from vekanim_tools._core.safe_open import StrPath, kind

_DIR = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
LOCK_SUFFIX = ".vekanim-lock"
STAGE_MARK = ".vekanim-stage-"
OLD_MARK = ".vekanim-old-"

__all__ = ["RENAME_EXCHANGE", "OutputRefused", "StagedOutput", "lock_file", "renameat2", "staged_output"]

def _split(name: str) -> list[str]:
    parts = name.split("/")
    if name.startswith("/") or any(p in ("", ".", "..") for p in parts) or "\0" in name:
        raise ValueError(f"an output name must be a plain relative name: {name!r}")
    return parts


class StagedOutput:
    """The staging folder of one run (see the module)."""

    def __init__(self, target: str, parent_fd: int, base: str, old_fd: int | None) -> None:
        self.target = target
        self._parent = parent_fd
        self._base = base
        self._old = old_fd
        self.stage = f".{base}{STAGE_MARK}{os.getpid()}-{secrets.token_hex(4)}"
        os.mkdir(self.stage, 0o700, dir_fd=parent_fd)
        self._fd = os.open(self.stage, _DIR, dir_fd=parent_fd)
        self._folders: dict[str, int] = {"": self._fd}
        self._lock = threading.Lock()
        # The files written, not yet synced, by staging folder's descriptor.
        self._unsynced: dict[int, list[str]] = {}
        #: Files of the old folder that are neither carried across nor refused.
        self.dropped: set[str] = set()

    def shown(self, name: str) -> str:
        return os.path.join(self.target, name)

    def names(self, under: str = "") -> list[str]:
        """The names of the regular files of the old folder (or of its
        subfolder `under`), as write() takes them; none where there was no
        old folder."""
        if self._old is None:
            return []
        fd = self._old
        if under:
            st = entry(self._old, under)
            if st is None or not stat.S_ISDIR(st.st_mode):
                return []
            fd = os.open(under, _DIR, dir_fd=self._old)
        try:
            prefix = f"{under}/" if under else ""
            found = (n for n in os.listdir(fd) if (st := entry(fd, n)) is not None and stat.S_ISREG(st.st_mode))
            return sorted(prefix + n for n in found)
        finally:
            if fd != self._old:
                os.close(fd)

    def remove(self, names: Iterable[str]) -> None:
        """The old folder's files `names` are left out of the new one (stale
        outputs of this run's formats)."""
        with self._lock:
            self.dropped.update(names)

    def _refuse_odd(self, parts: list[str]) -> None:
        """A link or special file in the old folder where an output (or a
        folder above it) goes is refused."""
        if self._old is None:
            return
        fd, opened = self._old, []
        try:
            for i, part in enumerate(parts):
                last = i == len(parts) - 1
                st = entry(fd, part)
                if st is not None and not last and stat.S_ISDIR(st.st_mode):
                    try:
                        fd = os.open(part, _DIR, dir_fd=fd)
                    except OSError as e:
                        where = self.shown("/".join(parts[: i + 1]))
                        raise OutputRefused(f"{display(where)}: changed while looked at: refused") from None
                    opened.append(fd)
                    continue
                if st is None:
                    return
                if stat.S_ISLNK(st.st_mode) or not (stat.S_ISREG(st.st_mode) if last else stat.S_ISDIR(st.st_mode)):
                    where = self.shown("/".join(parts[: i + 1]))
                    raise OutputRefused(f"{display(where)}: {kind(st.st_mode)} is where an output goes: refused")
        finally:
            for o in opened:
                os.close(o)

    def _folder(self, parts: list[str]) -> int:
        """The staging subfolder of these components, made when missing
        (called under the lock)."""
        key = "/".join(parts)
        if key not in self._folders:
            above = self._folder(parts[:-1])
            os.mkdir(parts[-1], 0o777, dir_fd=above)
            self._folders[key] = os.open(parts[-1], _DIR, dir_fd=above)
        return self._folders[key]

    def write(self, name: str, save: Callable[[IO[bytes]], Any]) -> str:
        """Creates the new file `name` (relative; may hold subfolders) in the
        staging folder and calls `save` with it open for binary writing; the
        file is synced with the others at commit. Returns the name the file
        will have in the target."""
        parts = _split(name)
        self._refuse_odd(parts)
        with self._lock:
            folder = self._folder(parts[:-1])
        try:
            fd = os.open(parts[-1], NEW_FILE, 0o666, dir_fd=folder)
        except FileExistsError:
            raise FileExistsError(errno.EEXIST, "written twice in one run", self.shown(name)) from None
        with os.fdopen(fd, "wb") as f:
            save(f)
        with self._lock:
            self._unsynced.setdefault(folder, []).append(parts[-1])
        return self.shown(name)

    def _wrote(self, parts: list[str]) -> bool:
        """Whether this run wrote the file of these components."""
        folder = self._folders.get("/".join(parts[:-1]))
        st = None if folder is None else entry(folder, parts[-1])
        return st is not None and stat.S_ISREG(st.st_mode)

    def _sync_written(self) -> None:
        """Syncs every file written, the calls issued together so that the
        file system can commit them at once; raises the first failure."""
        files, self._unsynced = self._unsynced, {}
        sync_files([(folder, name) for folder, names in files.items() for name in names], usable_cpus())

    # ------------------------------------------------------------ commit

    #: Old files not to carry across (see staged_output).
    drop: Callable[[str], bool] = staticmethod(lambda name: False)

    def _carry(self, carry: bool) -> None:
        """The old folder's entries that this run did not write, carried
        into the staging folder (see the module)."""
        if self._old is None:
            return
        left: list[str] = []
        self._carry_folder(self._old, [], left, carry)
        if left:
            raise OutputRefused(
                f"{display(self.target)}: holds files this run does not write, refused (move them away): "
                + ", ".join(display(n) for n in left[:10])
                + (f" and {len(left) - 10} more" if len(left) > 10 else "")
            )

    def _carry_folder(self, src: int, parts: list[str], left: list[str], carry: bool) -> None:
        for name in sorted(os.listdir(src)):
            here = [*parts, name]
            key = "/".join(here)
            if key not in self.dropped and not self.drop(key) and not self._wrote(here):
                try:
                    self._carry_entry(src, name, here, left, carry)
                except OutputRefused:
                    raise
                except OSError as e:  # changed while it was looked at
                    raise OutputRefused(f"{display(self.shown(key))}: not carried across: {e.strerror or e}") from None

    def _carry_entry(self, src: int, name: str, here: list[str], left: list[str], carry: bool) -> None:
        key = "/".join(here)
        st = os.stat(name, dir_fd=src, follow_symlinks=False)
        if key in self._folders and not stat.S_ISDIR(st.st_mode):
            raise OutputRefused(f"{display(self.shown(key))}: {kind(st.st_mode)} is where an output goes: refused")
        if stat.S_ISDIR(st.st_mode) and (key in self._folders or carry):
            sub = os.open(name, _DIR, dir_fd=src)
            try:
                with self._lock:
                    self._folder(here)
                self._carry_folder(sub, here, left, carry)
            finally:
                os.close(sub)
        elif not carry or not (stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode)):
            left.append(key if carry or stat.S_ISREG(st.st_mode) else f"{key} ({kind(st.st_mode)})")
        else:
            carry_file(src, name, self._folder(here[:-1]), st)

    def commit(self, carry: bool) -> None:
        self._carry(carry)
        mode = 0o777 & ~umask() if self._old is None else stat.S_IMODE(os.fstat(self._old).st_mode)
        os.chmod(self._fd, mode)
        # Whole on disk before it is swapped in: a power cut before the swap
        # is durable leaves the old folder, after it the new one.
        self._sync_written()
        for fd in self._folders.values():
            os.fsync(fd)
        os.fsync(self._parent)
        if self._old is None:
            try:
                renameat2(self._parent, self.stage, self._base, RENAME_NOREPLACE)
            except OSError as e:
                if e.errno not in (errno.EINVAL, errno.ENOSYS):
                    raise
                os.rename(self.stage, self._base, src_dir_fd=self._parent, dst_dir_fd=self._parent)
        else:
            try:
                renameat2(self._parent, self.stage, self._base, RENAME_EXCHANGE)
            except OSError as e:
                if e.errno not in (errno.EINVAL, errno.ENOSYS):
                    raise
                self._two_renames()
            else:
                self._drop(self.stage)  # now the old folder
        os.fsync(self._parent)

    def _two_renames(self) -> None:
        """Where the file system cannot exchange: the old folder aside, the
        new one in place, the old one removed; recover() undoes a kill
        between the two renames."""
        aside = f".{self._base}{OLD_MARK}{os.getpid()}"
        os.rename(self._base, aside, src_dir_fd=self._parent, dst_dir_fd=self._parent)
        os.rename(self.stage, self._base, src_dir_fd=self._parent, dst_dir_fd=self._parent)
        self._drop(aside)

    def _drop(self, name: str) -> None:
        """Removes the old folder once replaced; what cannot be removed now
        (changed meanwhile) is left for the next run to remove."""
        with contextlib.suppress(OSError):
            remove(self._parent, name)

    def close(self) -> None:
        for fd in self._folders.values():
            os.close(fd)
        self._folders.clear()
        if self._old is not None:
            os.close(self._old)
            self._old = None


def recover(parent_fd: int, base: str) -> None:
    """Under the lock: puts back an old folder that a run killed between
    its two renames left aside, and removes what killed runs left staged."""
    names = os.listdir(parent_fd)
    aside = sorted(n for n in names if n.startswith(f".{base}{OLD_MARK}"))
    if aside and entry(parent_fd, base) is None:
        os.rename(aside.pop(), base, src_dir_fd=parent_fd, dst_dir_fd=parent_fd)
    for name in aside + [n for n in names if n.startswith(f".{base}{STAGE_MARK}")]:
        remove(parent_fd, name)


@contextlib.contextmanager
def staged_output(
    target: StrPath,
    *,
    carry: bool = True,
    wait: bool = True,
    drop: Callable[[str], bool] | None = None,
) -> Iterator[StagedOutput]:
    """The staging folder of `target` to write into; swapped in whole when
    the block ends, dropped when it fails (see the module). `drop(name)`
    tells the old folder's files (names relative to it, '/' between
    folders) that are neither carried across nor refused: what earlier runs
    of the formats this run makes wrote and this one does not (a frame
    picture beyond the new number of frames)."""
    shown = os.fsdecode(target)
    real = os.path.realpath(shown)  # the -o folder and links above it are the user's
    folder, base = os.path.split(real)
    os.makedirs(folder, exist_ok=True)
    parent = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        with lock_file(parent, f".{base}{LOCK_SUFFIX}", shown, wait=wait):
            recover(parent, base)
            st = entry(parent, base)
            if st is not None and not stat.S_ISDIR(st.st_mode):
                raise OutputRefused(f"{display(shown)}: {kind(st.st_mode)}, not an output folder: refused")
            old = None if st is None else os.open(base, _DIR, dir_fd=parent)
            out = StagedOutput(shown, parent, base, old)
            if drop is not None:
                out.drop = drop
            try:
                yield out
                out.commit(carry)
            except BaseException:
                with contextlib.suppress(OSError):
                    remove(parent, out.stage)
                raise
            finally:
                out.close()
    finally:
        os.close(parent)
