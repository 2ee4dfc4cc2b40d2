"""Frames of palette indices to the file's bytes.

Rows are run-length coded in the natural form (runs as long as allowed, gaps
longer than 255 pixels bridged by empty runs, nothing coded for trailing
uncovered pixels) by numpy, without a loop over pixels.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np

from vekanim_tools._core.fileformat import (
    FRAME_HEADER,
    MAX_RUN,
    MAX_RUNS_PER_ROW,
    PALETTE_SLOTS,
    header_bytes,
    height_word,
    needs_extended_header,
    tallest_height,
)
from vekanim_tools.build.frames import MAX_U8, MAX_U32, BuildError, IndexedFrame, check_place, frame_name, row_strips

if TYPE_CHECKING:
    from vekanim_tools.build.frames import Array


def _runs(covered: Array, where: str, top: int) -> tuple[Array, Array, Array]:
    """The runs of every row in the natural form: (row, gap, count) arrays,
    in file order; `top` is the first row's number in the frame."""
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
            f"{where}: row {top + y} needs {int(per_row[y])} runs; a row holds at most {MAX_RUNS_PER_ROW} "
            "(too many separate pieces in one row)"
        )
    return rows, gaps, counts


def encode_frame(frame: IndexedFrame, where: str, after_shadow: bool = False) -> bytes:
    """One frame record. Raises BuildError for what the format cannot hold."""
    idx = np.asarray(frame.indices)
    if idx.ndim != 2:
        raise BuildError(f"{where}: indices must be a (height, width) array")
    h, w = idx.shape
    check_place(frame.offset_x, frame.offset_y, w, where)
    limit = tallest_height(frame.shadow, after_shadow)
    if h > limit:
        kind = "a shadow frame" if frame.shadow else "a plain frame after a shadow frame" if after_shadow else "a frame"
        raise BuildError(f"{where}: {h} rows; {kind} holds at most {limit} rows")
    if not frame.shadow and idx.size and int(idx.max(initial=-1)) >= PALETTE_SLOTS:
        raise BuildError(f"{where}: palette index {int(idx.max())} (at most {PALETTE_SLOTS - 1})")
    for name, v in (("unk1", frame.unk1), ("unk2", frame.unk2)):
        if not 0 <= v <= MAX_U8:
            raise BuildError(f"{where}: {name} {v} is not a byte")
    # Rows are coded a strip at a time (each row's bytes stand alone), so
    # that the work arrays stay small whatever the frame's size.
    body = [_body(idx[rows], frame.shadow, where, rows.start) for rows in row_strips(h, w)]
    size = FRAME_HEADER.size + sum(map(len, body)) if frame.frame_size is None else frame.frame_size
    if not 0 <= size <= MAX_U32:
        raise BuildError(f"{where}: frame_size {size} is not a 32-bit number")
    header = FRAME_HEADER.pack(
        size, height_word(h, frame.shadow), w, frame.offset_y, frame.offset_x, frame.unk1, frame.unk2
    )
    return b"".join([header, *body])


def _body(idx: Array, shadow: bool, where: str, top: int) -> bytes:
    """The bytes of rows of a frame: per row its run count, then per run the
    gap, the count and (not in a shadow frame) the palette indices."""
    h = idx.shape[0]
    covered = idx >= 0
    rows, gaps, counts = _runs(covered, where, top)
    nruns = len(rows)
    ncolour = 0 if shadow else int(covered.sum())
    body = np.empty(h + 2 * nruns + ncolour, np.uint8)
    per_row = np.bincount(rows, minlength=h)
    runs_before = np.cumsum(per_row) - per_row
    row_pixels = covered.sum(axis=1) if not shadow else np.zeros(h, np.int64)
    pix_before = np.cumsum(row_pixels) - row_pixels
    r = np.arange(h)
    body[pix_before + r + 2 * runs_before] = per_row
    run_ids = np.arange(nruns)
    run_pix = counts if not shadow else np.zeros_like(counts)
    run_pix_before = np.cumsum(run_pix) - run_pix
    head = run_pix_before + rows + 1 + 2 * run_ids
    body[head] = gaps
    body[head + 1] = counts
    if ncolour:
        owner = np.repeat(run_ids, counts)
        body[np.arange(ncolour) + rows[owner] + 1 + 2 * (owner + 1)] = idx[covered]
    return body.tobytes()


def encode_frames(frames: Sequence[IndexedFrame]) -> tuple[bytes, ...]:
    """Every frame record (a plain frame after a shadow frame is held to the
    rows its height word keeps). Raises BuildError for what the format cannot
    hold."""
    records = []
    after_shadow = False
    for i, f in enumerate(frames):
        records.append(encode_frame(f, frame_name(f, i), after_shadow))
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
    return b"".join(animation_parts(frames, speed=speed, background=background, reference=reference, records=records))


def animation_parts(
    frames: Sequence[IndexedFrame],
    *,
    speed: int = 0,
    background: bool = False,
    reference: bytes = b"\0",
    records: Sequence[bytes] | None = None,
) -> list[bytes]:
    """encode_animation() in its parts, the header and then each frame
    record, to be written one after another."""
    if not 0 <= speed <= MAX_U32:
        raise BuildError(f"speed {speed} is not a 32-bit number")
    if background and len(frames) < 2:
        raise BuildError("a background frame needs at least one other frame")
    count = len(frames) - (1 if background else 0)
    extended = needs_extended_header(speed, background)
    out = [header_bytes(speed, reference, count, extended=extended, background=background)]
    out.extend(encode_frames(frames) if records is None else records)
    return out
