"""The indexed export opened and saved again by other programs (Pillow,
ImageMagick, GIMP) and built back: the very file, the edit's pixels, or a
refusal that names what the program changed."""

from __future__ import annotations

import json
import re
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

from vekanim_tools import build, convert
from vekanim_tools.build.indexed import load_indexed

from child import program_env

BALL_FRAMES = 9
SHADOW_FRAME = 8


def _converted(tmp, sample_set, name="ball"):
    assert convert.main([str(sample_set / f"{name}.vek"), "-o", str(tmp / "pics"), "--root", str(sample_set),
                         "--formats", "frames,json,indexed"]) == 0
    return tmp / "pics" / name


def _build(folder, out, *extra):
    return build.main([str(folder), "-o", str(out), *map(str, extra)])


def _pictures(folder):
    return sorted(p for p in (folder / "indexed").glob("frame_*.png") if not p.name.endswith("_mask.png"))


def _description(folder):
    return json.loads((folder / "indexed" / "indexed.json").read_text())


def _resave(picture, table, idx, transparency=True):
    """Saves `idx` into `table` (n, 4) as a palette-mode PNG, with tRNS or without."""
    im = Image.fromarray(idx.astype(np.uint8), "P")
    im.putpalette(table[:, :3].tobytes(), "RGB")
    extra = {"transparency": table[:, 3].tobytes()} if transparency else {}
    im.save(picture, **extra)


def _read(picture):
    with Image.open(picture) as im:
        rgb = np.asarray(im.getpalette("RGB"), np.uint8).reshape(-1, 3)
        trns = im.info.get("transparency", b"")
        alpha = np.full(len(rgb), 255, np.uint8)
        if isinstance(trns, int):
            alpha[trns] = 0
        else:
            alpha[: len(trns)] = np.frombuffer(trns, np.uint8)[: len(rgb)]
        return np.asarray(im).copy(), np.concatenate([rgb, alpha[:, None]], axis=1)


def _reversed(idx, table):
    return len(table) - 1 - idx, table[::-1]


def _doubled(idx, table):
    # Every entry twice; the pixels use the second copy.
    return 2 * idx.astype(np.int32) + 1, np.repeat(table, 2, axis=0)[:256]


def _shifted(idx, table):
    # As a program that puts an entry of its own first.
    return idx.astype(np.int32) + 1, np.concatenate([np.array([(9, 9, 9, 255)], np.uint8), table])[:256]


@pytest.mark.parametrize("permute", [_reversed, _doubled, _shifted], ids=["reversed", "doubled", "shifted"])
def test_a_palette_permuted_by_pillow_builds_the_same_file(tmp, sample_set, permute):
    folder = _converted(tmp, sample_set)
    for picture in _pictures(folder)[:SHADOW_FRAME]:
        idx, table = _read(picture)
        used = int(idx.max()) + 1
        idx, table = permute(idx, table[:used])
        if idx.max() < 256:
            _resave(picture, table, idx)
    assert _build(folder, tmp / "out" / "ball.vek") == 0
    assert (tmp / "out" / "ball.vek").read_bytes() == (sample_set / "ball.vek").read_bytes()


def test_a_picture_saved_without_its_transparency_is_refused_naming_the_entry_and_the_loss(tmp, sample_set, capsys):
    folder = _converted(tmp, sample_set)
    picture = _pictures(folder)[3]
    idx, table = _read(picture)
    translucent = [k for k in np.unique(idx) if 0 < table[k, 3] < 255]
    assert translucent, "the sample frame has translucent pixels"
    _resave(picture, table, idx, transparency=False)
    assert _build(folder, tmp / "out" / "ball.vek") == 1
    err = capsys.readouterr().err
    named = re.search(r"frame_003.png: pixel .* is palette entry (\d+) .* without its alpha: the picture keeps no "
                      r"transparency", err)
    assert named and table[int(named[1]), 3] < 255, err
    assert not (tmp / "out" / "ball.vek").exists()


def test_a_picture_saved_as_rgb_is_refused_saying_its_alpha_was_lost(tmp, sample_set, capsys):
    folder = _converted(tmp, sample_set)
    picture = _pictures(folder)[2]
    with Image.open(picture) as im:
        im.convert("RGBA").convert("RGB").save(picture)
    assert _build(folder, tmp / "out" / "ball.vek") == 1
    err = capsys.readouterr().err
    assert "frame_002.png" in err and re.search(r"alpha", err), err


def _uncovered_pixel(folder, frame):
    with Image.open(folder / "indexed" / f"frame_{frame:03d}_mask.png") as m:
        y, x = np.argwhere(np.asarray(m.convert("L")) < 128)[0]
    return int(y), int(x)


def test_a_pixel_painted_where_nothing_was_drawn_becomes_a_covered_pixel(tmp, sample_set):
    folder = _converted(tmp, sample_set)
    picture = _pictures(folder)[1]
    y, x = _uncovered_pixel(folder, 1)
    idx, table = _read(picture)
    colour = int(np.flatnonzero(table[:, 3] == 255)[0])
    idx[y, x] = colour
    _resave(picture, table, idx)
    assert _build(folder, tmp / "out" / "ball.vek") == 0
    anim, _ = load_indexed(tmp / "out" / "ball.vek")
    before, _ = load_indexed(sample_set / "ball.vek")
    got, was = anim.frames[1].indices, before.frames[1].indices
    assert got[y, x] == colour and was[y, x] == -1
    got[y, x] = -1
    assert np.array_equal(got, was)


def test_a_folder_written_without_clear_indices_keeps_the_mask_rule(tmp, sample_set):
    folder = _converted(tmp, sample_set)
    desc = _description(folder)
    for entry in desc["frames"]:
        entry.pop("clear_index", None)
    (folder / "indexed" / "indexed.json").write_text(json.dumps(desc))
    picture = _pictures(folder)[1]
    y, x = _uncovered_pixel(folder, 1)
    idx, table = _read(picture)
    idx[y, x] = int(np.flatnonzero(table[:, 3] == 255)[0])
    _resave(picture, table, idx)
    assert _build(folder, tmp / "out" / "ball.vek") == 0
    assert (tmp / "out" / "ball.vek").read_bytes() == (sample_set / "ball.vek").read_bytes()


def test_every_frame_has_a_clear_index_no_covered_pixel_uses(tmp, sample_set):
    folder = _converted(tmp, sample_set)
    anim, _ = load_indexed(sample_set / "ball.vek")
    for entry, frame in zip(_description(folder)["frames"], anim.frames):
        clear = entry["clear_index"]
        if frame.shadow:
            assert clear == 0
            continue
        assert clear not in np.unique(frame.indices[frame.indices >= 0])
        idx, table = _read(folder / "indexed" / entry["file"])
        assert table[clear, 3] == 0 and (idx[frame.indices < 0] == clear).all()


def test_a_shadow_frame_is_a_two_colour_picture_and_comes_back_edited(tmp, sample_set):
    folder = _converted(tmp, sample_set)
    picture = _pictures(folder)[SHADOW_FRAME]
    idx, table = _read(picture)
    assert [tuple(c) for c in table] == [(0, 0, 0, 0), (0, 0, 0, 255)]
    y, x = np.argwhere(idx == 0)[0]
    idx[y, x] = 1
    _resave(picture, table, idx)
    assert _build(folder, tmp / "out" / "ball.vek") == 0
    anim, _ = load_indexed(tmp / "out" / "ball.vek")
    assert anim.frames[SHADOW_FRAME].shadow
    assert np.array_equal(anim.frames[SHADOW_FRAME].indices >= 0, idx == 1)


def _magick(picture, *ops):
    subprocess.run(["magick", str(picture), *ops, str(picture)], check=True, capture_output=True,
                   env=program_env())


def test_imagemagick_resaves_every_frame_and_the_build_gives_the_same_file(tmp, sample_set):
    folder = _converted(tmp, sample_set)
    for picture in _pictures(folder):
        _magick(picture)
    assert _build(folder, tmp / "out" / "ball.vek") == 0
    assert (tmp / "out" / "ball.vek").read_bytes() == (sample_set / "ball.vek").read_bytes()


def test_a_pixel_painted_in_imagemagick_comes_back(tmp, sample_set):
    folder = _converted(tmp, sample_set)
    before, _ = load_indexed(sample_set / "ball.vek")
    y, x = _uncovered_pixel(folder, 3)
    palette = np.asarray(before.palette, np.uint8).reshape(-1, 4)
    entry = int(np.flatnonzero(palette[:, 3] == 255)[-1])
    r, g, b, _ = (int(v) for v in palette[entry])
    for picture in _pictures(folder):
        _magick(picture, *(["-fill", f"rgb({r},{g},{b})", "-draw", f"point {x},{y}"] if "003" in picture.name else []))
    assert _build(folder, tmp / "out" / "ball.vek") == 0
    anim, _ = load_indexed(tmp / "out" / "ball.vek")
    got = anim.frames[3].indices
    assert palette[got[y, x]].tolist() == [r, g, b, 255]
    got[y, x] = before.frames[3].indices[y, x]
    assert np.array_equal(got, before.frames[3].indices)


GIMP_RESAVE = """
import glob
from gi.repository import Gegl, Gimp, Gio
for path in sorted(glob.glob({pattern!r})):
    image = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(path))
    if path.endswith({painted!r}):
        colour = Gegl.Color.new({colour!r})
        image.get_layers()[0].set_pixel({x}, {y}, colour)
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, image, Gio.File.new_for_path(path), None)
    image.delete()
"""

#: Opaque colours only, entries 3 and 4 alike, pixels left uncovered.
OPAQUE_FRAMES = [([[1, 3, 4, None], [None, 4, 3, 7]], 0, 0, False), ([[7, None, 1]], 2, -1, False)]


def test_gimp_resaves_every_frame_and_the_build_gives_the_file_the_edit_or_a_refusal(tmp, sample_set, capsys):
    # One batch session for every file of every folder: GIMP is slow to start.
    samples = [_converted(tmp / name, sample_set, name) for name in ("ball", "scene")]
    opaque, folder = _generated(tmp / "plain", "plain", OPAQUE_FRAMES)
    edited_path, edited = _generated(tmp / "edited", "edited", OPAQUE_FRAMES)
    anim, _ = load_indexed(edited_path, root=edited_path.parent.parent)
    r, g, b, a = anim.palette[7]
    script = tmp / "resave.py"
    script.write_text(GIMP_RESAVE.format(pattern=str(tmp / "*" / "pics" / "*" / "indexed" / "frame_*.png"),
                                         painted="edited/indexed/frame_000.png", colour=f"#{r:02x}{g:02x}{b:02x}",
                                         x=0, y=1))
    done = subprocess.run(
        ["gimp-console", "-i", "--batch-interpreter=python-fu-eval", "-b", f"exec(open({str(script)!r}).read())",
         "--quit"],
        capture_output=True, text=True, timeout=600, env=program_env(),
    )
    assert done.returncode == 0, done.stderr
    assert _build(folder, tmp / "out" / "plain.vek") == 0
    assert (tmp / "out" / "plain.vek").read_bytes() == opaque.read_bytes()
    assert _build(edited, tmp / "out" / "edited.vek") == 0
    got, _ = load_indexed(tmp / "out" / "edited.vek")
    want = anim.frames[0].indices.copy()
    want[1, 0] = 7
    assert np.array_equal(got.frames[0].indices, want)
    for folder in samples:
        out = tmp / "out" / f"{folder.name}.vek"
        sample, _ = load_indexed(sample_set / f"{folder.name}.vek")
        alpha = np.asarray(sample.palette, np.uint8).reshape(-1, 4)[:, 3]
        assert ((alpha > 0) & (alpha < 255)).any(), "the sample palettes hold translucent entries"
        assert _build(folder, out) == 1
        err = capsys.readouterr().err
        assert re.search(r"frame_\d+\.png: palette entry \d+ .* has alpha \d+ in the picture .*changed its alpha", err), err
        assert not out.exists()


def _generated(tmp, name, frames):
    from builds import write_saved

    path, _ = write_saved(tmp / "game", name, frames, False, 5)
    assert convert.main([str(path), "-o", str(tmp / "pics"), "--root", str(tmp / "game"), "--formats",
                         "frames,json,indexed"]) == 0
    return path, tmp / "pics" / name


def test_colours_of_several_entries_in_a_reordered_palette_are_refused_unless_nearest(tmp, capsys):
    # Entries 3 and 4 of the test palette are the same colour.
    path, folder = _generated(tmp, "twins", [([[1, 3, 4, 3]], 0, 0, False)])
    picture = _pictures(folder)[0]
    idx, table = _read(picture)
    reordered, reversed_table = _reversed(idx, table)
    _resave(picture, reversed_table, reordered)
    assert _build(folder, tmp / "out" / "twins.vek") == 1
    err = capsys.readouterr().err
    assert re.search(r"frame_0+\.png: pixel \(1, 0\) colour \(7, 7, 7, 255\) is palette entries 3, 4 alike", err), err
    assert _build(folder, tmp / "out" / "twins.vek", "--nearest") == 0
    anim, _ = load_indexed(tmp / "out" / "twins.vek")
    assert anim.frames[0].indices.tolist() == [[1, 3, 3, 3]]


def test_a_frame_of_all_256_indices_is_named_and_keeps_the_mask_rule(tmp, capsys):
    path, folder = _generated(tmp, "full", [([list(range(256)), [None] * 256], 0, 0, False)])
    err = capsys.readouterr().err
    assert re.search(r"frame\(s\) 0 use all 256 palette indices", err), err
    assert _description(folder)["frames"][0]["clear_index"] is None
    assert _build(folder, tmp / "out" / "full.vek") == 0
    assert (tmp / "out" / "full.vek").read_bytes() == path.read_bytes()


def test_colours_of_several_entries_are_told_apart_by_a_shifted_palette(tmp):
    path, folder = _generated(tmp, "twins", [([[1, 3, 4, 3], [4, None, 2, 4]], 0, 0, False)])
    picture = _pictures(folder)[0]
    idx, table = _read(picture)
    shifted, shifted_table = _shifted(idx, table)
    _resave(picture, shifted_table, shifted)
    assert _build(folder, tmp / "out" / "twins.vek") == 0
    assert (tmp / "out" / "twins.vek").read_bytes() == path.read_bytes()
