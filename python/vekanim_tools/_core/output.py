"""The folder that a conversion writes into, as its writers see it: they
name files relative to the folder (one subfolder deep at most, as
``indexed/frame_000.png``) and hand over a function that writes a file's
contents to a binary file object; they never see a path, so that how the
folder is made (file by file today) can change without them.

    out = FolderOutput("pictures/walk", threads=2)
    out.write("sheet.png", lambda f: image.save(f, format="PNG"))
    out.finish()          # every file whole, or the first failure raised

FolderOutput writes each file by the policy of vekanim_tools._core.atomic
(whole or not at all), on a pool of threads.
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Iterable
from concurrent.futures import Future, ThreadPoolExecutor, as_completed
from pathlib import Path, PurePosixPath
from typing import IO, Any

from vekanim_tools._core.atomic import written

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
        f.write((json.dumps(record, indent=2) + "\n").encode("ascii"))

    return save


class FolderOutput:
    """Files written into `folder`, each whole or not at all, on `threads`
    threads. Writes are queued by write() and started by finish(), the
    costliest first (so that none of them is left to finish alone while the
    other threads have nothing to do); `progress(done, total)` is called as
    each file is written."""

    def __init__(
        self,
        folder: str | os.PathLike[str],
        threads: int = 1,
        progress: Callable[[int, int], None] | None = None,
    ) -> None:
        self.folder = Path(folder)
        self.threads = max(1, threads)
        self.progress = progress
        self._queued: list[tuple[int, str, Save]] = []
        # Files written and queued so far, over every finish(), for progress.
        self._done = 0
        self._total = 0

    def write(self, name: str, save: Save, *, cost: int = 0) -> None:
        """Queues the file `name`, whose contents `save(f)` writes; `cost`
        says about how long that takes (pixels encoded, say), to order the
        work, and does not change the file."""
        checked_name(name)
        self._queued.append((cost, name, save))

    def finish(self) -> None:
        """Writes the queued files and returns once every one is whole or
        gone: the first failure is raised then."""
        queued = sorted(self._queued, key=lambda item: -item[0])  # stable: equal costs keep their order
        self._queued = []
        if not queued:
            return
        self.folder.mkdir(parents=True, exist_ok=True)
        for sub in {checked_name(name).parent for _, name, _ in queued} - {PurePosixPath(".")}:
            (self.folder / sub).mkdir(exist_ok=True)
        self._total += len(queued)
        with ThreadPoolExecutor(max_workers=self.threads) as pool:
            tasks: list[Future[None]] = [pool.submit(self._write_whole, name, save) for _, name, save in queued]
            for _ in as_completed(tasks):
                self._done += 1
                if self.progress is not None:
                    self.progress(self._done, self._total)
            for task in tasks:
                task.result()  # the first failure, once every file is whole or gone

    def names(self, under: str = "") -> list[str]:
        """The names of the files already in the folder (or in its
        subfolder `under`), as write() takes them."""
        folder = self.folder / under if under else self.folder
        try:
            entries = list(os.scandir(folder))
        except FileNotFoundError:
            return []
        prefix = f"{under}/" if under else ""
        return sorted(prefix + e.name for e in entries if not e.is_dir(follow_symlinks=False))

    def remove(self, names: Iterable[str]) -> None:
        """Removes the files `names` that are there (stale outputs)."""
        for name in names:
            (self.folder / checked_name(name)).unlink(missing_ok=True)

    def _write_whole(self, name: str, save: Save) -> None:
        with written(self.folder / name) as tmp, open(tmp, "wb") as f:
            save(f)
