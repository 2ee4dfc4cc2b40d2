"""Frames added to, or removed from, a converted folder, built from the
folder itself."""

from __future__ import annotations

import re
import shutil

import numpy as np
import pytest

from vekanim_tools import build, convert
from vekanim_tools.build.indexed import load_indexed


def _converted(tmp, sample_set, *extra):
    assert convert.main([str(sample_set / "ball.vek"), "-o", str(tmp / "pics"), "--root", str(sample_set),
                         "--formats", "frames,json,indexed", *extra]) == 0
    return tmp / "pics" / "ball"


def _built(tmp, folder, capsys):
    assert build.main([str(folder), "-o", str(tmp / "out" / "ball.vek")]) == 0
    out = capsys.readouterr().out
    anim, _ = load_indexed(tmp / "out" / "ball.vek")
    return anim, out


@pytest.mark.parametrize("canvas", [False, True], ids=["trimmed", "canvas"])
def test_a_frame_added_after_the_last_is_built_and_named(tmp, sample_set, capsys, canvas):
    folder = _converted(tmp, sample_set, *(["--canvas"] if canvas else []))
    shutil.copy(folder / "frame_003.png", folder / "frame_009.png")
    anim, out = _built(tmp, folder, capsys)
    before, _ = load_indexed(sample_set / "ball.vek")
    assert len(anim.frames) == 10 and "frame_009.png: added as frame 9" in out, out
    for i in range(9):
        assert np.array_equal(anim.frames[i].indices, before.frames[i].indices)
    new, drawn_on = anim.frames[9], before.frames[3 if canvas else 8]
    assert np.array_equal(new.indices, before.frames[3].indices)
    assert (new.offset_x, new.offset_y) == (drawn_on.offset_x, drawn_on.offset_y)


def test_a_frame_removed_is_left_out_and_named(tmp, sample_set, capsys):
    folder = _converted(tmp, sample_set)
    (folder / "frame_004.png").unlink()
    anim, out = _built(tmp, folder, capsys)
    before, _ = load_indexed(sample_set / "ball.vek")
    assert "frame_004.png: removed, frame 4 left out" in out, out
    kept = [f for i, f in enumerate(before.frames) if i != 4]
    assert len(anim.frames) == len(kept)
    for got, want in zip(anim.frames, kept):
        assert np.array_equal(got.indices, want.indices) and (got.offset_x, got.offset_y) == (want.offset_x, want.offset_y)


def test_the_hint_for_a_frame_added_out_of_turn_leads_to_a_build_that_works(tmp, sample_set, capsys):
    folder = _converted(tmp, sample_set)
    shutil.copy(folder / "frame_002.png", folder / "frame_012.png")
    assert build.main([str(folder), "-o", str(tmp / "out" / "ball.vek")]) == 1
    hint = re.search(r"name them (\S+)$", capsys.readouterr().err.strip())
    assert hint, "the refusal names the picture to make"
    (folder / "frame_012.png").rename(folder / hint[1])
    anim, out = _built(tmp, folder, capsys)
    assert len(anim.frames) == 10 and f"{hint[1]}: added as frame 9" in out, out
