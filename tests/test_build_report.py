"""What vekanim-build says about the file it replaces, and a file it
leaves alone when the build gives its very bytes."""

from __future__ import annotations

import os
import re

import numpy as np
import pytest
from PIL import Image

from vekanim_tools import build, convert


def _converted(tmp, sample_set):
    assert convert.main([str(sample_set / "ball.vek"), "-o", str(tmp / "pics"), "--root", str(sample_set),
                         "--formats", "frames,json,indexed"]) == 0
    return tmp / "pics" / "ball"


def _report(capsys, *args):
    assert build.main([str(a) for a in args]) == 0
    return capsys.readouterr().out.splitlines()[0]


def _edit(folder, frame):
    """Moves one covered pixel of an indexed picture to another entry."""
    picture = folder / "indexed" / f"frame_{frame:03d}.png"
    with Image.open(picture) as im:
        idx, info = np.asarray(im).copy(), dict(im.info)
        palette = im.getpalette("RGB")
    clear = idx[0, 0]
    y, x = np.argwhere(idx != clear)[0]
    idx[y, x] = 1 if idx[y, x] != 1 else 2
    edited = Image.fromarray(idx, "P")
    edited.putpalette(palette, "RGB")
    edited.save(picture, transparency=info["transparency"])


def test_a_build_of_the_same_bytes_leaves_the_file_alone(tmp, sample_set, capsys, monkeypatch):
    folder = _converted(tmp, sample_set)
    monkeypatch.chdir(tmp)
    first = _report(capsys, "pics/ball", "-o", "out/ball.vek")
    assert first.startswith("out/ball.vek: 9 frames (new file), palette out/pal/main.pal ")
    before = os.stat(tmp / "out" / "ball.vek")
    os.utime(tmp / "out" / "ball.vek", ns=(before.st_atime_ns, before.st_mtime_ns - 10**9))
    before = os.stat(tmp / "out" / "ball.vek")
    again = _report(capsys, "pics/ball", "-o", "out/ball.vek")
    assert again.startswith("out/ball.vek: 9 frames (unchanged), palette out/pal/main.pal (unchanged; ")
    after = os.stat(tmp / "out" / "ball.vek")
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert (tmp / "out" / "ball.vek").read_bytes() == (sample_set / "ball.vek").read_bytes()


@pytest.mark.parametrize("frames", [(3,), (1, 5)])
def test_the_report_names_the_edited_frames(tmp, sample_set, capsys, frames):
    folder = _converted(tmp, sample_set)
    out = tmp / "out" / "ball.vek"
    _report(capsys, folder, "-o", out)
    for frame in frames:
        _edit(folder, frame)
    line = _report(capsys, folder, "-o", out)
    edited = ", ".join(map(str, frames))
    assert re.search(rf": 9 frames \({9 - len(frames)} unchanged, edited {edited}\), ", line), line
