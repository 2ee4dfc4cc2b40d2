"""The folder that a conversion writes into, as its writers see it: they
name files relative to the folder (one subfolder deep at most, as
``indexed/frame_000.png``) and hand over a function that writes a file's
contents to a binary file object; they never see a path.

    with staged_output("pictures/walk") as staged:
        out = FolderOutput(staged, threads=2)
        out.write("sheet.png", lambda f: image.save(f, format="PNG"))
        out.finish()      # every file written, or the first failure raised
    # the folder replaced whole here (vekanim_tools._core.staging)

FolderOutput orders the work and runs it on a pool of threads; where the
files go is its sink's: a staged folder, swapped in whole when the block
ends (what the package's writers use), or, given a path, files written one
by one by the policy of vekanim_tools._core.atomic (each whole or not at
all).
"""

from __future__ import annotations

import io
import itertools
import json
import os
from collections.abc import Callable, Iterable
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, as_completed, wait
from pathlib import Path, PurePosixPath
from typing import IO, Any, Protocol

from vekanim_tools._core.atomic import written

#: Files handed to the pool ahead of the threads free to write them, per thread.
WAITING_PER_THREAD = 4


def usable_cpus() -> int:
    """The number of CPUs this process may run on: its CPU set, not the
    machine's count."""
    if hasattr(os, "process_cpu_count"):
        return max(1, os.process_cpu_count() or 1)
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


#: Writes a file's contents to a binary file object open for writing and
#: seeking.
Save = Callable[[IO[bytes]], Any]


def checked_name(name: str) -> PurePosixPath:
    """`name` as a relative name inside the output folder, at most one
    subfolder deep; ValueError for anything else (a writer's mistake)."""
    path = PurePosixPath(name)
    if path.is_absolute() or not 1 <= len(path.parts) <= 2 or any(p in ("", ".", "..") for p in path.parts):
        raise ValueError(f"not a name inside the output folder: {name!r}")
    return path


def json_file(record: Any) -> Save:
    """What writes `record` as the package's JSON files hold it: indented by
    two, ASCII, a newline at the end."""

    def save(f: IO[bytes]) -> None:
        # Streamed: a long animation's description is never held as text.
        text = io.TextIOWrapper(f, encoding="ascii", newline="\n", write_through=False)
        json.dump(record, text, indent=2)
        text.write("\n")
        text.flush()
        text.detach()

    return save


class Sink(Protocol):
    """Where FolderOutput's files go (a StagedOutput, or a folder by name)."""

    def write(self, name: str, save: Save) -> Any: ...
    def names(self, under: str = "") -> list[str]: ...
    def remove(self, names: Iterable[str]) -> None: ...


class ByName:
    """Files written into `folder` by name, each whole or not at all."""

    def __init__(self, folder: str | os.PathLike[str]) -> None:
        self.folder = Path(folder)

    def write(self, name: str, save: Save) -> None:
        path = self.folder / checked_name(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        with written(path) as tmp, open(tmp, "wb") as f:
            save(f)

    def names(self, under: str = "") -> list[str]:
        folder = self.folder / under if under else self.folder
        try:
            entries = list(os.scandir(folder))
        except FileNotFoundError:
            return []
        prefix = f"{under}/" if under else ""
        return sorted(prefix + e.name for e in entries if not e.is_dir(follow_symlinks=False))

    def remove(self, names: Iterable[str]) -> None:
        for name in names:
            (self.folder / checked_name(name)).unlink(missing_ok=True)


class FolderOutput:
    """Files written into `sink` (a StagedOutput, or a folder's path) on
    `threads` threads. Writes are queued by write() and started by finish(), the
    costliest first (so that none of them is left to finish alone while the
    other threads have nothing to do); `progress(done, total)` is called as
    each file is written."""

    def __init__(
        self,
        sink: Sink | str | os.PathLike[str],
        threads: int = 1,
        progress: Callable[[int, int], None] | None = None,
    ) -> None:
        self.sink: Sink = ByName(sink) if isinstance(sink, (str, os.PathLike)) else sink
        self.threads = max(1, threads)
        self.progress = progress
        # (cost, files, how many): one file, or a batch made when written.
        self._queued: list[tuple[int, Iterable[tuple[str, Save]], int]] = []
        # Files written and queued so far, over every finish(), for progress.
        self._done = 0
        self._total = 0

    def write(self, name: str, save: Save, *, cost: int = 0) -> None:
        """Queues the file `name`, whose contents `save(f)` writes; `cost`
        says about how long that takes (pixels encoded, say), to order the
        work, and does not change the file."""
        checked_name(name)
        self._queued.append((cost, ((name, save),), 1))

    def write_each(self, files: Iterable[tuple[str, Save]], count: int, *, cost: int = 0) -> None:
        """Queues the `count` files that `files` yields as (name, save), made
        one at a time as threads come free (many files of one kind, such as
        one picture a frame, hold no task each meanwhile); `cost` is that of
        the costliest."""
        self._queued.append((cost, files, count))

    def finish(self) -> None:
        """Writes the queued files and returns once every one is whole or
        gone: the first failure is raised then."""
        queued = sorted(self._queued, key=lambda item: -item[0])  # stable: equal costs keep their order
        self._queued = []
        if not queued:
            return
        self._total += sum(count for _, _, count in queued)
        # Tasks made as threads come free: a few wait at a time, however
        # many files there are.
        failures: list[tuple[int, BaseException]] = []
        order: dict[Future[Any], int] = {}

        def settle(futures: Iterable[Future[Any]]) -> None:
            for future in futures:
                error = future.exception()
                if error is not None:
                    failures.append((order[future], error))
                del order[future]
                self._done += 1
                if self.progress is not None:
                    self.progress(self._done, self._total)

        with ThreadPoolExecutor(max_workers=self.threads) as pool:
            for k, (name, save) in enumerate(itertools.chain.from_iterable(files for _, files, _ in queued)):
                checked_name(name)
                if len(order) >= WAITING_PER_THREAD * self.threads:
                    settle(wait(order, return_when=FIRST_COMPLETED).done)
                order[pool.submit(self.sink.write, name, save)] = k
            settle(as_completed(list(order)))
        if failures:  # the first one's, once every file is whole or gone
            raise min(failures, key=lambda failure: failure[0])[1]

    def names(self, under: str = "") -> list[str]:
        """The names of the files that were in the folder before (or in its
        subfolder `under`), as write() takes them."""
        return self.sink.names(under)

    def remove(self, names: Iterable[str]) -> None:
        """The files `names` of the folder before (stale outputs) are not
        kept."""
        self.sink.remove(names)
