"""load_indexed against the module's own record views: the indices, coverage
and every number of each frame, for well-formed, odd, hostile and cut files."""

from __future__ import annotations

import pathlib
import random
import re

import numpy as np
import pytest

import vekanim
from builds import CASES, PALETTE, odd_runs_file, write_saved
from test_native import random_animation
from vekwriter import palette_bytes, vek_bytes
from vekanim_tools.build import BuildError
from vekanim_tools.build.indexed import load_indexed
from vekanim_tools._core import limits
from vekanim_tools.native import scan
from vekanim_tools.palettes import read_palette


def record_indices(rec) -> np.ndarray:
    """A record view's pixels as palette indices (-1: not covered), drawn
    run by run by the rules of the module's rasteriser."""
    w, h = rec.width, rec.height
    idx = np.full((h, w), -1, np.int16)
    shadow = rec.is_shadow != 0
    for y, row in enumerate(rec.pixel_sets[:h]):
        x = 0
        for run in row.blocks:
            x += run.offset
            if run.color_count == 0 or x >= w:
                continue
            n = min(run.color_count, w - x) if shadow else len(run.colors[: w - x])
            idx[y, x : x + n] = 0 if shadow else run.colors[: w - x]
            x += n
    return idx


def assert_same_as_records(path: pathlib.Path, pal: pathlib.Path) -> None:
    try:
        limits.check(scan(path, max_problems=0, max_frames=None).announced(), str(path))
    except (limits.LimitError, limits.DecompressionBombError) as e:
        with pytest.raises(BuildError, match=f"^{re.escape(str(e))}$"):
            load_indexed(path, pal)
        return
    vek = vekanim.VekF()  # the records are views into it
    data = vek.load(str(path).encode(), 0, str(pal))
    if data is None:
        with pytest.raises(BuildError, match="the module loads no image from it"):
            load_indexed(path, pal)
        return
    anim, found = load_indexed(path, pal)
    assert found == str(pal)
    assert (anim.speed, anim.background) == (data.info.speed, bool(data.has_background))
    assert anim.palette == read_palette(pal, format="vek").colors
    assert len(anim.frames) == len(data.frames)
    for i, (got, rec) in enumerate(zip(anim.frames, data.frames)):
        numbers = (got.offset_x, got.offset_y, got.shadow, got.unk1, got.unk2, got.frame_size)
        assert numbers == (rec.x_offset, rec.y_offset, rec.is_shadow != 0, rec.unk1, rec.unk2, rec.frame_size), i
        expected = record_indices(rec)
        assert got.indices.dtype == np.int16 and got.indices.shape == expected.shape, i
        assert np.array_equal(got.indices, expected), i


@pytest.mark.parametrize("name", CASES)
def test_builder_cases_equal_the_records(tmp, name):
    path, pal = write_saved(tmp, name, *CASES[name])
    assert_same_as_records(path, pal)


def test_odd_runs_equal_the_records(tmp):
    # Split and empty runs, a run past the width, a shadow frame.
    assert_same_as_records(odd_runs_file(tmp), tmp / "p.pal")


def test_samples_equal_the_records(sample_set):
    names = sorted(sample_set.rglob("*.vek"))
    assert names
    for path in names:
        assert_same_as_records(path, sample_set / "pal" / "main.pal")


HOSTILE = [
    # A plain frame's 300 rows cut to 44 by the shadow frame before it.
    [dict(shadow=True, width=3, rows=[[(1, 2)]]), dict(height_word=300, width=4, rows=[[(0, [1, 2])]] * 44)],
    # Rows and runs past the width, a frame without rows, one without width.
    [dict(width=2, rows=[[(1, [3, 4, 5])], [(5, [9])]]), dict(width=6, rows=[]), dict(width=0, rows=[[(0, [1])]])],
    # A row announced after the last the file holds, its runs past the width.
    [dict(width=3, height_word=2, rows=[[(0, [7] * 9), (1, [8])]])],
]


@pytest.mark.parametrize("frames", HOSTILE)
def test_hostile_files_cut_anywhere_equal_the_records(tmp, frames):
    (tmp / "p.pal").write_bytes(palette_bytes(PALETTE))
    whole = vek_bytes(frames, speed=9, background=True)
    for cut in range(len(whole) + 1):
        (tmp / "a.vek").write_bytes(whole[:cut])
        assert_same_as_records(tmp / "a.vek", tmp / "p.pal")


def test_random_animations_and_their_cuts_equal_the_records(tmp):
    rng = random.Random(24)
    (tmp / "p.pal").write_bytes(palette_bytes(PALETTE[:100]))
    for case in range(40):
        data = random_animation(rng)
        for cut in [len(data), *rng.sample(range(30, len(data)), min(5, len(data) - 30))]:
            (tmp / "a.vek").write_bytes(data[:cut])
            assert_same_as_records(tmp / "a.vek", tmp / "p.pal")


@pytest.mark.parametrize(
    "content, palette, message",
    [
        (vek_bytes([], frame_count=0), palette_bytes(PALETTE), "no frames"),
        (vek_bytes([dict(width=1, rows=[[(0, [1])]])]), b"xx", "ERROR: "),
    ],
    ids=["no-frames", "palette-does-not-load"],
)
def test_no_image_is_refused_naming_the_file(tmp, content, palette, message):
    (tmp / "p.pal").write_bytes(palette)
    (tmp / "a.vek").write_bytes(content)
    assert vekanim.VekF().load(str(tmp / "a.vek"), 0, str(tmp / "p.pal")) is None
    with pytest.raises(BuildError, match=rf"^{re.escape(str(tmp / 'a.vek'))}: the module loads no image from it: {message}"):
        load_indexed(tmp / "a.vek")
