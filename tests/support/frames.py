"""The module's frames as numpy arrays, and pictures read back as RGBA: the
reference every picture test compares against."""

from __future__ import annotations

import os
from typing import Any, NamedTuple

import numpy as np

import vekanim


class Rendered(NamedTuple):
    """What ``VekF.load`` renders: the images as (height, width, 4) uint8
    arrays, the data, the VekF that keeps the data's frames alive, and each
    image's (offset_x, offset_y)."""

    arrays: list[np.ndarray]
    data: Any
    vek: Any
    offsets: list[tuple[int, int]]

    def placed(self) -> list[tuple[np.ndarray, int, int]]:
        """(array, offset_x, offset_y) of every image."""
        return [(a, x, y) for a, (x, y) in zip(self.arrays, self.offsets)]


def module_frames(path: str | os.PathLike, palette: str | os.PathLike = "", *, missing_ok: bool = False) -> Rendered:
    """The module's rendering of `path` (with `palette` in place of the one
    it names). A load that gives no data fails the test, unless
    `missing_ok`: then `data` is None and there are no arrays."""
    vek = vekanim.VekF()
    data = vek.load(os.fspath(path), 0, os.fspath(palette))
    if data is None:
        assert missing_ok, f"{path}: the module loads nothing"
        return Rendered([], None, vek, [])
    images = vek.get_frame_buffer()
    arrays = [np.frombuffer(b.pixels, np.uint8).reshape(b.height, b.width, 4) for b in images]
    return Rendered(arrays, data, vek, [(b.offset_x, b.offset_y) for b in images])


def trim_rgba(a: np.ndarray) -> np.ndarray:
    """An RGBA array cut to the box of its visible pixels."""
    ys, xs = np.nonzero(a[..., 3])
    return a[ys.min() : ys.max() + 1, xs.min() : xs.max() + 1]


def picture_rgba(path: str | os.PathLike) -> np.ndarray:
    """A picture file as Pillow reads it, converted to RGBA."""
    from PIL import Image

    with Image.open(path) as im:
        return np.asarray(im.convert("RGBA"))


def decode_all(path: str | os.PathLike) -> list[tuple[np.ndarray, Any]]:
    """Every frame of an animated picture (GIF, APNG) as RGBA, with its duration."""
    from PIL import Image

    with Image.open(path) as im:
        frames = []
        for n in range(im.n_frames):
            im.seek(n)
            frames.append((np.asarray(im.convert("RGBA")).copy(), im.info.get("duration")))
    return frames


def sidecar(out: str | os.PathLike, name: str) -> Any:
    """The JSON description the converter wrote for animation `name` in `out`."""
    import json

    with open(os.path.join(out, name, "animation.json"), encoding="utf-8") as f:
        return json.load(f)
