"""An animation file read as the indexed form holds it: its palette
indices, with every number its records carry, each frame decoded from the
file's bytes when it is asked for (one frame's indices held at a time).

    read = read_animation("walk.vek", None, root=None, allow_outside=False)
    read.animation.speed, read.frames[0].indices, read.palette_file
"""

from __future__ import annotations

import dataclasses
import itertools
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, overload

import numpy as np

from vekanim_tools.build.animation import BuiltAnimation
from vekanim_tools.build.frames import BuildError, IndexedFrame, StrPath
from vekanim_tools.errors import as_kind
from vekanim_tools._core import confine
from vekanim_tools._core.fileformat import PALETTE_HEADER, palette_header
from vekanim_tools._core.safe_open import RegularFile
from vekanim_tools.native.opened import OpenedAnimation
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.messages import escaped
from vekanim_tools._core.wording import not_vek
from vekanim_tools.native import FrameHeader, FrameHeaders
from vekanim_tools.native.frames import decode_indices

if TYPE_CHECKING:
    import numpy.typing as npt


def indexed_frame(header: FrameHeader, indices: npt.NDArray[np.int16]) -> IndexedFrame:
    """A frame of the scan with its palette indices (-1: not covered), and
    every number its record carries."""
    return IndexedFrame(indices, header.x_offset, header.y_offset, shadow=header.shadow, unk1=header.unk1,
                        unk2=header.unk2, frame_size=header.frame_size)


@dataclasses.dataclass(frozen=True)
class ReadAnimation:
    """An animation file as read_animation reads it: its numbers and
    palette (`animation`, without frames), its frames decoded on demand,
    and the palette file it uses (`palette_file` its name; `palette_data`
    its bytes, as read through the descriptor it was found as)."""

    animation: BuiltAnimation
    frames: IndexedFrames
    palette_file: str
    palette_data: bytes


def read_animation(
    path: StrPath | OpenedAnimation,
    palette: StrPath | None = None,
    *,
    root: StrPath | None = None,
    allow_outside: bool = False,
) -> ReadAnimation:
    """The animation file `path` with the palette file it uses (`palette`,
    or the one it names, looked for inside the confinement folder `root`,
    or anywhere with `allow_outside`). `path` may be an animation opened
    already (vekanim_tools.native.opened), whose palette is then the one it
    holds. Raises BuildError naming the file."""
    name = os.path.abspath(os.fsdecode(path.source if isinstance(path, OpenedAnimation) else path))
    try:
        if isinstance(path, OpenedAnimation):
            return _read(path)
        conf = confine.confinement(name, root=root, allow_outside=allow_outside)
        with OpenedAnimation(name, palette, conf) as opened:
            return _read(opened)
    except OSError as e:
        raise BuildError(str(e.strerror or e), name) from None


def _read(opened: OpenedAnimation) -> ReadAnimation:
    name = os.path.abspath(os.fsdecode(opened.source))
    header = opened.structure.header
    too_long = header.reference_too_long()
    if too_long is not None:
        raise BuildError(not_vek(too_long), name)
    pal_found = opened.palette()
    if opened.verdict is not None:
        raise as_kind(opened.verdict, BuildError) from None
    if pal_found is None:
        raise BuildError(f"palette {display(header.reference_path)} not found", name)
    # The module loads no image where its palette does not load or where
    # the header counts no frame record.
    loaded = opened.loaded_palette
    if loaded.colors is None or header.frames_read == 0:
        said = "; ".join(escaped(loaded.messages)) or "no frames"
        raise BuildError(f"the module loads no image from it: {said}", name)
    # The colours the palette file announces, of those the module loaded
    # (it fills every palette up to 256).
    stored = palette_header(pal_found.read_at(0, PALETTE_HEADER.size))
    rgba = loaded.colors[: 4 * stored.count]
    anim = BuiltAnimation(
        frames=(),
        palette=tuple((r, g, b, a) for r, g, b, a in itertools.batched(rgba, 4)),
        speed=header.speed,
        background=header.has_background,
        reference=header.reference,
        palette_model=stored.model,
    )
    frames = IndexedFrames(opened.data, opened.structure.frames, header.frames_read)
    return ReadAnimation(anim, frames, os.fsdecode(pal_found.name), pal_found.read_all())


class IndexedFrames(Sequence[IndexedFrame]):
    """The `count` frame records of the file bytes `data` (`headers` as the
    scan of them found them) as palette indices, each decoded by the native
    row reader under the rasteriser's rules when it is asked for, and not
    kept; records after the end of the file are empty, all their numbers 0,
    as the module reads them."""

    def __init__(self, data: bytes, headers: FrameHeaders, count: int) -> None:
        self._data = data
        self._headers = headers
        self._count = count

    def __len__(self) -> int:
        return self._count

    @overload
    def __getitem__(self, i: int) -> IndexedFrame: ...
    @overload
    def __getitem__(self, i: slice) -> tuple[IndexedFrame, ...]: ...
    def __getitem__(self, i: int | slice) -> IndexedFrame | tuple[IndexedFrame, ...]:
        if isinstance(i, slice):
            return tuple(self[k] for k in range(*i.indices(self._count)))
        if not -self._count <= i < self._count:
            raise IndexError(i)
        i %= self._count
        if i >= len(self._headers):
            return IndexedFrame(np.full((0, 0), -1, np.int16), unk2=0, frame_size=0)
        h = self._headers[i]
        return indexed_frame(h, decode_indices(self._data, h))


def model_of(f: RegularFile) -> int:
    """The colour model that the palette file open as `f` stores."""
    return palette_header(f.read_at(0, PALETTE_HEADER.size)).model
