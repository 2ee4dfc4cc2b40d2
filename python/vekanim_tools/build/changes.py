"""What a build changes in the animation file it replaces: which frames
stay as they were, which are edited, added or removed, compared record by
record with the file already there."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass


@dataclass(frozen=True)
class FrameChanges:
    """The frames of a new file against the old one (numbers from 0)."""

    unchanged: int
    edited: tuple[int, ...]
    added: tuple[int, ...]
    removed: tuple[int, ...]
    #: No file was there to compare with.
    new: bool = False

    def summary(self) -> str:
        """One phrase for the report: "8 unchanged, edited 3", ..."""
        if self.new:
            return "new file"
        parts = [f"{self.unchanged} unchanged"]
        for word, numbers in (("edited", self.edited), ("added", self.added), ("removed", self.removed)):
            if numbers:
                parts.append(f"{word} {', '.join(map(str, numbers))}")
        return ", ".join(parts)


def frame_changes(old: bytes | None, parts: Sequence[bytes]) -> FrameChanges:
    """The new file's `parts` (its header, then each frame record) against
    the bytes of the file it replaces (None: none there). An old file that
    does not read as an animation counts every frame as added."""
    from vekanim_tools.native import VekLoadError, scan

    new = list(parts[1:])
    if old is None:
        return FrameChanges(0, (), tuple(range(len(new))), (), new=True)
    try:
        found = scan(memoryview(old), max_problems=0, max_frames=None)
    except (VekLoadError, ValueError):
        return FrameChanges(0, (), tuple(range(len(new))), ())
    headers = found.frames
    records = [
        bytes(old[h.offset : headers[i + 1].offset if i + 1 < len(headers) else found.data_end])
        for i, h in enumerate(headers)
    ]
    common = min(len(records), len(new))
    edited = tuple(i for i in range(common) if records[i] != new[i])
    return FrameChanges(
        common - len(edited), edited, tuple(range(common, len(new))), tuple(range(common, len(records)))
    )
