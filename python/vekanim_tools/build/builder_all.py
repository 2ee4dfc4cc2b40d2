"""Builds VEK animations from pictures: RGBA images (Pillow or numpy) or
images of palette indices, plus offsets and a palette, to file bytes or to a
file that is checked by loading it before it replaces anything.

    import numpy as np
    from vekanim_tools.build import Picture, build_animation, save_animation

    frames = [Picture(np.asarray(img), offset_x=-16, offset_y=-32) for img in images]
    anim = build_animation(frames, speed=100)            # palette made from the pictures
    data = anim.to_bytes()                                # the animation file's bytes
    result = save_animation(anim, "out/walk.vek", root="out", palette_out="out/pal/walk.pal")
    print(result.reference, result.identical)

Pixels become palette entries by exact RGBA: a (0, 0, 0, 0) pixel is left
uncovered (no run draws it); another pixel of alpha 0 takes the entry of
exactly its colour when the palette has one, and is otherwise left uncovered.
Any other pixel without an exact entry is an error, or with ``nearest=True``
takes the closest entry (the largest channel difference is reported in
``max_error``). In a shadow frame a pixel is covered when it is opaque black
(what the module draws there) and uncovered when it is clear.

Rows are run-length coded in the natural form (runs as long as allowed, gaps
longer than 255 pixels bridged by empty runs, nothing coded for trailing
uncovered pixels) by numpy, without a loop over pixels.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any, Union

import numpy as np

import vekanim
from vekanim_tools._core.fileformat import Color, palette_bytes
from vekanim_tools._core.fileformat import (
    EXTENDED_HEADER,
    FRAME_COUNT,
    FRAME_HEADER,
    HEADER,
    MAGIC,
    MAX_PLAIN_HEIGHT,
    MAX_RUN,
    MAX_RUNS_PER_ROW,
    PALETTE_SLOTS,
    SHORT_HEIGHT_MASK,
    height_word,
)
from vekanim_tools._core.atomic import write_beside
from vekanim_tools._core.jsonbytes import display

if TYPE_CHECKING:
    import numpy.typing as npt

    from PIL import Image

    Array = npt.NDArray[Any]

__all__ = [
    "BuildError",
    "BuiltAnimation",
    "IndexedFrame",
    "Picture",
    "SaveResult",
    "build_animation",
    "build_indexed",
    "encode_animation",
    "encode_frame",
    "encode_frames",
    "index_pictures",
    "make_palette",
    "palette_reference",
    "render",
    "save_animation",
    "verify_file",
    "visible",
]

StrPath = Union[str, "os.PathLike[str]"]
#: An RGBA picture: a Pillow image (any mode, converted to RGBA) or an
#: (height, width, 4) uint8 array.
Image_ = Union["Image.Image", "Array"]

#: Offsets and sizes are stored in 16 bits.
MIN_OFFSET, MAX_OFFSET = -0x8000, 0x7FFF
MAX_WIDTH = 0xFFFF
MAX_U32 = 0xFFFFFFFF
MAX_U8 = 0xFF
SHADOW_RGBA = (0, 0, 0, 255)
#: The most pixels a palette is quantised from (a spread sample beyond).
QUANTISE_SAMPLE = 1 << 22
#: The key of a (0, 0, 0, 0) pixel: never covered.
_CLEAR = 0
_LOW_BITS = np.uint32(0xFFFFFF)


class BuildError(ValueError):
    """Pictures that cannot become an animation; ``str()`` is one line that
    names the picture (or frame) and, where it helps, the row or pixel."""


@dataclass(frozen=True)
class Picture:
    """One frame given as an RGBA picture, with the position of its top-left
    pixel relative to the animation's origin. ``name`` (a file name, say)
    is used in messages."""

    image: Image_
    offset_x: int = 0
    offset_y: int = 0
    shadow: bool = False
    name: str = ""


@dataclass(frozen=True)
class IndexedFrame:
    """One frame as palette indices: an (height, width) integer array, -1
    where no run covers the pixel. In a shadow frame only coverage counts.
    ``frame_size`` None stores the record's own length in bytes."""

    indices: Array
    offset_x: int = 0
    offset_y: int = 0
    shadow: bool = False
    unk1: int = 0
    unk2: int = 1
    frame_size: int | None = None
    name: str = ""

    @property
    def width(self) -> int:
        return int(self.indices.shape[1])

    @property
    def height(self) -> int:
        return int(self.indices.shape[0])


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
        records = self.coded[1] if self.coded is not None and self.coded[0] is self.frames else None
        return encode_animation(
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


# ---------------------------------------------------------------- pixels


def _rgba(image: Image_, where: str) -> Array:
    if isinstance(image, np.ndarray):
        arr = image
    else:
        arr = np.asarray(image.convert("RGBA") if image.mode != "RGBA" else image)
    if arr.ndim != 3 or arr.shape[2] != 4 or arr.dtype != np.uint8:
        raise BuildError(f"{where}: not an RGBA picture (an array of shape (height, width, 4) and type uint8)")
    return np.ascontiguousarray(arr)


def _keys(rgba: Array) -> Array:
    """Each pixel's four bytes as one native 32-bit integer."""
    return rgba.reshape(-1, 4).view(np.uint32).reshape(rgba.shape[:2])


def _palette_keys(palette: Sequence[Color]) -> Array:
    return np.asarray(palette, np.uint8).reshape(-1, 4).view(np.uint32).ravel()


def _where(pic: Picture | IndexedFrame, i: int) -> str:
    return f"{pic.name}: frame {i}" if pic.name else f"frame {i}"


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
        """(indices, largest channel difference) for (n, 4) colours."""
        out = np.empty(len(rgba), np.int16)
        err = 0
        step = 4096
        for s in range(0, len(rgba), step):
            chunk = rgba[s : s + step].astype(np.int32)
            d = ((chunk[:, None, :] - self.palette[None, :, :]) ** 2).sum(axis=2)
            best = d.argmin(axis=1)
            out[s : s + step] = best
            err = max(err, int(np.abs(chunk - self.palette[best]).max(initial=0)))
        return out, err


def index_picture(pic: Picture, i: int, lookup: _Lookup, nearest: bool) -> tuple[IndexedFrame, int]:
    """One picture as palette indices, and its largest colour error."""
    where = _where(pic, i)
    rgba = _rgba(pic.image, where)
    _check_place(pic.offset_x, pic.offset_y, rgba.shape[1], where)
    alpha = rgba[..., 3]
    if pic.shadow:
        keys = _keys(rgba)
        shadow_key = _palette_keys([SHADOW_RGBA])[0]
        odd = (keys != shadow_key) & (alpha != 0)
        if odd.any() and not nearest:
            y, x = np.argwhere(odd)[0]
            raise BuildError(
                f"{where}: pixel ({x}, {y}) is {tuple(int(v) for v in rgba[y, x])}; a shadow frame holds only "
                "opaque black (0, 0, 0, 255) and clear pixels (--nearest: alpha of 128 or more is shadow)"
            )
        covered = (keys == shadow_key) | (alpha >= 128) if nearest else keys == shadow_key
        err = int(np.abs(rgba[covered].astype(np.int32) - np.asarray(SHADOW_RGBA)).max(initial=0))
        err = max(err, int(rgba[~covered & (alpha != 0)].max(initial=0)))
        idx = np.where(covered, 0, -1).astype(np.int16)
        return IndexedFrame(idx, pic.offset_x, pic.offset_y, shadow=True, name=pic.name), err
    keys = _keys(rgba)
    idx, found = lookup.exact(keys)
    clear = alpha == 0
    # Clear pixels without an exact entry are left uncovered; so is (0, 0, 0, 0).
    uncovered = (clear & ~found) | (keys == _CLEAR)
    missing = ~found & ~clear
    err = 0
    if missing.any():
        if not nearest:
            y, x = np.argwhere(missing)[0]
            raise BuildError(
                f"{where}: pixel ({x}, {y}) colour {tuple(int(v) for v in rgba[y, x])} is not in the palette "
                f"({int(missing.sum())} pixels without an exact entry; --nearest takes the closest)"
            )
        colours, inverse = np.unique(keys[missing], return_inverse=True)
        near, err = lookup.nearest(colours.view(np.uint8).reshape(-1, 4))
        idx[missing] = near[inverse.ravel()]
    idx[uncovered] = -1
    return IndexedFrame(idx, pic.offset_x, pic.offset_y, name=pic.name), err


def make_palette(pictures: Sequence[Picture]) -> tuple[tuple[Color, ...], str]:
    """A palette for pictures that come without one: their colours exactly
    when there are at most 256 (clear pixels and shadow frames left out),
    else 256 colours quantised from them, weighted by how often each is
    used (translucent ones kept). Returns the palette and a note saying
    which."""
    keys = []
    for i, p in enumerate(pictures):
        if not p.shadow:
            rgba = _rgba(p.image, _where(p, i))
            keys.append(_keys(rgba)[rgba[..., 3] != 0])
    every = np.concatenate(keys) if keys else np.zeros(0, np.uint32)
    colours = np.unique(every)
    if len(colours) == 0:
        return (SHADOW_RGBA,), "palette: one colour (the pictures hold no visible colour)"
    if len(colours) <= PALETTE_SLOTS:
        rgba = colours.view(np.uint8).reshape(-1, 4)
        return tuple((int(r), int(g), int(b), int(a)) for r, g, b, a in rgba), f"palette: {len(colours)} colours, exact"
    from PIL import Image, features

    # Every visible pixel counts (a spread sample of them for large inputs).
    sample = every[:: max(1, len(every) // QUANTISE_SAMPLE)]
    strip = Image.frombytes("RGBA", (len(sample), 1), sample.tobytes())
    method = Image.Quantize.LIBIMAGEQUANT if features.check("libimagequant") else Image.Quantize.FASTOCTREE
    quant = strip.quantize(PALETTE_SLOTS, method=method, dither=Image.Dither.NONE)
    raw = quant.getpalette("RGBA") or []
    used = np.unique(np.asarray(quant)).tolist()
    palette = tuple((raw[4 * u], raw[4 * u + 1], raw[4 * u + 2], raw[4 * u + 3]) for u in used)
    return palette, f"palette: {len(colours)} colours quantised to {len(palette)}"


def index_pictures(
    pictures: Sequence[Picture], palette: Sequence[Color], *, nearest: bool = False
) -> tuple[list[IndexedFrame], int]:
    """Every picture as palette indices (see the module's text), and the
    largest colour error over all of them."""
    if not 1 <= len(palette) <= PALETTE_SLOTS:
        raise BuildError(f"a palette holds 1 to {PALETTE_SLOTS} colours, not {len(palette)}")
    lookup = _Lookup(palette)
    frames, err = [], 0
    for i, pic in enumerate(pictures):
        frame, e = index_picture(pic, i, lookup, nearest)
        frames.append(frame)
        err = max(err, e)
    return frames, err


def render(frame: IndexedFrame, palette: Sequence[Color]) -> Array:
    """What the module draws for a frame: (height, width, 4) uint8."""
    idx = np.asarray(frame.indices)
    covered = idx >= 0
    out = np.zeros((*idx.shape, 4), np.uint8)
    if frame.shadow:
        out[covered] = SHADOW_RGBA
    else:
        table = np.zeros((PALETTE_SLOTS, 4), np.uint8)
        table[: len(palette)] = np.asarray(palette, np.uint8).reshape(-1, 4)
        out[covered] = table[idx[covered]]
    return out


# ---------------------------------------------------------------- coding


def _check_place(offset_x: int, offset_y: int, width: int, where: str) -> None:
    for name, v in (("offset_x", offset_x), ("offset_y", offset_y)):
        if not MIN_OFFSET <= v <= MAX_OFFSET:
            raise BuildError(f"{where}: {name} {v} does not fit in 16 bits ({MIN_OFFSET} to {MAX_OFFSET})")
    if width > MAX_WIDTH:
        raise BuildError(f"{where}: {width} pixels wide; a frame is at most {MAX_WIDTH} wide")


def _runs(covered: Array, where: str) -> tuple[Array, Array, Array]:
    """The runs of every row in the natural form: (row, gap, count) arrays,
    in file order."""
    h, w = covered.shape
    edges = np.diff(covered.astype(np.int8), axis=1, prepend=0, append=0)
    srow, sx = np.nonzero(edges == 1)
    _, ex = np.nonzero(edges == -1)
    length = ex - sx
    prev_end = np.zeros_like(sx)
    if len(sx) > 1:
        same = srow[1:] == srow[:-1]
        prev_end[1:] = np.where(same, ex[:-1], 0)
    gap = sx - prev_end
    empties = np.where(gap > 0, (gap - 1) // MAX_RUN, 0)
    first_gap = gap - MAX_RUN * empties
    pieces = (length + MAX_RUN - 1) // MAX_RUN
    per_segment = empties + pieces
    total = int(per_segment.sum())
    seg = np.repeat(np.arange(len(sx)), per_segment)
    starts = np.cumsum(per_segment) - per_segment
    j = np.arange(total) - starts[seg]
    e = empties[seg]
    rows = srow[seg]
    gaps = np.where(j < e, MAX_RUN, np.where(j == e, first_gap[seg], 0))
    done = (j - e).clip(0) * MAX_RUN
    counts = np.where(j < e, 0, np.minimum(MAX_RUN, length[seg] - done))
    per_row = np.bincount(rows, minlength=h)
    if h and per_row.max(initial=0) > MAX_RUNS_PER_ROW:
        y = int(np.argmax(per_row > MAX_RUNS_PER_ROW))
        raise BuildError(
            f"{where}: row {y} needs {int(per_row[y])} runs; a row holds at most {MAX_RUNS_PER_ROW} "
            "(too many separate pieces in one row)"
        )
    return rows, gaps, counts


def encode_frame(frame: IndexedFrame, where: str, after_shadow: bool = False) -> bytes:
    """One frame record. Raises BuildError for what the format cannot hold."""
    idx = np.asarray(frame.indices)
    if idx.ndim != 2:
        raise BuildError(f"{where}: indices must be a (height, width) array")
    h, w = idx.shape
    _check_place(frame.offset_x, frame.offset_y, w, where)
    limit = SHORT_HEIGHT_MASK if frame.shadow or after_shadow else MAX_PLAIN_HEIGHT
    if h > limit:
        kind = "a shadow frame" if frame.shadow else "a plain frame after a shadow frame" if after_shadow else "a frame"
        raise BuildError(f"{where}: {h} rows; {kind} holds at most {limit} rows")
    if not frame.shadow and idx.size and int(idx.max(initial=-1)) >= PALETTE_SLOTS:
        raise BuildError(f"{where}: palette index {int(idx.max())} (at most {PALETTE_SLOTS - 1})")
    for name, v in (("unk1", frame.unk1), ("unk2", frame.unk2)):
        if not 0 <= v <= MAX_U8:
            raise BuildError(f"{where}: {name} {v} is not a byte")
    covered = idx >= 0
    rows, gaps, counts = _runs(covered, where)
    nruns = len(rows)
    ncolour = 0 if frame.shadow else int(covered.sum())
    body = np.empty(h + 2 * nruns + ncolour, np.uint8)
    per_row = np.bincount(rows, minlength=h)
    runs_before = np.cumsum(per_row) - per_row
    row_pixels = covered.sum(axis=1) if not frame.shadow else np.zeros(h, np.int64)
    pix_before = np.cumsum(row_pixels) - row_pixels
    r = np.arange(h)
    body[pix_before + r + 2 * runs_before] = per_row
    run_ids = np.arange(nruns)
    run_pix = counts if not frame.shadow else np.zeros_like(counts)
    run_pix_before = np.cumsum(run_pix) - run_pix
    head = run_pix_before + rows + 1 + 2 * run_ids
    body[head] = gaps
    body[head + 1] = counts
    if ncolour:
        owner = np.repeat(run_ids, counts)
        body[np.arange(ncolour) + rows[owner] + 1 + 2 * (owner + 1)] = idx[covered]
    size = FRAME_HEADER.size + len(body) if frame.frame_size is None else frame.frame_size
    if not 0 <= size <= MAX_U32:
        raise BuildError(f"{where}: frame_size {size} is not a 32-bit number")
    header = FRAME_HEADER.pack(
        size, height_word(h, frame.shadow), w, frame.offset_y, frame.offset_x, frame.unk1, frame.unk2
    )
    return header + body.tobytes()


def encode_frames(frames: Sequence[IndexedFrame]) -> tuple[bytes, ...]:
    """Every frame record (a plain frame after a shadow frame is limited to
    255 rows). Raises BuildError for what the format cannot hold."""
    records = []
    after_shadow = False
    for i, f in enumerate(frames):
        records.append(encode_frame(f, _where(f, i), after_shadow))
        after_shadow = after_shadow or f.shadow
    return tuple(records)


def encode_animation(
    frames: Sequence[IndexedFrame],
    *,
    speed: int = 0,
    background: bool = False,
    reference: bytes = b"\0",
    records: Sequence[bytes] | None = None,
) -> bytes:
    """An animation file, with the header the module's writer uses: the
    extended one when there is a background frame (the last of `frames`),
    or when the speed's bytes would read as the magic. `records` are the
    frames as encode_frames coded them, when that was done already."""
    if not 0 <= speed <= MAX_U32:
        raise BuildError(f"speed {speed} is not a 32-bit number")
    if background and len(frames) < 2:
        raise BuildError("a background frame needs at least one other frame")
    out = bytearray()
    if background or speed.to_bytes(4, "little") == MAGIC:
        out += EXTENDED_HEADER.pack(MAGIC, 1 if background else 0)
    out += HEADER.pack(speed, len(reference)) + reference
    out += FRAME_COUNT.pack(len(frames) - (1 if background else 0))
    for record in encode_frames(frames) if records is None else records:
        out += record
    return bytes(out)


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
        reference=_reference_bytes(reference),
        coded=(coded, encode_frames(coded)),  # refuses now what cannot be written
    )
    anim.to_bytes()  # and the header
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


def _reference_bytes(reference: str | bytes) -> bytes:
    return reference if isinstance(reference, bytes) else os.fsencode(reference) + b"\0"


# ---------------------------------------------------------------- writing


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
    """Decodes `path` as ``vekanim.VekF`` does (palette from `palette_path`),
    through vekanim_tools.native, and compares every rendered frame with `expected` (RGBA
    arrays; pixels of alpha 0 count as equal whatever their colour). Returns
    the largest channel difference; raises BuildError when the file does not
    load or its frames differ in number, size or place."""
    from vekanim_tools.native import VekLoadError, load_frames

    # The native decoder draws exactly the module's pixels (VekF.load, which
    # the tests compare it with), straight into one array per frame: the
    # module would hold every image twice and copy it once more.
    try:
        data = load_frames(os.path.abspath(path), palette=os.path.abspath(palette_path), enforce_limits=False)
    except (VekLoadError, OSError) as e:
        raise BuildError(f"the written file does not load: {e}") from None
    images = [f.pixels for f in data.frames]
    if len(images) != len(expected) or bool(data.has_background) != background:
        raise BuildError(f"the written file reads back with {len(images)} frames, not {len(expected)}")
    err = 0
    for i, (got, want) in enumerate(zip(images, expected)):
        if got.shape[:2] != want.shape[:2]:
            raise BuildError(
                f"frame {i} reads back as {got.shape[1]}x{got.shape[0]}, not {want.shape[1]}x{want.shape[0]}"
            )
        width, height = got.shape[1], got.shape[0]
        # A band of rows at a time: the copies made for comparing stay small
        # however large the frame.
        step = max(1, COMPARE_PIXELS // max(1, width))
        for top in range(0, height, step):
            a, b = visible(got[top : top + step]), visible(want[top : top + step])
            if a.size:
                err = max(err, int(np.abs(a.astype(np.int16) - b.astype(np.int16)).max()))
    return err


#: Pixels compared at once when a written file is verified.
COMPARE_PIXELS = 1 << 20


def visible(rgba: Array) -> Array:
    """The picture with every pixel of alpha 0 made (0, 0, 0, 0)."""
    return np.where(rgba[..., 3:4] == 0, 0, rgba).astype(np.uint8)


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
