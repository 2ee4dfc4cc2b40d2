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
                         "--formats", "frames,json,indexed", "-q"]) == 0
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


def _apng(path, frames=4):
    pictures = [Image.new("RGBA", (6, 5), (0, 0, 0, 0)) for _ in range(frames)]
    for i, im in enumerate(pictures):
        im.putpixel((i, 2), (255, 0, 0, 255))
    pictures[0].save(path, format="PNG", save_all=True, append_images=pictures[1:], duration=100)
    return path


@pytest.mark.parametrize("name", ["walk.png", "walk.apng", "walk"])
def test_an_animated_png_is_known_by_what_it_holds(tmp, capsys, name):
    source = _apng(tmp / name)
    line = _report(capsys, source, "-o", tmp / "out" / "walk.vek")
    assert ": 4 frames (new file), " in line, line


def test_an_animated_png_among_frames_is_refused(tmp, capsys):
    still = tmp / "still.png"
    Image.new("RGBA", (6, 5), (255, 0, 0, 255)).save(still)
    assert build.main([str(still), str(_apng(tmp / "moving.png")), "-o", str(tmp / "out" / "x.vek")]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and re.search(r"moving.png: an animated PNG among the pictures", err), err


@pytest.mark.parametrize("root, message", [
    ("a-file", r"a-file: --root: not a folder"),
    ("elsewhere", r"out/ball.vek: not inside the root .*elsewhere \(--root\)"),
])
def test_a_root_that_does_not_hold_the_output_is_refused(tmp, sample_set, capsys, root, message):
    folder = _converted(tmp, sample_set)
    (tmp / "elsewhere").mkdir()
    (tmp / "a-file").write_bytes(b"")
    assert build.main([str(folder), "-o", str(tmp / "out" / "ball.vek"), "--root", str(tmp / root)]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and re.search(message, err), err
    assert not (tmp / "out").exists()


def test_refusals_name_the_files_as_they_were_typed(tmp, sample_set, capsys, monkeypatch):
    _converted(tmp, sample_set)
    monkeypatch.chdir(tmp)
    picture = "pics/ball/indexed/frame_002.png"
    with Image.open(picture) as im:
        im.convert("RGBA").convert("RGB").save(picture)
    assert build.main(["pics/ball", "-o", "out/ball.vek"]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"vekanim-build: error: {picture}: pixel "), err
