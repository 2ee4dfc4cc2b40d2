"""Pixels to palette entries, and palettes made from pictures.

Pixels become palette entries by exact RGBA: a (0, 0, 0, 0) pixel is left
uncovered (no run draws it); another pixel of alpha 0 takes the entry of
exactly its colour when the palette has one, and is otherwise left uncovered.
Any other pixel without an exact entry is an error, or with ``nearest=True``
takes the closest entry; with ``nearest=True`` a pixel without an exact
entry whose alpha is below half the alpha of the palette's most transparent
visible colour stays uncovered, so that nearly invisible pixels do not turn
into visible ones. The largest colour error is reported in ``max_error``,
measured as a viewer sees it (colour channels weighed by alpha). In a shadow frame a pixel is covered when it is opaque black
(what the module draws there) and uncovered when it is clear.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from vekanim_tools._core.fileformat import PALETTE_SLOTS, Color
from vekanim_tools.build.frames import (
    PADDING,
    SHADOW_RGBA,
    STRIP_PIXELS,
    BuildError,
    IndexedFrame,
    OnDemand,
    Picture,
    check_place,
    frame_name,
    rgba_of,
    row_strips,
)

if TYPE_CHECKING:
    from vekanim_tools.build.animation import BuiltAnimation
    from vekanim_tools.build.frames import Array

#: The most pixels a palette is quantised from (a spread sample beyond).
QUANTISE_SAMPLE = 1 << 22
#: The key of a (0, 0, 0, 0) pixel: never covered.
_CLEAR = 0
_LOW_BITS = np.uint32(0xFFFFFF)


def _keys(rgba: Array) -> Array:
    """Each pixel's four bytes as one native 32-bit integer."""
    return rgba.reshape(-1, 4).view(np.uint32).reshape(rgba.shape[:2])


def _palette_keys(palette: Sequence[Color]) -> Array:
    return np.asarray(palette, np.uint8).reshape(-1, 4).view(np.uint32).ravel()



class _Lookup:
    """Exact RGBA to palette index; with duplicate colours, the first."""

    def __init__(self, palette: Sequence[Color]) -> None:
        keys = _palette_keys(palette)
        self.keys = keys
        self.order = np.argsort(keys, kind="stable")
        self.sorted = keys[self.order]
        self.palette = np.asarray(palette, np.int32).reshape(-1, 4)
        # A direct table from the key's low 24 bits to the first entry with
        # them; entries that share those bits are told apart by searching.
        self.table = np.full(1 << 24, -1, np.int16)
        low = keys & _LOW_BITS
        self.table[low[::-1]] = np.arange(len(keys), dtype=np.int16)[::-1]
        self.shared = len(np.unique(low)) != len(np.unique(keys))

    def exact(self, keys: Array) -> tuple[Array, Array]:
        """(indices, found) for an array of keys."""
        idx = self.table[keys & _LOW_BITS]
        found = self.keys[idx] == keys  # idx -1 compares with the last entry
        found &= idx >= 0
        if self.shared:
            again = ~found & (idx >= 0)
            if again.any():
                pos = np.searchsorted(self.sorted, keys[again]).clip(0, len(self.sorted) - 1)
                hit = self.sorted[pos] == keys[again]
                idx[again] = np.where(hit, self.order[pos], -1)
                found[again] = hit
        return idx, found

    def nearest(self, rgba: Array) -> tuple[Array, int]:
        """(indices, largest colour error: see colour_error) for (n, 4) colours."""
        out = np.empty(len(rgba), np.int16)
        err = 0
        step = 4096
        for s in range(0, len(rgba), step):
            chunk = rgba[s : s + step].astype(np.int32)
            d = ((chunk[:, None, :] - self.palette[None, :, :]) ** 2).sum(axis=2)
            best = d.argmin(axis=1)
            out[s : s + step] = best
            err = max(err, colour_error(chunk, self.palette[best]))
        return out, err

    def faint_below(self) -> int:
        """With nearest entries: a pixel whose alpha is below this stays
        uncovered (half the alpha of the palette's most transparent visible
        colour), so that nearly invisible pixels do not become visible ones."""
        visible_alpha = self.palette[:, 3][self.palette[:, 3] > 0]
        return (int(visible_alpha.min()) + 1) // 2 if len(visible_alpha) else 256


def index_picture(pic: Picture, i: int, lookup: _Lookup, nearest: bool) -> tuple[IndexedFrame, int]:
    """One picture as palette indices, and its largest colour error. The
    picture is mapped a strip of rows at a time into the one array of
    indices, so that the work needs little beside the picture and it."""
    where = frame_name(pic, i)
    rgba = rgba_of(pic.image, where)
    check_place(pic.offset_x, pic.offset_y, rgba.shape[1], where)
    idx = np.empty(rgba.shape[:2], np.int16)
    strips = list(row_strips(*rgba.shape[:2]))
    err = 0
    for n, rows in enumerate(strips):
        if pic.shadow:
            e = _index_shadow(rgba[rows], idx[rows], nearest, where, rows.start)
        else:
            e = _index_colours(rgba[rows], idx[rows], lookup, nearest, where, rows.start,
                               lambda: sum(int(_exact(rgba[r], lookup)[2].sum()) for r in strips[n + 1 :]))
        err = max(err, e)
    return IndexedFrame(idx, pic.offset_x, pic.offset_y, shadow=pic.shadow, name=pic.name), err


def _index_shadow(rgba: Array, out: Array, nearest: bool, where: str, top: int) -> int:
    """Rows of a shadow frame into `out` (0 covered, -1 not); their error."""
    alpha = rgba[..., 3]
    keys = _keys(rgba)
    shadow_key = _palette_keys([SHADOW_RGBA])[0]
    odd = (keys != shadow_key) & (alpha != 0)
    if odd.any() and not nearest:
        y, x = np.argwhere(odd)[0]
        raise BuildError(
            f"{where}: pixel ({x}, {top + y}) is {tuple(int(v) for v in rgba[y, x])}; a shadow frame holds only "
            "opaque black (0, 0, 0, 255) and clear pixels (--nearest: alpha of 128 or more is shadow)"
        )
    covered = (keys == shadow_key) | (alpha >= 128) if nearest else keys == shadow_key
    err = colour_error(rgba[covered], np.asarray(SHADOW_RGBA))
    err = max(err, colour_error(rgba[~covered & (alpha != 0)], np.zeros(4, np.uint8)))
    out[...] = np.where(covered, 0, -1)
    return err


def _exact(rgba: Array, lookup: _Lookup) -> tuple[Array, Array, Array, Array]:
    """(keys, indices, missing, uncovered) of rows of a picture: the pixels
    without an exact entry that must have one, and those left uncovered
    (clear pixels without an exact entry, and (0, 0, 0, 0))."""
    keys = _keys(rgba)
    idx, found = lookup.exact(keys)
    clear = rgba[..., 3] == 0
    return keys, idx, ~found & ~clear, (clear & ~found) | (keys == _CLEAR)


def _index_colours(rgba: Array, out: Array, lookup: _Lookup, nearest: bool, where: str, top: int,
                   missing_below: Callable[[], int]) -> int:
    """Rows of a picture into `out` (-1: not covered); their colour error.
    `missing_below` counts the pixels without an entry in the rows below
    these, for the message."""
    keys, idx, missing, uncovered = _exact(rgba, lookup)
    err = 0
    if missing.any():
        if not nearest:
            y, x = np.argwhere(missing)[0]
            raise BuildError(
                f"{where}: pixel ({x}, {top + y}) colour {tuple(int(v) for v in rgba[y, x])} is not in the palette "
                f"({int(missing.sum()) + missing_below()} pixels without an exact entry; --nearest takes the closest)"
            )
        faint = missing & (rgba[..., 3] < lookup.faint_below())
        err = colour_error(rgba[faint], np.zeros(4, np.uint8))
        uncovered |= faint
        missing &= ~faint
        if missing.any():
            colours, inverse = np.unique(keys[missing], return_inverse=True)
            near, near_err = lookup.nearest(colours.view(np.uint8).reshape(-1, 4))
            idx[missing] = near[inverse.ravel()]
            err = max(err, near_err)
    idx[uncovered] = -1
    out[...] = idx
    return err


def colour_error(a: Array, b: Array) -> int:
    """The largest difference between RGBA colours as a viewer sees them:
    colour channels weighed by their alpha (premultiplied, rounded up, so
    that any visible difference counts), alpha as it is. 0: the same to the
    eye (pixels of alpha 0 are alike whatever their colour)."""
    a, b = np.asarray(a), np.asarray(b)
    if a.ndim == 3 and a.shape == b.shape and a.shape[0] > 1 and a.size > 4 * STRIP_PIXELS:
        # Pictures a strip of rows at a time: the sums below take 4 bytes a channel.
        return max(colour_error(a[rows], b[rows]) for rows in row_strips(*a.shape[:2]))
    if a.shape == b.shape and np.array_equal(a, b):
        return 0
    a = a.astype(np.int32).reshape(-1, 4)
    b = np.broadcast_to(b.astype(np.int32).reshape(-1, 4), a.shape)
    if not a.size:
        return 0
    shown = np.abs(a[:, :3] * a[:, 3:] - b[:, :3] * b[:, 3:])
    return max(int((shown.max() + 254) // 255), int(np.abs(a[:, 3] - b[:, 3]).max()))


def _visible_strips(pictures: Sequence[Picture]) -> Iterator[Array]:
    """The keys of the pixels of alpha above 0 (shadow frames left out),
    picture by picture, a strip of rows at a time, in order."""
    for i, p in enumerate(pictures):
        if not p.shadow:
            rgba = rgba_of(p.image, frame_name(p, i))
            for rows in row_strips(*rgba.shape[:2]):
                yield _keys(rgba[rows])[rgba[rows, :, 3] != 0]


def _visible_colours(pictures: Sequence[Picture]) -> tuple[Array, int]:
    """The distinct keys of the pictures' visible pixels (sorted), and how
    many visible pixels there are."""
    distinct: list[Array] = []
    count = 0
    for keys in _visible_strips(pictures):
        count += len(keys)
        distinct.append(np.unique(keys))
        if len(distinct) > 64:
            distinct = [np.unique(np.concatenate(distinct))]
    return (np.unique(np.concatenate(distinct)) if distinct else np.zeros(0, np.uint32)), count


def _visible_sample(pictures: Sequence[Picture], step: int) -> Array:
    """Every `step`-th visible pixel's key, counted over all pictures in order."""
    parts = [np.zeros(0, np.uint32)]
    seen = 0
    for keys in _visible_strips(pictures):
        parts.append(keys[-seen % step :: step])
        seen += len(keys)
    return np.concatenate(parts)


def with_new_colours(palette: Sequence[Color], pictures: Sequence[Picture]) -> tuple[tuple[Color, ...], int]:
    """`palette`, every entry kept, followed by the colours of the pictures'
    visible pixels that it has no exact entry for; and how many those are.
    Raises BuildError when 256 entries are not enough."""
    keys, _ = _visible_colours(pictures)
    _, found = _Lookup(palette).exact(keys)
    new = keys[~found].view(np.uint8).reshape(-1, 4)
    if len(palette) + len(new) > PALETTE_SLOTS:
        raise BuildError(
            f"no room for the new colours: the palette holds {len(palette)} colours and the pictures "
            f"{len(new)} more, at most {PALETTE_SLOTS} in all"
        )
    added = tuple((int(r), int(g), int(b), int(a)) for r, g, b, a in new)
    return tuple(tuple(c) for c in palette) + added, len(added)  # type: ignore[return-value]


def make_palette(pictures: Sequence[Picture]) -> tuple[tuple[Color, ...], str]:
    """A palette for pictures that come without one: their colours exactly
    when there are at most 256 (clear pixels and shadow frames left out),
    else 256 colours quantised from them, weighted by how often each is
    used (translucent ones kept). Returns the palette and a note saying
    which."""
    colours, count = _visible_colours(pictures)
    if len(colours) == 0:
        return (SHADOW_RGBA,), "palette: one colour (the pictures hold no visible colour)"
    if len(colours) <= PALETTE_SLOTS:
        rgba = colours.view(np.uint8).reshape(-1, 4)
        return tuple((int(r), int(g), int(b), int(a)) for r, g, b, a in rgba), f"palette: {len(colours)} colours, exact"
    from PIL import Image, features

    # Every visible pixel counts (a spread sample of them for large inputs).
    sample = _visible_sample(pictures, max(1, count // QUANTISE_SAMPLE))
    strip = Image.frombytes("RGBA", (len(sample), 1), sample.tobytes())
    method = Image.Quantize.LIBIMAGEQUANT if features.check("libimagequant") else Image.Quantize.FASTOCTREE
    quant = strip.quantize(PALETTE_SLOTS, method=method, dither=Image.Dither.NONE)
    raw = quant.getpalette("RGBA") or []
    used = np.unique(np.asarray(quant)).tolist()
    palette = tuple((raw[4 * u], raw[4 * u + 1], raw[4 * u + 2], raw[4 * u + 3]) for u in used)
    return palette, f"palette: {len(colours)} colours quantised to {len(palette)}"


def index_pictures(
    pictures: Sequence[Picture],
    palette: Sequence[Color],
    *,
    nearest: bool = False,
    numbers: Sequence[int] | None = None,
) -> tuple[list[IndexedFrame], int]:
    """Every picture as palette indices (see the module's text), and the
    largest colour error over all of them. `numbers` are the pictures'
    frame numbers in the animation, for messages (default: 0, 1, ...)."""
    if not 1 <= len(palette) <= PALETTE_SLOTS:
        raise BuildError(f"a palette holds 1 to {PALETTE_SLOTS} colours, not {len(palette)}")
    lookup = _Lookup(palette)
    frames, err = [], 0
    for i, pic in zip(range(len(pictures)) if numbers is None else numbers, pictures):
        frame, e = index_picture(pic, i, lookup, nearest)
        frames.append(frame)
        err = max(err, e)
    return frames, err


def render(frame: IndexedFrame, palette: Sequence[Color]) -> Array:
    """What the module draws for a frame: (height, width, 4) uint8."""
    idx = np.asarray(frame.indices)
    out = np.zeros((*idx.shape, 4), np.uint8)
    table = np.tile(np.asarray(PADDING, np.uint8), (PALETTE_SLOTS, 1))
    table[: len(palette)] = np.asarray(palette, np.uint8).reshape(-1, 4)
    for rows in row_strips(*idx.shape):
        part, drawn = idx[rows], out[rows]
        covered = part >= 0
        drawn[covered] = SHADOW_RGBA if frame.shadow else table[part[covered]]
    return out


def drawn_frames(anim: BuiltAnimation) -> OnDemand:
    """render() of every frame of `anim`, each made when read."""
    return OnDemand(lambda i: render(anim.frames[i], anim.palette), len(anim.frames))


def visible(rgba: Array) -> Array:
    """The picture with every pixel of alpha 0 made (0, 0, 0, 0)."""
    pixels = np.ascontiguousarray(rgba, np.uint8)
    # Each pixel as one little-endian word, whose high byte is its alpha.
    words = pixels.view("<u4")
    return np.where(words < 1 << 24, np.uint32(0), words).view(np.uint8)

