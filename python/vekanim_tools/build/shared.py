"""Palettes that several animations use.

An animation under the project root uses a palette file when the search
for its palette confined to the root (vekanim_tools._core.confine) finds
that very file: a reference that the confined search refuses makes no
user. A palette that other animations use only gains entries:
new colours go after the file's colour count, and the change is made only
when every other animation under the project root draws exactly as before
(one that draws an entry beyond the old count, which the module pads with
opaque black, would change and blocks it).
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, replace

import numpy as np

from vekanim_tools._core import confine
from vekanim_tools._core.fileformat import PALETTE_SLOTS, Color, read_header
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.root import Root
from vekanim_tools._core.safe_open import identity
from vekanim_tools.build.animation import BuiltAnimation, build_indexed
from vekanim_tools.build.frames import PADDING, BuildError, IndexedFrame, StrPath

ANIMATION_SUFFIX = ".vek"


def palette_users(palette_path: StrPath, root: StrPath, *, besides: StrPath | None = None) -> list[str]:
    """The animations under `root` (`besides` left out) whose palette search,
    confined to `root`, finds the file at `palette_path`, sorted by path.
    Files that are not animations, that are not regular files or lead
    outside `root`, and references that the confined search refuses are
    passed over."""
    target = identity(palette_path)
    if target is None:
        return []
    skip = None if besides is None else identity(besides)
    users = []
    try:
        top = Root(root)
    except OSError:
        return []
    with top:
        for folder, dirs, files in os.walk(root):
            dirs.sort()
            users += _users_in(top, folder, sorted(files), target, skip)
    return users


def _users_in(
    top: Root, folder: str, names: list[str], target: tuple[int, int], skip: tuple[int, int] | None
) -> list[str]:
    """palette_users() among the files `names` of `folder`, each opened
    beneath the root `top` (one that leads outside is passed over)."""
    conf = confine.confinement(folder, root=top.path)
    users = []
    for name in names:
        if not name.lower().endswith(ANIMATION_SUFFIX) or name.startswith("."):
            continue
        path = os.path.join(folder, name)
        try:
            with top.open(os.path.relpath(path, top.path)) as f:
                if f.identity == skip:
                    continue
                header = read_header(f.stream())
            if header.reference_too_long() is not None:
                continue
            with confine.open_palette(path, header.reference, conf) as pal:
                if pal is not None and pal.identity == target:
                    users.append(path)
        except OSError:  # not readable, or its reference is refused
            continue
    return users


def _colour(c: Sequence[int]) -> Color:
    return (int(c[0]), int(c[1]), int(c[2]), int(c[3]))


def padded(colours: Sequence[Color]) -> list[Color]:
    """Every entry the module draws with, the file's colours then padding."""
    return [_colour(c) for c in colours] + [PADDING] * (PALETTE_SLOTS - len(colours))


def changed_entries(old: Sequence[Color], new: Sequence[Color]) -> list[int]:
    """The indices that draw differently with `new` than with `old`."""
    return [i for i, (a, b) in enumerate(zip(padded(old), padded(new))) if a != b]


def blocked_users(users: Sequence[str], palette_path: StrPath, changed: Sequence[int]) -> list[str]:
    """Those of `users` that draw one of the `changed` entries (with a count
    of the pixels), each as 'PATH (N pixels)'. An animation that cannot be
    read is named too: it cannot be shown to draw as before."""
    from vekanim_tools.build.indexed import load_indexed

    if not changed:
        return []
    table = np.zeros(PALETTE_SLOTS + 1, bool)
    table[list(changed)] = True
    blocked = []
    for user in users:
        try:
            anim, _ = load_indexed(user, palette_path)
        except (BuildError, OSError, ValueError, RuntimeError) as e:
            blocked.append(f"{display(user)} (cannot be read: {e})")
            continue
        pixels = sum(int(table[f.indices[f.indices >= 0]].sum()) for f in anim.frames if not f.shadow)
        if pixels:
            blocked.append(f"{display(user)} ({pixels} pixels)")
    return blocked


@dataclass(frozen=True)
class Merged:
    """An animation mapped onto an existing palette that gained entries."""

    anim: BuiltAnimation
    palette: tuple[Color, ...]
    added: int


def used_colours(anim: BuiltAnimation) -> list[int]:
    """The palette indices the animation's plain frames draw, in order."""
    used = np.zeros(PALETTE_SLOTS, bool)
    for f in anim.frames:
        if not f.shadow:
            idx = np.asarray(f.indices)
            used[idx[idx >= 0]] = True
    return np.flatnonzero(used).tolist()


def merge_into(anim: BuiltAnimation, existing: Sequence[Color], where: str) -> Merged:
    """`anim` with its colours found in (or added after) the colours of an
    existing palette file, which keeps every entry it has. Raises
    BuildError when 256 entries are not enough."""
    palette = [_colour(c) for c in existing]
    first: dict[Color, int] = {}
    for i, c in enumerate(palette):
        first.setdefault(c, i)
    table = np.full(PALETTE_SLOTS, -1, np.int16)
    for i in used_colours(anim):
        colour = _colour(anim.palette[i])
        if colour not in first:
            first[colour] = len(palette)
            palette.append(colour)
        table[i] = first[colour]
    added = len(palette) - len(existing)
    if len(palette) > PALETTE_SLOTS:
        raise BuildError(
            f"{where}: no room for the new colours: the palette holds {len(existing)} colours and "
            f"{added} more are needed, at most {PALETTE_SLOTS} in all"
        )
    frames = [
        IndexedFrame(
            np.where(np.asarray(f.indices) >= 0, table[np.asarray(f.indices)], -1).astype(np.int16)
            if not f.shadow else f.indices,
            f.offset_x, f.offset_y, f.shadow, f.unk1, f.unk2, f.frame_size, f.name,
        )
        for f in anim.frames
    ]
    built = build_indexed(frames, palette, speed=anim.speed, background=anim.background, reference=anim.reference)
    kept = replace(built, max_error=anim.max_error, notes=anim.notes, palette_model=anim.palette_model)
    return Merged(kept, kept.palette, added)
