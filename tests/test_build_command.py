"""vekanim-convert then vekanim-build: the way back from pictures, the
indexed export, canvas frames, pictures from elsewhere and the refusals."""

from __future__ import annotations

import json
import re
import shutil

import numpy as np
import pytest
from PIL import Image, ImageDraw

from builds import CASES, PALETTE, drawn_frames, odd_runs_file, write_saved, written_names
from frames import module_frames, trim_rgba
from vekanim_tools import build, convert
from vekanim_tools.build.indexed import load_indexed
from vekwriter import palette_bytes, vek_bytes


def run_build(*args):
    return build.main([str(a) for a in args])


def converted(tmp, path, *extra):
    # The palettes lie in a pal/ folder beside the animation's folder.
    root = path.parent.parent
    assert convert.main([str(path), "-o", str(tmp / "pics"), "--root", str(root), "-q", *map(str, extra)]) == 0
    return tmp / "pics" / path.stem


@pytest.mark.parametrize("name", CASES)
def test_convert_then_build_gives_back_the_same_files(tmp, name, capsys):
    path, pal = write_saved(tmp / "game", name, *CASES[name])
    folder = converted(tmp, path, "--formats", "frames,sheet,json,indexed")  # offsets too far apart for GIF
    out = tmp / "new"
    assert run_build(folder, "-o", out / "anims" / f"{name}.vek", "--root", out) == 0
    assert capsys.readouterr().out.rstrip().endswith(": identical")
    assert (out / "anims" / f"{name}.vek").read_bytes() == path.read_bytes()
    # The palette goes to the root joined with the reference the JSON kept.
    assert (out / "pal" / f"{name}.pal").read_bytes() == pal.read_bytes()


def test_every_index_and_covered_clear_pixel_survives_a_paint_program(tmp):
    """A frame using all 256 indices, two of them equal colours, and covered
    pixels of a clear colour; its indexed PNGs opened and saved again by
    Pillow as an editor would."""
    row = list(range(256))
    rows = [[(0, row[:255]), (0, row[255:])], [(3, [4, 3, 5, 6])], []]
    (tmp / "p.pal").write_bytes(palette_bytes(PALETTE))
    path = tmp / "all.vek"
    path.write_bytes(vek_bytes([{"width": 256, "rows": rows, "frame_size": 99, "unk1": 3, "unk2": 4}], speed=2))
    folder = converted(tmp, path, "--formats", "indexed")
    for png in (folder / "indexed").glob("frame_*.png"):
        with Image.open(png) as im:
            im.load()
            im.save(png)
    assert run_build(folder, "-o", tmp / "back" / "all.vek", "--palette-out", tmp / "back" / "p.pal") == 0
    assert (tmp / "back" / "all.vek").read_bytes() == path.read_bytes()


def test_any_run_form_comes_back_pixel_for_pixel_from_rgba_pictures(tmp):
    path = odd_runs_file(tmp)
    folder = converted(tmp, path, "--formats", "frames,json")
    assert run_build(folder, "-o", tmp / "out" / "odd.vek", "--palette", tmp / "p.pal") == 0
    before, *_ = module_frames(path)
    after, *_ = module_frames(tmp / "out" / "odd.vek")
    assert [a.tobytes() for a in after] == [b.tobytes() for b in before]


def on_canvas(images, data, *_):
    frames = [(img, f.x_offset, f.y_offset) for img, f in zip(images, data.frames) if img.size]
    left = min(x for _, x, _ in frames)
    top = min(y for _, _, y in frames)
    out = []
    for img, x, y in frames:
        c = np.zeros((200, 1400, 4), np.uint8)
        c[y - top : y - top + img.shape[0], x - left : x - left + img.shape[1]] = img
        out.append(c)
    return out


def test_canvas_frames_come_back_pixel_identical_on_the_canvas(tmp):
    path, pal = write_saved(tmp / "game", "shadow", *CASES["shadow"])
    folder = converted(tmp, path, "--canvas", "--formats", "frames,json")
    meta = json.loads((folder / "animation.json").read_text())
    with Image.open(folder / meta["frames"][0]["file"]) as im:
        assert im.size == (meta["frame_canvas"]["width"], meta["frame_canvas"]["height"])
    assert run_build(folder, "-o", tmp / "out" / "a.vek", "--palette", pal) == 0
    before = on_canvas(*module_frames(path))
    after = on_canvas(*module_frames(tmp / "out" / "a.vek"))
    assert [a.tobytes() for a in after] == [b.tobytes() for b in before]


def test_the_modding_walk_through(tmp, capsys):
    """Export, edit one frame as a paint program would (a stroke in a colour
    of the palette, the frame grown on its canvas), rebuild, load."""
    path, pal = write_saved(tmp / "game", "background", *CASES["background"])
    folder = converted(tmp, path, "--canvas")
    meta = json.loads((folder / "animation.json").read_text())
    edited = folder / meta["frames"][1]["file"]
    with Image.open(edited) as im:
        im = im.convert("RGBA")
    ox, oy = meta["frame_canvas"]["origin_x"], meta["frame_canvas"]["origin_y"]
    ImageDraw.Draw(im).line((ox - 2, oy - 2, ox + 2, oy - 2), fill=PALETTE[1])
    im.save(edited)
    assert run_build(folder, "-o", tmp / "game" / "anims" / "background.vek", "--root", tmp / "game") == 0
    assert "identical" in capsys.readouterr().out
    images, data, *_ = module_frames(tmp / "game" / "anims" / "background.vek")
    frame = data.frames[1]
    assert (frame.x_offset, frame.y_offset, frame.width, frame.height) == (-2, -2, 5, 2)
    assert (images[1][0] == PALETTE[1]).all()
    # The other frames are unchanged and the shared palette left alone.
    assert pal.read_bytes() == palette_bytes(PALETTE)


def test_pictures_from_elsewhere_png_gif_apng_and_sheet(tmp):
    frames = drawn_frames()
    names = []
    for i, im in enumerate(frames):
        names.append(tmp / f"f{i}.png")
        im.save(names[-1])
    assert run_build(*names, "-o", tmp / "png" / "a.vek", "--origin", "20,30", "--speed", "9") == 0
    images, data, *_ = module_frames(tmp / "png" / "a.vek")
    assert [i.tobytes() for i in images] == [np.asarray(f).tobytes() for f in frames]
    assert data.info.speed == 9 and data.frames[0].x_offset == -20
    # The same frames as an APNG and a sheet: whole canvases, trimmed.
    canvas = [Image.new("RGBA", (50, 40)) for _ in frames]
    for c, f in zip(canvas, frames):
        c.paste(f, (5, 5))
    canvas[0].save(tmp / "a.apng", save_all=True, append_images=canvas[1:], format="PNG", disposal=0, blend=0)
    sheet = Image.new("RGBA", (100, 80))
    for i, c in enumerate(canvas):
        sheet.paste(c, ((i % 2) * 50, (i // 2) * 40))
    sheet.save(tmp / "sheet.png")
    for args in (["a.apng"], ["sheet.png", "--grid", "50x40"]):
        out = tmp / args[0].replace(".", "_") / "a.vek"
        assert run_build(*[tmp / args[0], *args[1:]], "-o", out, "--origin", "25,35") == 0
        got, data, *_ = module_frames(out)
        want = [np.asarray(f) for f in frames]
        assert [g.tobytes() for g in got] == [trim_rgba(w).tobytes() for w in want]
        box = [np.flatnonzero(np.asarray(f)[..., 3].any(axis=0))[0] for f in frames]
        assert [f.x_offset for f in data.frames] == [5 + b - 25 for b in box]


def test_an_animated_gif_builds_with_a_given_palette(tmp):
    colours = [(0, 0, 0, 255), (255, 0, 0, 255), (0, 0, 255, 255)]
    gif = []
    for i in range(3):
        im = Image.new("RGBA", (20, 10))
        ImageDraw.Draw(im).rectangle((i, 2, i + 8, 6), fill=colours[1 + i % 2])
        gif.append(im)
    gif[0].save(tmp / "a.gif", save_all=True, append_images=gif[1:], disposal=2, transparency=0)
    (tmp / "p.pal").write_bytes(palette_bytes(colours))
    assert run_build(tmp / "a.gif", "-o", tmp / "a.vek", "--palette", tmp / "p.pal", "--palette-out", tmp / "p.pal") == 0
    images, data, *_ = module_frames(tmp / "a.vek")
    assert [i.shape for i in images] == [(5, 9, 4)] * 3 and [f.x_offset for f in data.frames] == [0, 1, 2]
    assert (images[1] == colours[2]).all()


@pytest.mark.parametrize(
    "make, args, message",
    [
        ("comb", [], r"comb.png: frame 0: row 0 needs 256 runs; a row holds at most 255"),
        ("odd", ["--palette", "p.pal"], r"odd.png: frame 0: pixel \(1, 0\) colour \(1, 2, 3, 255\) is not in the palette"),
        ("odd", ["--palette-out", "shared.pal"], r"shared.pal: a different palette file is there"),
        ("odd", ["--origin", "40000,0"], r"odd.png: frame 0: offset_x -40000 does not fit in 16 bits"),
        ("odd", ["--grid", "0x3"], r"--grid 0x3: cells need a width and height of at least 1"),
    ],
)
def test_refusals_are_one_line_and_write_nothing(tmp, capsys, make, args, message):
    img = np.zeros((1, 512, 4), np.uint8)
    if make == "comb":
        img[0, ::2] = (9, 9, 9, 255)
    else:
        img[0, 1] = (1, 2, 3, 255)
    Image.fromarray(img, "RGBA").save(tmp / f"{make}.png")
    (tmp / "p.pal").write_bytes(palette_bytes(PALETTE))
    (tmp / "shared.pal").write_bytes(palette_bytes(PALETTE))
    (tmp / "out.vek").write_bytes(b"old")
    before = written_names(tmp)
    args = [str(tmp / a) if a.endswith(".pal") else a for a in args]
    assert run_build(tmp / f"{make}.png", "-o", tmp / "out.vek", *args) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("vekanim-build: error: ")
    assert pytest.importorskip("re").search(message, err), err
    assert written_names(tmp) == before and (tmp / "out.vek").read_bytes() == b"old"


def test_installed_command_and_module_entry(tmp):
    import os
    import subprocess
    import sys

    exe = shutil.which("vekanim-build", path=os.path.dirname(sys.executable))
    if exe is None:
        pytest.skip("vekanim-build is not installed beside the interpreter")

    Image.new("RGBA", (3, 3), (5, 6, 7, 255)).save(tmp / "a.png")
    for cmd in ([exe], [sys.executable, "-m", "vekanim_tools.build"]):
        proc = subprocess.run([*cmd, str(tmp / "a.png"), "-o", str(tmp / "a.vek")], capture_output=True, text=True)
        assert proc.returncode == 0 and "identical" in proc.stdout, proc.stderr


def test_indexed_pictures_edited_in_indexed_mode_are_built_from(tmp):
    """--from indexed: a pixel set to the second of two equal colours keeps
    that index, which RGBA pictures could not tell."""
    path, _ = write_saved(tmp / "game", "background", *CASES["background"])
    folder = converted(tmp, path, "--formats", "frames,json,indexed")
    picture = folder / "indexed" / "frame_000.png"
    with Image.open(picture) as im:
        idx = np.asarray(im).copy()
    idx[0, 0] = 4  # (7, 7, 7, 255), equal to entry 3
    edited = Image.fromarray(idx, "P")
    with Image.open(picture) as im:
        edited.putpalette(im.getpalette("RGBA"), "RGBA")
    edited.save(picture)
    out = tmp / "new" / "a.vek"
    assert run_build(folder, "-o", out, "--from", "indexed", "--palette-out", tmp / "new" / "a.pal") == 0
    _, data, *_ = module_frames(out)
    assert data.frames[0].pixel_sets[0].blocks[0].colors[0] == 4
    # From the RGBA pictures alone the colour takes its first entry, 3.
    rgba_args = ["--from", "frames", "--palette", tmp / "new" / "a.pal", "--palette-out", tmp / "rgba" / "a.pal"]
    assert run_build(folder, "-o", tmp / "rgba" / "a.vek", *rgba_args) == 0
    _, data, *_ = module_frames(tmp / "rgba" / "a.vek")
    assert data.frames[0].pixel_sets[0].blocks[0].colors[0] == 3


@pytest.mark.parametrize(
    "change, message",
    [
        ({"file": None}, r"frame 1: no picture for a frame of 4x1 pixels"),
        ({"offset_x": "far"}, r"frame 1: offset_x must be a whole number, not 'far'"),
    ],
)
def test_a_damaged_description_is_one_line(tmp, capsys, change, message):
    path, _ = write_saved(tmp / "game", "background", *CASES["background"])
    folder = converted(tmp, path, "--formats", "frames,json")
    desc = folder / "animation.json"
    meta = json.loads(desc.read_text())
    meta["frames"][1].update(change)
    desc.write_text(json.dumps(meta))
    assert run_build(folder, "-o", tmp / "out.vek") == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and pytest.importorskip("re").search(message, err), err
    assert not (tmp / "out.vek").exists()


def test_palette_given_as_a_png_swatch(tmp):
    """--palette in a format of vekanim-palette: a PNG swatch keeps every
    colour's alpha, so every pixel maps to its exact entry."""
    from vekanim_tools.palettes import command as palette_command

    path = odd_runs_file(tmp)
    folder = converted(tmp, path, "--formats", "frames,json")
    assert palette_command.main([str(tmp / "p.pal"), str(tmp / "p.png")]) == 0
    out = tmp / "out" / "odd.vek"
    assert run_build(folder, "-o", out, "--palette", tmp / "p.png", "--palette-out", tmp / "out" / "p.pal") == 0
    assert (tmp / "out" / "p.pal").read_bytes() == (tmp / "p.pal").read_bytes()
    rebuilt, original = module_frames(out)[0], module_frames(path)[0]
    assert len(rebuilt) == len(original)
    assert all(np.array_equal(a, b) for a, b in zip(rebuilt, original))


def test_a_bad_pixel_is_reported_in_the_frame_it_is_in(tmp, sample_set, capsys):
    folder = converted(tmp, sample_set / "ball.vek", "--formats", "frames,json,indexed")
    with Image.open(folder / "frame_003.png") as im:
        rgba = im.convert("RGBA")
    rgba.putpixel((1, 0), (1, 2, 3, 255))
    rgba.save(folder / "frame_003.png")
    assert run_build(folder, "-o", tmp / "out" / "ball.vek") == 1
    err = capsys.readouterr().err
    assert f"{folder / 'frame_003.png'}: frame 3: pixel (1, 0) colour (1, 2, 3, 255) is not in the palette" in err


def _edit_indexed(folder, frame=2):
    """Sets one covered pixel of an indexed picture to another entry."""
    picture, mask = folder / "indexed" / f"frame_{frame:03d}.png", folder / "indexed" / f"frame_{frame:03d}_mask.png"
    with Image.open(mask) as m:
        y, x = np.argwhere(np.asarray(m.convert("L")) >= 128)[0]
    with Image.open(picture) as im:
        idx = np.asarray(im).copy()
        table = im.getpalette("RGB")
        kept = {k: im.info[k] for k in ("transparency",) if k in im.info}
    idx[y, x] = 1 if idx[y, x] != 1 else 2
    edited = Image.fromarray(idx, "P")
    edited.putpalette(table, "RGB")
    edited.save(picture, **kept)
    return int(idx[y, x]), (int(y), int(x))


def _edit_rgba(folder, frame=2):
    path = folder / f"frame_{frame:03d}.png"
    with Image.open(path) as im:
        rgba = im.convert("RGBA")
    rgba.putpixel((0, 0), (1, 2, 3, 255))
    rgba.save(path)


def _drop_digests(folder):
    desc = folder / "animation.json"
    meta = json.loads(desc.read_text())
    for entry in meta["frames"]:
        entry.pop("digest", None)
    desc.write_text(json.dumps(meta))


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda f: shutil.copy(f / "frame_008.png", f / "frame_010.png"),
         r"ball: frame_010.png not listed in animation.json \(added after converting\?\); an added frame goes on from "
         r"the last one: name them frame_009.png"),
        (lambda f: (_edit_rgba(f), _edit_indexed(f)),
         r"both forms of a frame were changed, so neither can be taken: .*ball/frame_002.png and .*indexed/frame_002.png \(frame 2\)"),
    ],
    ids=["added-with-a-gap", "both-forms"],
)
def test_pictures_added_out_of_turn_or_changed_in_both_forms_are_refused(tmp, sample_set, capsys, edit, message):
    folder = converted(tmp, sample_set / "ball.vek", "--formats", "frames,json,indexed")
    edit(folder)
    assert run_build(folder, "-o", tmp / "out" / "ball.vek") == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and re.search(message, err), err
    assert not (tmp / "out").exists()


def test_an_edit_made_only_to_the_indexed_picture_is_built(tmp, sample_set, capsys):
    folder = converted(tmp, sample_set / "ball.vek", "--formats", "frames,json,indexed")
    value, (y, x) = _edit_indexed(folder)
    assert run_build(folder, "-o", tmp / "out" / "ball.vek", "--root", tmp / "out") == 0
    anim, _ = load_indexed(tmp / "out" / "ball.vek")
    assert anim.frames[2].indices[y, x] == value


def test_a_folder_without_digests_is_built_as_before_with_a_note(tmp, sample_set, capsys):
    folder = converted(tmp, sample_set / "ball.vek", "--formats", "frames,json,indexed")
    _drop_digests(folder)
    assert run_build(folder, "-o", tmp / "out" / "ball.vek", "--root", tmp / "out") == 0
    out = capsys.readouterr().out
    assert "no picture digests (converted by an earlier version)" in out
    assert (tmp / "out" / "ball.vek").read_bytes() == (sample_set / "ball.vek").read_bytes()


def test_pictures_are_kept_decoded_until_their_share_is_spent(tmp, monkeypatch):
    """Pictures are decoded once while the decoded ones fit in what a build
    keeps; only those after that are kept as their files' bytes (and built
    the same)."""
    from vekanim_tools.build import command, sources
    from vekanim_tools.build.frames import Stored

    side = 64
    rgba = np.zeros((side, side, 4), np.uint8)
    rgba[8:40, 4:60] = (200, 10, 10, 255)
    for i in range(3):
        Image.fromarray(np.roll(rgba, i, axis=1), "RGBA").save(tmp / f"f{i}.png")
    monkeypatch.setattr(sources, "HELD_DECODED", 2 * side * side * 4)
    pictures = [str(tmp / f"f{i}.png") for i in range(3)]
    args = command.build_parser().parse_args([*pictures, "-o", str(tmp / "a.vek")])
    kept = [type(p.image) for p in sources.from_pictures(args).pictures]
    assert kept == [np.ndarray, np.ndarray, Stored]
    assert run_build(*pictures, "-o", tmp / "some" / "a.vek", "--root", tmp / "some") == 0
    monkeypatch.setattr(sources, "HELD_DECODED", 0)
    assert run_build(*pictures, "-o", tmp / "none" / "a.vek", "--root", tmp / "none") == 0
    assert (tmp / "some" / "a.vek").read_bytes() == (tmp / "none" / "a.vek").read_bytes()
