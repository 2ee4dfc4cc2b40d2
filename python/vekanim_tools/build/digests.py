"""Digests of the pictures a converted folder holds, recorded when they are
written, so that a build knows which pictures were changed since, and which
were added.

A digest is of what a picture shows, not of its file's bytes, so that a
paint program that saves the same pixels again changes nothing: an RGBA
picture's size and visible pixels (pixels of alpha 0 alike whatever their
colour), or an indexed frame's size, coverage and indices.
"""

from __future__ import annotations

import hashlib
from collections.abc import Buffer, Iterable
from typing import TYPE_CHECKING, Any

import numpy as np

from vekanim_tools.build.frames import IndexedFrame, row_strips
from vekanim_tools.build.mapping import visible

if TYPE_CHECKING:
    from vekanim_tools.build.frames import Array

#: The prefix says how the digest was made.
KIND = "sha256:"


def _digest(shape: tuple[int, ...], data: Iterable[Buffer]) -> str:
    h = hashlib.sha256("x".join(map(str, shape)).encode() + b"\0")
    for part in data:
        h.update(part)
    return KIND + h.hexdigest()


def rgba_digest(rgba: Array) -> str:
    """Of an (height, width, 4) uint8 picture (read a strip of rows at a time)."""
    return _digest(rgba.shape[:2], (visible(rgba[rows]) for rows in row_strips(*rgba.shape[:2])))


def indexed_digest(frame: IndexedFrame) -> str:
    """Of a frame of palette indices (in a shadow frame only coverage counts)."""
    idx = np.asarray(frame.indices)
    drawn = np.where(idx >= 0, 0 if frame.shadow else idx, -1).astype("<i2")
    return _digest(idx.shape, (drawn.tobytes(),))


def recorded(entry: Any) -> str | None:
    """The digest a description's frame entry records, if any."""
    value = entry.get("digest") if isinstance(entry, dict) else None
    return value if isinstance(value, str) and value.startswith(KIND) else None
