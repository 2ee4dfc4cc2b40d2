"""The builder's API: pictures or palette indices to an animation ready to
be written (see vekanim_tools.build)."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING

from vekanim_tools._core.fileformat import PALETTE_SLOTS, Color, palette_bytes
from vekanim_tools.build.frames import BuildError, IndexedFrame, Picture
from vekanim_tools.build.mapping import index_pictures, make_palette, render
from vekanim_tools.build.runs import animation_parts, encode_frames

if TYPE_CHECKING:
    from vekanim_tools.build.frames import Array


@dataclass(frozen=True)
class BuiltAnimation:
    """An animation ready to be written: frames of palette indices (the
    background frame last when ``background``), the palette, the header's
    speed and the stored palette reference (exact bytes, usually a path
    ending in one zero byte). ``max_error`` is the largest channel
    difference between the pictures and what they became (0: identical);
    ``notes`` say how the palette was made."""

    frames: tuple[IndexedFrame, ...]
    palette: tuple[Color, ...]
    speed: int = 0
    background: bool = False
    reference: bytes = b"\0"
    max_error: int = 0
    notes: tuple[str, ...] = ()
    #: The colour model field of the palette file.
    palette_model: int = 0

    #: The frames as coded by build_indexed, with the tuple they were coded
    #: from: used while ``frames`` is that very tuple, so frames are coded once.
    coded: tuple[tuple[IndexedFrame, ...], tuple[bytes, ...]] | None = field(default=None, repr=False, compare=False)

    def to_bytes(self, reference: bytes | None = None) -> bytes:
        """The animation file (with ``reference`` in place of the stored
        one). Raises BuildError for what the format cannot hold."""
        return b"".join(self.to_parts(reference))

    def to_parts(self, reference: bytes | None = None) -> list[bytes]:
        """to_bytes() in parts (the header, then each frame record), to be
        written one after another without joining them."""
        records = self.coded[1] if self.coded is not None and self.coded[0] is self.frames else None
        return animation_parts(
            self.frames,
            speed=self.speed,
            background=self.background,
            reference=self.reference if reference is None else reference,
            records=records,
        )

    def palette_bytes(self) -> bytes:
        return palette_bytes(self.palette, self.palette_model)

    def rendered(self) -> list[Array]:
        """Every frame as the module draws it: (height, width, 4) uint8."""
        return [render(f, self.palette) for f in self.frames]


def build_indexed(
    frames: Sequence[IndexedFrame],
    palette: Sequence[Color],
    *,
    speed: int = 0,
    background: bool = False,
    reference: str | bytes = b"\0",
) -> BuiltAnimation:
    """An animation from frames of palette indices. A str reference is a
    path, stored with a zero byte after it; bytes are stored exactly."""
    pal = tuple((int(c[0]), int(c[1]), int(c[2]), int(c[3])) for c in palette)
    if not 1 <= len(pal) <= PALETTE_SLOTS:
        raise BuildError(f"a palette holds 1 to {PALETTE_SLOTS} colours, not {len(pal)}")
    coded = tuple(frames)
    anim = BuiltAnimation(
        frames=coded,
        palette=pal,
        speed=speed,
        background=background,
        reference=reference_bytes(reference),
        coded=(coded, encode_frames(coded)),  # refuses now what cannot be written
    )
    anim.to_parts()  # and the header
    return anim


def build_animation(
    pictures: Sequence[Picture],
    *,
    palette: Sequence[Color] | None = None,
    nearest: bool = False,
    speed: int = 0,
    background: bool = False,
    reference: str | bytes = b"\0",
) -> BuiltAnimation:
    """An animation from RGBA pictures (the background frame last when
    `background`). Without `palette`, one is made from the pictures (see
    make_palette). Raises BuildError, one line, for pictures that cannot
    become an animation; nothing is written here."""
    notes: tuple[str, ...] = ()
    if palette is None:
        palette, note = make_palette(pictures)
        notes = (note,)
        nearest = nearest or len(palette) == PALETTE_SLOTS and "quantised" in note
    frames, err = index_pictures(pictures, palette, nearest=nearest)
    anim = build_indexed(frames, palette, speed=speed, background=background, reference=reference)
    return replace(anim, max_error=err, notes=notes)


def reference_bytes(reference: str | bytes) -> bytes:
    return reference if isinstance(reference, bytes) else os.fsencode(reference) + b"\0"

