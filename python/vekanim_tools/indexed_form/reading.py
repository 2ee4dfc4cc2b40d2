"""An animation file read as the indexed form holds it: its palette
indices, with every number its records carry, each frame decoded from the
file's bytes when it is asked for (one frame's indices held at a time).

    read = read_animation("walk.vek", None, root=None, allow_outside=False)
    read.animation.speed, read.frames[0].indices, read.palette_file
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, overload

import numpy as np

from vekanim_tools.build.animation import BuiltAnimation
from vekanim_tools.build.frames import BuildError, IndexedFrame, StrPath
from vekanim_tools.errors import as_kind
from vekanim_tools import limits
from vekanim_tools._core import _native, confine
from vekanim_tools._core.fileformat import PALETTE_HEADER, palette_header
from vekanim_tools._core.safe_open import RegularFile, open_regular
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.messages import escaped
from vekanim_tools._core.wording import not_vek
from vekanim_tools.native import FrameHeader, FrameHeaders, scan
from vekanim_tools.native.frames import decode_indices
from vekanim_tools.palettes import read_palette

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
    and the palette file it uses."""

    animation: BuiltAnimation
    frames: IndexedFrames
    palette_file: str


def read_animation(
    path: StrPath, palette: StrPath | None, *, root: StrPath | None, allow_outside: bool
) -> ReadAnimation:
    """The animation file `path` with the palette file it uses (`palette`,
    or the one it names, looked for inside the confinement folder `root`,
    or anywhere with `allow_outside`). Raises BuildError naming the file."""
    name = os.path.abspath(os.fspath(path))
    with contextlib.ExitStack() as stack:
        try:
            f = stack.enter_context(open_regular(name))
            # Only what the header and frames announce is read.
            found = scan(f.native_name, max_problems=0, max_frames=None)
            header = found.header
            too_long = header.reference_too_long()
            if too_long is not None:
                raise BuildError(not_vek(too_long), name)
            data = f.read_at(0, found.data_end)
            pal_found: RegularFile | None
            if palette is not None:
                pal_found = stack.enter_context(open_regular(os.path.abspath(palette)))
            else:
                conf = confine.confinement(name, root=root, allow_outside=allow_outside)
                pal_found = stack.enter_context(confine.open_palette(name, header.reference, conf))
        except OSError as e:
            raise BuildError(str(e.strerror or e), name) from None
        try:
            limits.check(found.announced(), display(name))
        except (limits.LimitError, limits.DecompressionBombError) as e:
            raise as_kind(e, BuildError) from None
        if pal_found is None:
            raise BuildError(f"palette {display(header.reference_path)} not found", name)
        pal = os.fsdecode(pal_found.name)
        pal_path = os.fsdecode(pal_found.native_name)
        # The module loads no image where its palette does not load or where
        # the header counts no frame record.
        loaded = _native.load_palette(pal_found.native_name)
        if loaded.colors is None or header.frames_read == 0:
            said = "; ".join(escaped(loaded.messages)) or "no frames"
            raise BuildError(f"the module loads no image from it: {said}", name)
        colours = read_palette(pal_path, format="vek").colors
        model = palette_model(pal_path)
    anim = BuiltAnimation(
        frames=(),
        palette=colours,
        speed=header.speed,
        background=header.has_background,
        reference=header.reference,
        palette_model=model,
    )
    return ReadAnimation(anim, IndexedFrames(data, found.frames, header.frames_read), pal)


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


def palette_model(path: StrPath) -> int:
    with open_regular(path) as f:
        return model_of(f)


def model_of(f: RegularFile) -> int:
    """The colour model that the palette file open as `f` stores."""
    return palette_header(f.read_at(0, PALETTE_HEADER.size)).model
