"""A frame's picture read back as palette indices by its colours, whatever
a paint program made of it: an indexed PNG of any depth (with or without
tRNS, its palette shifted, reduced or reordered), grey, grey and alpha, RGB
or RGBA of 8 or 16 bits a channel.

The picture's own colours (its palette's entries, or the distinct colours
of a picture without one) are matched with the palette as the form showed
it (`shown`: the animation's entries, the frame's clear index made
transparent). A picture whose palette starts as `shown` does is taken by
its indices, after checking them. Otherwise the picture's entries are
aligned with `shown`: the shift that lines up most of them (a paint
program that inserts an entry at the start shifts every index by one)
decides entries of colours that several entries share, and names an entry
left in its place whose alpha alone changed; any other entry takes the one
entry of exactly its colour. With a clear index, a visible pixel is
covered, a clear one only where the mask says. What stays ambiguous is decided
per pixel by the coverage mask, else refused (or the first candidate taken
with `nearest`). A colour without an entry is refused (or takes the closest
with `nearest`); an entry whose alpha alone differs is refused, naming the
entry: the rule "alpha 0 is left uncovered" is not applied to it.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from vekanim_tools.build.frames import SHADOW_RGBA, BuildError

if TYPE_CHECKING:
    from PIL import Image

    from vekanim_tools.build.frames import Array

#: What a pixel of the result is when no run covers it.
UNCOVERED = -1
#: The two colours a shadow frame's picture holds: clear, and what is drawn.
SHADOW_COLOURS = np.array([(0, 0, 0, 0), SHADOW_RGBA], np.uint8)


@dataclass(frozen=True)
class Colours:
    """A picture as `raw` (height, width) positions into `table` (n, 4):
    its palette and indices, or its distinct colours. `alpha` is False
    when the picture keeps no transparency at all."""

    raw: Array
    table: Array
    alpha: bool
    indexed: bool


def picture_colours(im: Image.Image) -> Colours:
    """The colours of a decoded Pillow picture of any mode."""
    if im.mode == "P":
        raw = np.asarray(im).astype(np.int32)
        rgb = np.asarray(im.getpalette("RGB") or [], np.uint8).reshape(-1, 3)
        table = np.concatenate([rgb, np.full((len(rgb), 1), 255, np.uint8)], axis=1)
        trns = im.info.get("transparency")
        if isinstance(trns, int):
            table[trns : trns + 1, 3] = 0
        elif isinstance(trns, bytes):
            n = min(len(trns), len(table))
            table[:n, 3] = np.frombuffer(trns[:n], np.uint8)
        if len(table) <= int(raw.max(initial=0)):
            table = np.concatenate([table, np.zeros((int(raw.max()) + 1 - len(table), 4), np.uint8)])
            table[len(rgb) :, 3] = 255
        return Colours(raw, table, trns is not None, True)
    rgba = _rgba(im)
    keys = rgba.view(np.uint32).reshape(rgba.shape[:2])
    distinct, inverse = np.unique(keys, return_inverse=True)
    alpha = "A" in im.mode or "transparency" in im.info
    return Colours(inverse.reshape(keys.shape).astype(np.int32), distinct.view(np.uint8).reshape(-1, 4), alpha, False)


def _rgba(im: Image.Image) -> Array:
    from vekanim_tools.build.frames import pillow_rgba

    if im.mode.startswith("I"):
        # 16-bit grey: the high byte of each sample, clear where tRNS says.
        wide = np.asarray(im).astype(np.int64)
        grey = (wide >> 8).clip(0, 255).astype(np.uint8) if wide.max(initial=0) > 255 else wide.astype(np.uint8)
        out = np.repeat(grey[..., None], 4, axis=2)
        out[..., 3] = 255
        trns = im.info.get("transparency")
        if isinstance(trns, int):
            out[wide == trns, 3] = 0
        return np.ascontiguousarray(out)
    return pillow_rgba(im)


def shown_palette(palette: Array, clear_index: int | None) -> Array:
    """The palette as the indexed form writes it for a frame: the
    animation's entries, and the clear index (it may lie past them) as
    (0, 0, 0, 0) when it is past them, else its colour made transparent."""
    table = np.asarray(palette, np.uint8).reshape(-1, 4)
    if clear_index is None:
        return table.copy()
    size = max(len(table), clear_index + 1)
    out = np.zeros((size, 4), np.uint8)
    out[: len(table)] = table
    out[clear_index, 3] = 0
    return out


def _keys(table: Array) -> Array:
    return np.ascontiguousarray(table, np.uint8).view(np.uint32).ravel()


def _colour(c: Array) -> tuple[int, ...]:
    return tuple(int(v) for v in c)


def frame_indices(
    im: Image.Image,
    palette: Array,
    *,
    clear_index: int | None,
    mask: Array,
    shadow: bool,
    nearest: bool,
    where: str,
) -> Array:
    """The frame's (height, width) int16 palette indices, UNCOVERED where no
    run covers a pixel. With `clear_index` the picture's colours say what is
    covered (a pixel painted where `mask` is clear becomes covered); without
    it (forms written before clear indices) `mask` does, as it always did."""
    got = picture_colours(im)
    if shadow:
        return _shadow(got, mask, clear_index is None, nearest, where)
    shown = shown_palette(palette, clear_index)
    entry = _fast(got, shown) if got.indexed else None
    if entry is None:
        entry = _aligned(got, shown)
    idx = entry[got.raw]
    if clear_index is not None:
        idx[idx == clear_index] = UNCOVERED
        # A clear pixel is covered only where the mask says so: what the
        # picture shows does not tell a clear entry from nothing.
        idx[(got.table[:, 3] == 0)[got.raw] & ~mask] = UNCOVERED
        covered = idx != UNCOVERED
    else:
        covered = mask
    _decide(got, idx, shown, clear_index, mask, covered, nearest, where)
    return np.where(covered, idx, UNCOVERED).astype(np.int16)


#: Marks in the entry map: a colour of several entries, of none, and (this
#: less the entry) an entry in its place whose alpha alone differs.
_AMBIGUOUS = -2
_MISSING = -3
_ALPHA_CHANGED = -4


def _fast(got: Colours, shown: Array) -> Array | None:
    """The identity map when the picture's palette starts as `shown` and its
    pixels use only those entries; None otherwise."""
    used = np.unique(got.raw)
    n = len(shown)
    if len(got.table) < n or not np.array_equal(got.table[:n], shown) or (len(used) and used[-1] >= n):
        return None
    return np.arange(len(got.table), dtype=np.int32)


def _aligned(got: Colours, shown: Array) -> Array:
    """Each picture entry's index in `shown`, _AMBIGUOUS or _MISSING."""
    own, want = _keys(got.table), _keys(shown)
    out = np.full(len(own), _MISSING, np.int32)
    matches = own[:, None] == want[None, :]
    count = matches.sum(axis=1)
    out[count == 1] = matches[count == 1].argmax(axis=1)
    out[count > 1] = _AMBIGUOUS
    shift = _best_shift(matches, count == 1) if got.indexed else None
    if shift is not None:
        for j in range(len(own)):
            k = j + shift
            if not 0 <= k < len(want):
                continue
            if matches[j, k]:
                out[j] = k
            elif np.array_equal(got.table[j, :3], shown[k, :3]):
                out[j] = _ALPHA_CHANGED - k  # in place, but its alpha changed
    return out


def _best_shift(matches: Array, unique: Array) -> int | None:
    """The offset k - j under which the picture's entries j of one colour
    each equal entry k, when it lines up most of them (a program that
    inserts entries shifts them all alike); None when no offset does."""
    m, n = matches.shape
    rows = np.flatnonzero(unique)
    if not len(rows):
        return None
    offsets = matches[rows].argmax(axis=1) - rows
    values, counts = np.unique(offsets, return_counts=True)
    best = int(counts.argmax())
    return int(values[best]) if 2 * int(counts[best]) > len(rows) else None


def _decide(got: Colours, idx: Array, shown: Array, clear_index: int | None, mask: Array, covered: Array,
            nearest: bool, where: str) -> None:
    """Settles, in place, the covered pixels whose colour has several entries
    or none (see the module's text); raises BuildError for what cannot be."""
    ambiguous = covered & (idx == _AMBIGUOUS)
    missing = covered & (idx == _MISSING)
    changed = covered & (idx <= _ALPHA_CHANGED)
    if not ambiguous.any() and not missing.any() and not changed.any():
        return
    colours = got.table[got.raw]
    if changed.any():
        y, x = (int(v) for v in np.argwhere(changed)[0])
        _alpha_changed(got, shown, _ALPHA_CHANGED - int(idx[y, x]), colours[y, x], x, y, where)
    keys = _keys(colours.reshape(-1, 4)).reshape(idx.shape)
    want = _keys(shown)
    if clear_index is not None:
        # The clear index and a clear entry alike: the mask tells them apart.
        for key in np.unique(keys[ambiguous & ~mask]):
            if clear_index in np.flatnonzero(want == key):
                gone = ambiguous & ~mask & (keys == key)
                idx[gone] = UNCOVERED
                covered &= ~gone
                ambiguous &= ~gone
    for key in np.unique(keys[ambiguous]):
        entries = [int(k) for k in np.flatnonzero(want == key) if k != clear_index]
        these = ambiguous & (keys == key)
        if len(entries) == 1 or nearest:
            idx[these] = entries[0]
            continue
        y, x = (int(v) for v in np.argwhere(these)[0])
        raise BuildError(
            f"{where}: pixel ({x}, {y}) colour {_colour(colours[y, x])} is palette entries "
            f"{', '.join(map(str, entries))} alike, and the picture does not say which "
            f"({int(these.sum())} such pixels; --nearest takes the first)"
        )
    missing = covered & (idx == _MISSING)
    if missing.any():
        _missing(got, idx, shown, clear_index, colours, keys, missing, covered, mask, nearest, where)


def _missing(got: Colours, idx: Array, shown: Array, clear_index: int | None, colours: Array, keys: Array,
             missing: Array, covered: Array, mask: Array, nearest: bool, where: str) -> None:
    clear = colours[..., 3] == 0
    if clear_index is not None:
        # A clear colour the palette lacks, where the mask is clear: uncovered.
        gone = missing & clear & ~mask
        idx[gone] = UNCOVERED
        covered &= ~gone
        missing &= ~gone
    rgb = _keys(np.concatenate([shown[:, :3], np.zeros((len(shown), 1), np.uint8)], axis=1))
    for key in np.unique(keys[missing]):
        c = np.frombuffer(np.uint32(key).tobytes(), np.uint8)
        same_rgb = [int(k) for k in np.flatnonzero(rgb == _keys(np.array([[*c[:3], 0]], np.uint8))[0])
                    if k != clear_index]
        if same_rgb:
            y, x = (int(v) for v in np.argwhere(missing & (keys == key))[0])
            _alpha_changed(got, shown, same_rgb[0], c, x, y, where)
    if clear_index is not None:
        # Erased to a clear colour of no entry: nothing covers it now.
        gone = missing & clear
        idx[gone] = UNCOVERED
        covered &= ~gone
        missing &= ~gone
    if not missing.any():
        return
    if not nearest:
        y, x = (int(v) for v in np.argwhere(missing)[0])
        lost = "" if got.alpha else "; the picture keeps no transparency (saved without its alpha?)"
        raise BuildError(
            f"{where}: pixel ({x}, {y}) colour {_colour(colours[y, x])} is not in the palette "
            f"({int(missing.sum())} pixels without an exact entry{lost}; --nearest takes the closest)"
        )
    usable = np.array([k for k in range(len(shown)) if k != clear_index])
    for key in np.unique(keys[missing]):
        rgba = np.frombuffer(np.uint32(key).tobytes(), np.uint8).astype(np.int32)
        d = ((shown[usable].astype(np.int32) - rgba) ** 2).sum(axis=1)
        idx[missing & (keys == key)] = usable[int(d.argmin())]


def _alpha_changed(got: Colours, shown: Array, k: int, colour: Array, x: int, y: int, where: str) -> None:
    if not got.alpha:
        raise BuildError(
            f"{where}: pixel ({x}, {y}) colour {_colour(colour)} is palette entry {k} {_colour(shown[k])} without "
            "its alpha: the picture keeps no transparency (saved without its alpha?)"
        )
    raise BuildError(
        f"{where}: palette entry {k} {_colour(shown[k])} has alpha {int(colour[3])} in the picture "
        f"(pixel ({x}, {y})): the paint program changed its alpha; set it back to {int(shown[k][3])}"
    )


def _shadow(got: Colours, mask: Array, by_mask: bool, nearest: bool, where: str) -> Array:
    """A shadow frame: opaque black is covered, clear is not (the mask says
    which for forms written before shadow frames had two colours)."""
    if by_mask:
        return np.where(mask, 0, UNCOVERED).astype(np.int16)
    colours = got.table[got.raw]
    alpha = colours[..., 3]
    black = (colours[..., :3] == 0).all(axis=2) & (alpha == 255)
    odd = ~black & (alpha != 0)
    if odd.any() and not nearest:
        y, x = (int(v) for v in np.argwhere(odd)[0])
        lost = "" if got.alpha else " (the picture keeps no transparency: saved without its alpha?)"
        raise BuildError(
            f"{where}: pixel ({x}, {y}) is {_colour(colours[y, x])}; a shadow frame holds only opaque black "
            f"and clear pixels{lost} (--nearest: alpha of 128 or more is shadow)"
        )
    covered = black | (alpha >= 128) if nearest else black
    return np.where(covered, 0, UNCOVERED).astype(np.int16)
