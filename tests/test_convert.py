"""The converter (vekanim-convert) end to end on the project's sample set."""

import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np
import pytest

pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

import vekanim  # noqa: E402
from vekanim_tools import convert, samples  # noqa: E402
from vekanim_tools._core.jsonbytes import from_json  # noqa: E402
from frames import decode_all, module_frames, sidecar  # noqa: E402
from vekwriter import palette_bytes, rows_from_pixels, vek_bytes  # noqa: E402

SAMPLES = ["ball", "effects/spinner", "scene"]


@pytest.fixture(scope="module")
def converted(tmp_path_factory, sample_set):
    """The sample set and its pictures, made once: (samples dir, pictures dir)."""
    src, out = sample_set, pathlib.Path(os.path.realpath(tmp_path_factory.mktemp("convert"))) / "pictures"
    assert convert.main([str(src), "-o", str(out), "--no-progress"]) == 0
    return src, out


def rgba(image):
    assert image.mode == "RGBA"
    return np.asarray(image)


def playing_canvas(meta, arrays):
    """The APNG frames expected from the JSON layout: every playing frame at
    origin + offset, over the background frame when one is drawn under."""
    anim = meta["animation"]
    frames = meta["frames"]

    def place(canvas, i):
        f = frames[i]
        x, y = anim["origin_x"] + f["offset_x"], anim["origin_y"] + f["offset_y"]
        return canvas[y : y + f["height"], x : x + f["width"]]

    base = np.zeros((anim["height"], anim["width"], 4), np.uint8)
    if anim["background_under"] is not None:
        place(base, anim["background_under"])[...] = arrays[anim["background_under"]]
    out = []
    for i in anim["frames"]:
        canvas = base.copy()
        region = place(canvas, i)
        src = arrays[i].astype(np.int32)
        if anim["background_under"] is None:
            region[...] = arrays[i]
        else:
            # "Over" an opaque background: alpha stays 255.
            a = src[..., 3:4]
            region[..., :3] = (src[..., :3] * a + region[..., :3].astype(np.int32) * (255 - a) + 127) // 255
        out.append(canvas)
    return out


@pytest.mark.parametrize("name", SAMPLES)
def test_frame_pngs_and_sheet_hold_the_module_pixels(converted, name):
    src, out = converted
    arrays, data, *_ = module_frames(src / f"{name}.vek")
    meta = sidecar(out, name)
    sheet = rgba(Image.open(out / name / "sheet.png"))
    expected_sheet = np.zeros_like(sheet)
    for f, arr in zip(meta["frames"], arrays):
        png = rgba(Image.open(out / name / f["file"]))
        assert np.array_equal(png, arr)
        place = f["sheet"]
        assert (place["width"], place["height"]) == (arr.shape[1], arr.shape[0])
        expected_sheet[place["y"] : place["y"] + place["height"], place["x"] : place["x"] + place["width"]] = arr
    # Every frame in its place, nothing else on the sheet.
    assert np.array_equal(sheet, expected_sheet)


@pytest.mark.parametrize("name", SAMPLES)
def test_json_describes_the_records(converted, name):
    src, out = converted
    arrays, data, vek, _ = module_frames(src / f"{name}.vek")
    meta = sidecar(out, name)
    records = data.frames
    assert meta["speed"] == data.info.speed == samples.SPEED
    assert meta["frame_count"] == data.info.frame_count == len(records) == len(meta["frames"])
    assert meta["has_background"] == data.has_background
    assert meta["palette"]["reference"] == data.palette.location()
    for i, (f, rec) in enumerate(zip(meta["frames"], records)):
        assert f["index"] == i
        assert (f["width"], f["height"]) == (rec.width, rec.height)
        assert (f["offset_x"], f["offset_y"]) == (rec.x_offset, rec.y_offset)
        assert f["shadow"] == (rec.is_shadow != 0)
        assert f["background"] == (data.has_background and i == len(records) - 1)
        assert f["file"] == f"frame_{i:03d}.png"
    sheet = meta["sheet"]
    with Image.open(out / name / sheet["file"]) as im:
        assert im.size == (sheet["width"], sheet["height"])
    places = {(f["sheet"]["x"], f["sheet"]["y"]) for f in meta["frames"]}
    assert len(places) == len(records)
    assert all(
        f["sheet"]["x"] + f["width"] <= sheet["width"] and f["sheet"]["y"] + f["height"] <= sheet["height"]
        for f in meta["frames"]
    )


def test_samples_cover_shadow_background_and_translucent_colours(converted):
    src, _ = converted
    _, ball, vek_ball, _ = module_frames(src / "ball.vek")
    assert [f.is_shadow for f in ball.frames] == [0] * 8 + [1]
    arrays, scene, vek_scene, _ = module_frames(src / "scene.vek")
    assert scene.has_background and scene.info.frame_count == 7
    assert any(0 < a < 255 for a in np.unique(arrays[0][..., 3]))
    # VekF.save stored the references relative to the sample folder.
    assert (src / "effects" / "spinner.vek").read_bytes()[4:21] == (13).to_bytes(4, "little") + b"pal/main.pal\0"


@pytest.mark.parametrize("name", SAMPLES)
def test_apng_plays_every_frame_on_one_canvas(converted, name):
    src, out = converted
    arrays, *_ = module_frames(src / f"{name}.vek")
    meta = sidecar(out, name)
    decoded = decode_all(out / name / "animation.apng")
    expected = playing_canvas(meta, arrays)
    assert len(decoded) == len(expected)
    for (got, duration), want in zip(decoded, expected):
        assert duration == meta["frame_duration_ms"] == 100
        if meta["animation"]["background_under"] is None:
            assert np.array_equal(got, want)
        else:
            assert np.abs(got.astype(int) - want.astype(int)).max() <= 1
            assert (got[..., 3] == 255).all()


@pytest.mark.parametrize("name", SAMPLES)
def test_gif_keeps_opaque_colours_and_clears_the_rest(converted, name):
    src, out = converted
    arrays, *_ = module_frames(src / f"{name}.vek")
    meta = sidecar(out, name)
    decoded = decode_all(out / name / "animation.gif")
    expected = playing_canvas(meta, arrays)
    assert len(decoded) == len(expected)
    for (got, duration), want in zip(decoded, expected):
        assert duration == 100
        solid = want[..., 3] >= 128
        assert np.array_equal(got[..., 3], np.where(solid, 255, 0))
        if meta["animation"]["background_under"] is None:
            assert np.array_equal(got[solid][:, :3], want[solid][:, :3])
        else:
            # Blending over the background makes more than 255 colours:
            # they are reduced, so only close.
            assert np.abs(got.astype(int) - want.astype(int)).max() <= 16


def test_bad_files_are_reported_one_line_each_and_skipped(tmp, capfd, samples_copy):
    src = samples_copy
    capfd.readouterr()
    (src / "scene.vek").unlink()
    shutil.rmtree(src / "effects")
    frame = dict(width=2, rows=[[(0, [1, 2])]])
    bad = {
        "short.vek": (b"\x01\x02", "only 2 bytes"),
        "text.vek": (b"not an animation at all", "palette reference of"),
        "lost.vek": (vek_bytes([frame], reference=b"pal/lost.pal\0"), "no palette: 'pal/lost.pal' not found"),
        "empty.vek": (vek_bytes([], reference=b"pal/main.pal\0"), "no frames"),
        "many.vek": (vek_bytes([frame], frame_count=1000, reference=b"pal/main.pal\0"), "1000 frames announced"),
    }
    for name, (content, _) in bad.items():
        (src / name).write_bytes(content)
    out = tmp / "out"
    rc = convert.main([str(src), str(tmp / "missing.vek"), "-o", str(out), "--no-progress"])
    err = capfd.readouterr().err.splitlines()
    assert rc == 1
    errors = [line for line in err if line.startswith("vekanim-convert: error: ")]
    assert len(errors) == len(bad) + 1
    for name, (_, reason) in bad.items():
        assert any(line.startswith(f"vekanim-convert: error: {src / name}: ") and reason in line for line in errors)
    assert any(str(tmp / "missing.vek") in line and "cannot open" in line for line in errors)
    # The search stops at the folder given (nothing of the module's own
    # search, which climbs to /, is printed).
    assert any(f"{src / 'lost.vek'}: no palette: 'pal/lost.pal' not found from the animation's folder up to {src}" in line
               for line in errors)
    assert not any("ERROR: Could not open palette file" in line for line in err)
    assert err[-1] == f"vekanim-convert: converted 1 of {len(bad) + 2} into {out}{os.sep}"
    assert sorted(p.name for p in out.iterdir()) == ["ball"]
    assert (out / "ball" / "animation.json").is_file()


def test_files_that_would_make_huge_or_impossible_pictures_fail_alone(converted, tmp, capfd):
    src, _ = converted
    inputs = tmp / "in"
    inputs.mkdir()
    shutil.copy(src / "ball.vek", inputs / "ball.vek")
    shutil.copytree(src / "pal", inputs / "pal")
    ref = b"pal/main.pal\0"
    dot = [[(0, [1])]]
    bad = {
        # Two pixels 65535 apart: a canvas wider than a GIF can be.
        "wide.vek": (vek_bytes([dict(width=1, x_offset=-32768, rows=dot), dict(width=1, x_offset=32767, rows=dot)],
                               reference=ref), "does not fit in a GIF"),
        # A 32 KB file whose sheet cell would be 65535 x 32767 pixels.
        "sheet.vek": (vek_bytes([dict(width=65535, rows=[[]]), dict(width=1, rows=[[]] * 32767)], reference=ref),
                      "sprite sheet of"),
        # The frame count cut short: the module reads the bytes that are there.
        "cut.vek": (struct.pack("<II", 0, 1) + b"\0" + b"\xff\xff\x0f", "1048575 frames announced"),
    }
    for name, (content, _) in bad.items():
        (inputs / name).write_bytes(content)
    out = tmp / "out"
    assert convert.main([str(inputs), "", "-o", str(out), "--no-progress"]) == 1
    err = capfd.readouterr().err.splitlines()
    errors = [line for line in err if line.startswith("vekanim-convert: error: ")]
    assert len(errors) == len(bad) + 1
    for name, (_, reason) in bad.items():
        assert any(line.startswith(f"vekanim-convert: error: {inputs / name}: ") and reason in line for line in errors)
    assert "vekanim-convert: error: an empty name is not a file or folder" in errors
    # Nothing was written for the refused files, and the good one is whole.
    assert sorted(p.name for p in out.iterdir()) == ["ball"]
    assert err[-1] == f"vekanim-convert: converted 1 of {len(bad) + 2} into {out}{os.sep}"


def test_gif_refuses_a_picture_shown_longer_than_its_delay_field(tmp, converted, capfd):
    src, _ = converted
    shutil.copytree(src / "pal", tmp / "pal")
    anim = tmp / "still.vek"
    anim.write_bytes(vek_bytes([dict(width=1, rows=[[(0, [1])]])] * 7, reference=b"pal/main.pal\0"))
    # Seven identical frames of 100 s each are one GIF picture of 700 s.
    assert convert.main([str(anim), "-o", str(tmp / "o"), "-f", "gif", "--fps", "0.01"]) == 1
    assert "a GIF cannot show one picture for more than 655.35 s" in capfd.readouterr().err
    assert convert.main([str(anim), "-o", str(tmp / "o"), "-f", "gif", "--fps", "0.015"]) == 0


@pytest.mark.parametrize("fps, gif_ms, apng_ms, warned", [(10, 100, 100, False), (50, 20, 20, False),
                                                       (60, 20, 17, True), (1000, 20, 1, True)])
def test_gif_never_faster_than_browsers_play_it(converted, tmp, capfd, fps, gif_ms, apng_ms, warned):
    src, _ = converted
    out = tmp / "o"
    assert convert.main([str(src / "ball.vek"), "-o", str(out), "-f", "gif,apng", "--fps", str(fps)]) == 0
    assert ("warning: browsers do not play GIF frames faster than 50 per second" in capfd.readouterr().err) == warned
    with Image.open(out / "ball" / "animation.gif") as gif, Image.open(out / "ball" / "animation.apng") as apng:
        for i in range(gif.n_frames):
            gif.seek(i)
            apng.seek(i)
            assert (gif.info["duration"], apng.info["duration"]) == (gif_ms, apng_ms)


def test_the_same_file_reached_twice_is_converted_once(converted, tmp, capfd):
    src, _ = converted
    out = tmp / "o"
    assert convert.main([str(src), str(src / "ball.vek"), "-o", str(out), "--no-progress", "-v"]) == 0
    captured = capfd.readouterr()
    assert "error" not in captured.err
    assert sum(line.startswith(f"{src / 'ball.vek'} -> ") for line in captured.out.splitlines()) == 1


def test_names_work_from_any_folder_and_in_any_bytes(converted, tmp, monkeypatch):
    src, _ = converted
    # A bare name in the animation's own folder: the palette is searched for
    # from there upwards, as from any other path.
    monkeypatch.chdir(src / "effects")
    assert convert.main(["spinner.vek", "-o", str(tmp / "a"), "-f", "json", "--root", str(src)]) == 0
    # A file name that is not valid UTF-8.
    shutil.copytree(src / "pal", tmp / "pal")
    odd = os.path.join(os.fsencode(tmp), b"odd\xffname.vek")
    shutil.copy(os.fsencode(src / "ball.vek"), odd)
    assert convert.main([os.fsdecode(odd), "-o", str(tmp / "b"), "-f", "frames"]) == 0
    assert len(os.listdir(os.path.join(os.fsencode(tmp / "b"), b"odd\xffname"))) > 0
    # A palette reference that is not UTF-8, in a folder found by os.walk:
    # the JSON keeps the bytes of both.
    weird = os.path.join(os.fsencode(tmp), b"w\xe9")
    os.makedirs(os.path.join(weird, b"p\xff"))
    shutil.copy(src / "pal" / "main.pal", os.path.join(weird, b"p\xff", b"m.pal"))
    content = bytearray((src / "ball.vek").read_bytes())
    content[8:21] = b"p\xff/m.pal".ljust(13, b"\0")  # in place of "pal/main.pal\0"
    with open(os.path.join(weird, b"ball.vek"), "wb") as f:
        f.write(content)
    assert convert.main([os.fsdecode(weird), "-o", str(tmp / "c"), "-f", "json"]) == 0
    meta = json.loads((tmp / "c" / "ball" / "animation.json").read_text())
    assert from_json(meta["palette"]["reference"]) == b"p\xff/m.pal"
    assert from_json(meta["source"]) == os.path.join(weird, b"ball.vek")


def test_unreadable_folder_is_reported(converted, child_env):
    if os.geteuid() != 0:
        pytest.skip("needs root to run the command as another user")
    src, _ = converted
    base = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        shutil.copytree(src, base / "in")
        subprocess.run(["chmod", "-R", "a+rX", str(base)], check=True)
        (base / "in" / "effects").chmod(0o000)
        (base / "out").mkdir(mode=0o777)
        (base / "out").chmod(0o777)
        r = subprocess.run([sys.executable, "-m", "vekanim_tools", str(base / "in"), "-o", str(base / "out"), "-f",
                            "json"], capture_output=True, text=True, env=child_env, user=65534, group=65534,
                           timeout=120)
        assert r.returncode == 1
        assert f"vekanim-convert: error: {base / 'in' / 'effects'}: cannot read this folder: " in r.stderr
        assert sorted(p.name for p in (base / "out").iterdir()) == ["ball", "scene"]
    finally:
        (base / "in" / "effects").chmod(0o755)
        shutil.rmtree(base)


def test_converting_again_leaves_no_pictures_of_the_old_version(converted, tmp):
    src, _ = converted
    shutil.copytree(src / "pal", tmp / "pal")
    anim, out = tmp / "walk.vek", tmp / "out"
    dot = dict(width=1, rows=[[(0, [1])]])
    anim.write_bytes(vek_bytes([dot] * 12, reference=b"pal/main.pal\0"))
    assert convert.main([str(anim), "-o", str(out), "-f", "frames,sheet,gif"]) == 0
    (out / "walk" / "notes.txt").write_text("mine")
    # Fewer frames now, and no sheet to draw: frames 2 to 11 and the sheet
    # of the old version go; the GIF, a format not made this time, and
    # files that are not pictures of this tool stay.
    anim.write_bytes(vek_bytes([dot, dict(width=0, rows=[])], reference=b"pal/main.pal\0"))
    assert convert.main([str(anim), "-o", str(out), "-f", "frames"]) == 0
    assert sorted(p.name for p in (out / "walk").iterdir()) == ["animation.gif", "frame_000.png", "notes.txt",
                                                                 "sheet.png"]
    anim.write_bytes(vek_bytes([dict(width=0, rows=[])], reference=b"pal/main.pal\0"))
    assert convert.main([str(anim), "-o", str(out), "-f", "frames,sheet"]) == 0
    assert sorted(p.name for p in (out / "walk").iterdir()) == ["animation.gif", "notes.txt"]


def test_explicit_palette_replaces_the_named_one(tmp, capfd):
    colors = [(10 * i, 5, 200, 255) for i in range(3)]
    (tmp / "own.pal").write_bytes(palette_bytes(colors))
    anim = tmp / "a.vek"
    anim.write_bytes(vek_bytes([dict(width=3, x_offset=-1, rows=[[(0, [2, 1, 0])]])], reference=b"nowhere.pal\0"))
    assert convert.main([str(anim), "-o", str(tmp / "o"), "--palette", str(tmp / "own.pal"), "-f", "frames,json"]) == 0
    png = rgba(Image.open(tmp / "o" / "a" / "frame_000.png"))
    assert png.tolist() == [[[20, 5, 200, 255], [10, 5, 200, 255], [0, 5, 200, 255]]]
    meta = sidecar(tmp / "o", "a")
    assert meta["palette"] == {"reference": "nowhere.pal", "file": str(tmp / "own.pal")}
    assert sorted(p.name for p in (tmp / "o" / "a").iterdir()) == ["animation.json", "frame_000.png"]
    capfd.readouterr()
    assert convert.main([str(anim), "-o", str(tmp / "o2"), "--palette", str(tmp / "none.pal")]) == 1
    assert "none.pal: palette file not found" in capfd.readouterr().err
    assert not (tmp / "o2").exists()


@pytest.mark.parametrize(
    "args, files, columns",
    [
        (["-f", "sheet,json", "--columns", "2"], ["animation.json", "sheet.png"], 2),
        (["--formats", "gif"], ["animation.gif"], 3),
        (["-f", "apng,json", "--padding", "2"], ["animation.apng", "animation.json"], 3),
    ],
)
def test_formats_and_sheet_options(converted, tmp, args, files, columns):
    src, _ = converted
    out = tmp / "out"
    assert convert.main([str(src / "ball.vek"), "-o", str(out), *args]) == 0
    assert sorted(p.name for p in (out / "ball").iterdir()) == files
    if "animation.json" in files:
        meta = sidecar(out, "ball")
        sheet = meta["sheet"]
        assert sheet["columns"] == columns and sheet["rows"] == -(-9 // columns)
        pad = sheet["padding"]
        assert sheet["width"] == columns * sheet["cell_width"] + (columns - 1) * pad
        assert meta["frames"][1]["sheet"]["x"] == sheet["cell_width"] + pad


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "the following arguments are required"),
        (["x.vek"], "-o/--output"),
        (["x.vek", "-o", "o", "-f", "tiff"], "unknown format tiff"),
        (["x.vek", "-o", "o", "--fps", "0"], "--fps: must be between"),
        (["x.vek", "-o", "o", "--columns", "0"], "--columns: must be at least 1"),
        (["x.vek", "-o", "o", "--padding", "3000000000"], "--padding: must be between 0 and 65535"),
    ],
)
def test_bad_command_lines_exit_2(capsys, args, message):
    with pytest.raises(SystemExit) as e:
        convert.main(args)
    assert e.value.code == 2
    assert message in capsys.readouterr().err


def test_help_explains_the_command(child_env):
    proc = subprocess.run(
        [sys.executable, "-m", "vekanim_tools", "--help"], capture_output=True, text=True, env=child_env
    )
    assert proc.returncode == 0
    text = proc.stdout
    assert text.startswith("usage: vekanim-convert ")
    for needle in ["--palette", "--fps", "--formats", "sprite sheet", "APNG", "offset_x", "exit status"]:
        assert needle in text


def test_installed_command_converts(converted, tmp):
    command = shutil.which("vekanim-convert")
    if command is None:
        pytest.skip("vekanim-convert is not installed")
    src, _ = converted
    proc = subprocess.run(
        [command, str(src / "ball.vek"), "-o", str(tmp), "-f", "json", "-v"], capture_output=True, text=True
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"{src / 'ball.vek'} -> {tmp / 'ball'}{os.sep} (9 frames)\n"
    assert sidecar(tmp, "ball")["frame_count"] == 9


def test_progress_bar_uses_tqdm_and_works_without_it(converted, tmp, capfd, monkeypatch):
    pytest.importorskip("tqdm")
    src, _ = converted
    assert convert.main([str(src), "-o", str(tmp / "a"), "-f", "json", "--progress"]) == 0
    err = capfd.readouterr().err
    assert "3/3" in err and "100%" in err
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm now fails
    assert convert.main([str(src), "-o", str(tmp / "b"), "-f", "json", "--progress"]) == 0
    err = capfd.readouterr().err
    assert "3/3" not in err
    assert err == f"vekanim-convert: converted 3 of 3 into {tmp / 'b'}{os.sep}\n"
    assert len(list((tmp / "b").rglob("animation.json"))) == 3


def test_frames_without_pixels_get_no_png_but_keep_their_place(tmp):
    (tmp / "p.pal").write_bytes(palette_bytes([(1, 2, 3, 255), (4, 5, 6, 255)]))
    frames = [dict(width=0, x_offset=7), dict(width=2, x_offset=-1, y_offset=-1, rows=[[(1, [1])]])]
    (tmp / "a.vek").write_bytes(vek_bytes(frames))
    assert convert.main([str(tmp / "a.vek"), "-o", str(tmp / "o")]) == 0
    meta = sidecar(tmp / "o", "a")
    assert [f["file"] for f in meta["frames"]] == [None, "frame_001.png"]
    assert [(f["width"], f["height"]) for f in meta["frames"]] == [(0, 0), (2, 1)]
    assert (meta["sheet"]["width"], meta["sheet"]["height"]) == (4, 1)
    apng = decode_all(tmp / "o" / "a" / "animation.apng")
    assert [frame.tolist() for frame, _ in apng] == [
        [[[0, 0, 0, 0], [0, 0, 0, 0]]],
        [[[0, 0, 0, 0], [4, 5, 6, 255]]],
    ]


def test_without_pillow_the_command_says_what_is_missing(monkeypatch, capsys):
    import vekanim_tools

    monkeypatch.setitem(sys.modules, "PIL", None)
    # Every module of the package that the command has not imported itself
    # is imported anew, as in an interpreter without Pillow.
    kept = ("vekanim_tools.convert", "vekanim_tools.convert.command", "vekanim_tools._legacy")
    for name in sorted((n for n in sys.modules if n.startswith("vekanim_tools.") and n not in kept), reverse=True):
        parent, _, leaf = name.rpartition(".")
        if parent in sys.modules:
            monkeypatch.delattr(sys.modules[parent], leaf, raising=False)
        monkeypatch.delitem(sys.modules, name)
    assert convert.main(["x.vek", "-o", "o"]) == 2
    assert capsys.readouterr().err == "vekanim-convert: error: Pillow is needed: pip install 'vekanim[convert]'\n"


def test_encoder_splits_long_gaps_and_runs(tmp):
    """Rows wider than one run can hold render back exactly."""
    row = [None] * 300 + [1] * 300 + [None] * 600 + [2] * 5
    rows = rows_from_pixels([row, [None] * 10])
    assert all(o <= 255 and len(c) <= 255 for r in rows for o, c in r)
    (tmp / "p.pal").write_bytes(palette_bytes([(0, 0, 0, 255), (9, 8, 7, 255), (1, 2, 3, 128)]))
    (tmp / "a.vek").write_bytes(vek_bytes([dict(width=len(row), rows=rows)]))
    vek = vekanim.VekF()
    assert vek.load(str(tmp / "a.vek")) is not None
    got = vek.get_frame_buffer()[0].pixels
    colours = {None: (0, 0, 0, 0), 1: (9, 8, 7, 255), 2: (1, 2, 3, 128)}
    assert got == bytes(v for p in row + [None] * len(row) for v in colours[p])
    with pytest.raises(ValueError, match="needs 256 runs"):
        rows_from_pixels([[1, None] * 256])
