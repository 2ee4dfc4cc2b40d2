"""Writing a built animation and its palette: checked by loading before
anything is replaced."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np

import vekanim
from vekanim_tools._core.atomic import write_beside
from vekanim_tools._core.jsonbytes import display
from vekanim_tools.build.animation import BuiltAnimation
from vekanim_tools.build.frames import BuildError, StrPath
from vekanim_tools.build.mapping import visible

if TYPE_CHECKING:
    from vekanim_tools.build.frames import Array



def palette_reference(palette_path: StrPath, root: StrPath) -> bytes:
    """The reference the module's writer stores for a palette at
    `palette_path` under the project `root`: the path relative to the root
    (both resolved as far as they exist), '/' between components, then one
    zero byte."""
    pal = os.path.realpath(os.path.abspath(palette_path))
    top = os.path.realpath(os.path.abspath(root))
    rel = os.path.relpath(pal, top)
    return os.fsencode(rel.replace(os.sep, "/")) + b"\0"


@dataclass(frozen=True)
class SaveResult:
    path: str
    palette_path: str
    #: The stored reference, without its zero byte.
    reference: bytes
    #: False when an identical palette file was already there.
    palette_written: bool
    #: Largest channel difference between the pictures and the loaded file.
    max_error: int
    notes: tuple[str, ...] = field(default_factory=tuple)

    @property
    def identical(self) -> bool:
        return self.max_error == 0


def verify_file(path: StrPath, palette_path: StrPath, expected: Sequence[Array], background: bool) -> int:
    """Loads `path` with a fresh ``vekanim.VekF`` (palette from
    `palette_path`) and compares every rendered frame with `expected` (RGBA
    arrays; pixels of alpha 0 count as equal whatever their colour). Returns
    the largest channel difference; raises BuildError when the file does not
    load or its frames differ in number, size or place."""
    from vekanim_tools._core.messages import native_stderr

    vek = vekanim.VekF()
    with native_stderr() as messages:
        data = vek.load(os.fsencode(os.path.abspath(path)), 0, os.fspath(os.path.abspath(palette_path)))
    if data is None:
        raise BuildError(f"the written file does not load: {'; '.join(messages) or 'no image'}")
    images = vek.get_frame_buffer()
    if len(images) != len(expected) or bool(data.has_background) != background:
        raise BuildError(f"the written file reads back with {len(images)} frames, not {len(expected)}")
    err = 0
    for i, (img, want) in enumerate(zip(images, expected)):
        if (img.height, img.width) != want.shape[:2]:
            raise BuildError(f"frame {i} reads back as {img.width}x{img.height}, not {want.shape[1]}x{want.shape[0]}")
        got = np.frombuffer(img.pixels, np.uint8).reshape(img.height, img.width, 4)
        a, b = visible(got), visible(want)
        if a.size:
            err = max(err, int(np.abs(a.astype(np.int16) - b.astype(np.int16)).max()))
    return err


def save_animation(
    anim: BuiltAnimation,
    path: StrPath,
    *,
    root: StrPath | None = None,
    palette_out: StrPath | None = None,
    reference: bytes | None = None,
    expected: Sequence[Array] | None = None,
    exact: bool = True,
    force: bool = False,
) -> SaveResult:
    """Writes the animation to `path` and its palette to `palette_out`
    (default: beside it, named after it with .pal).

    The stored reference is `reference` (exact bytes) when given, else the
    palette's path relative to `root` (default: the animation's folder), as
    the module's ``VekF.save`` stores it. An existing palette file with other
    contents is replaced only with `force`. Both files are written beside
    their targets first; the animation is loaded and its frames compared
    with `expected` (default: what the indices draw); only when they match
    (or `exact` is False) are the files renamed over their targets. Raises
    BuildError (nothing written) or OSError."""
    target = os.path.abspath(os.fspath(path))
    top = os.path.dirname(target) if root is None else os.fspath(root)
    pal_target = os.path.abspath(os.fspath(palette_out)) if palette_out is not None else os.path.splitext(target)[0] + ".pal"
    if os.path.isdir(target):
        raise BuildError(f"{display(target)}: is a folder")
    ref = reference if reference is not None else palette_reference(pal_target, top)
    data = anim.to_bytes(ref)
    pal_data = anim.palette_bytes()
    try:
        with open(pal_target, "rb") as f:
            existing: bytes | None = f.read(len(pal_data) + 1)
    except FileNotFoundError:
        existing = None
    if existing is not None and existing != pal_data and not force:
        raise BuildError(
            f"{display(pal_target)}: a different palette file is there (a shared palette?); "
            "--force (force=True) replaces it"
        )
    want = list(expected) if expected is not None else anim.rendered()
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.makedirs(os.path.dirname(pal_target), exist_ok=True)
    temps: list[str] = []
    try:
        temp_vek = write_beside(target, data)
        temps.append(temp_vek)
        write_pal = existing != pal_data
        temp_pal = pal_target
        if write_pal:
            temp_pal = write_beside(pal_target, pal_data)
            temps.append(temp_pal)
        err = verify_file(temp_vek, temp_pal, want, anim.background)
        if err and exact:
            raise BuildError(
                f"{display(target)}: the written file reads back with a colour error of {err}; nothing was written"
            )
        if write_pal:
            os.replace(temp_pal, os.path.realpath(pal_target))
        os.replace(temp_vek, os.path.realpath(target))
        temps.clear()
    finally:
        for t in temps:
            try:
                os.unlink(t)
            except OSError:
                pass
    return SaveResult(
        path=target,
        palette_path=pal_target,
        reference=ref.split(b"\0", 1)[0],
        palette_written=write_pal,
        max_error=max(err, anim.max_error),
        notes=anim.notes,
    )