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
from vekanim_tools._core.confine import confinement  # noqa: E402
from vekanim_tools._core.fileformat import MAX_LISTED_PROBLEMS  # noqa: E402
from vekanim_tools._core.jsonbytes import from_json  # noqa: E402
from child import SANITIZED, peak_kb, run_python  # noqa: E402
from builds import written_names  # noqa: E402
from frames import decode_all, module_frames, sidecar  # noqa: E402
from vekanim_tools._core.staging import LOCK_SUFFIX  # noqa: E402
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


def apng_shows(got, want, over_background):
    """APNG: every pixel as drawn; over the background frame, blended."""
    if not over_background:
        assert np.array_equal(got, want)
    else:
        assert np.abs(got.astype(int) - want.astype(int)).max() <= 1
        assert (got[..., 3] == 255).all()


def gif_shows(got, want, over_background):
    """GIF: 1-bit transparency (alpha below 128 is clear), opaque colours
    exact; blended over the background, more than 255 colours are reduced,
    so only close."""
    solid = want[..., 3] >= 128
    assert np.array_equal(got[..., 3], np.where(solid, 255, 0))
    if not over_background:
        assert np.array_equal(got[solid][:, :3], want[solid][:, :3])
    else:
        assert np.abs(got.astype(int) - want.astype(int)).max() <= 16


PLAYED = {"animation.apng": apng_shows, "animation.gif": gif_shows}


@pytest.mark.parametrize("name", SAMPLES)
@pytest.mark.parametrize("picture", PLAYED)
def test_animated_pictures_play_every_frame_on_one_canvas(converted, name, picture):
    src, out = converted
    arrays, *_ = module_frames(src / f"{name}.vek")
    meta = sidecar(out, name)
    decoded = decode_all(out / name / picture)
    expected = playing_canvas(meta, arrays)
    assert len(decoded) == len(expected)
    for (got, duration), want in zip(decoded, expected):
        assert duration == meta["frame_duration_ms"] == 100
        PLAYED[picture](got, want, meta["animation"]["background_under"] is not None)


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
    assert f"vekanim-convert: error: {tmp / 'missing.vek'}: cannot open: No such file or directory" in errors
    # The search stops at the folder given (nothing of the module's own
    # search, which climbs to /, is printed).
    assert any(f"{src / 'lost.vek'}: no palette: 'pal/lost.pal' not found from the animation's folder up to {src}" in line
               for line in errors)
    assert not any("ERROR: Could not open palette file" in line for line in err)
    assert err[-1] == f"vekanim-convert: converted 1 of {len(bad) + 2} files into {out}{os.sep}"
    assert written_names(out) == ["ball"]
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
    assert written_names(out) == ["ball"]
    assert err[-1] == f"vekanim-convert: converted 1 of {len(bad) + 2} files into {out}{os.sep}"


def test_gif_refuses_a_picture_shown_longer_than_its_delay_field(tmp, converted, capfd):
    src, _ = converted
    shutil.copytree(src / "pal", tmp / "pal")
    anim = tmp / "still.vek"
    anim.write_bytes(vek_bytes([dict(width=1, rows=[[(0, [1])]])] * 7, reference=b"pal/main.pal\0"))
    # Seven identical frames of 100 s each are one GIF picture of 700 s.
    assert convert.main([str(anim), "-o", str(tmp / "o"), "-f", "gif", "--fps", "0.01"]) == 1
    assert "a GIF cannot show one picture for more than 655.35 s" in capfd.readouterr().err
    assert convert.main([str(anim), "-o", str(tmp / "o"), "-f", "gif", "--fps", "0.015"]) == 0


# apng_ms: the APNG's frame times, a cycle from the first frame on (each
# frame starting at its exact time rounded to the millisecond).
@pytest.mark.parametrize("fps, gif_ms, apng_ms, warned", [(10, 100, (100,), False), (50, 20, (20,), False),
                                                       (60, 20, (17, 16, 17), True), (1000, 20, (1,), True)])
def test_gif_never_faster_than_browsers_play_it(converted, tmp, capfd, fps, gif_ms, apng_ms, warned):
    src, _ = converted
    out = tmp / "o"
    assert convert.main([str(src / "ball.vek"), "-o", str(out), "-f", "gif,apng", "--fps", str(fps)]) == 0
    assert ("warning: browsers do not play GIF frames faster than 50 per second" in capfd.readouterr().err) == warned
    with Image.open(out / "ball" / "animation.gif") as gif, Image.open(out / "ball" / "animation.apng") as apng:
        for i in range(gif.n_frames):
            gif.seek(i)
            apng.seek(i)
            assert (gif.info["duration"], apng.info["duration"]) == (gif_ms, apng_ms[i % len(apng_ms)])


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
        assert written_names(base / "out") == ["ball", "scene"]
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


@pytest.mark.parametrize("compression", ["fast", "small"])
def test_every_compression_writes_the_same_pixels(converted, tmp, compression):
    src, default = converted
    out = tmp / compression
    assert convert.main([str(src / "scene.vek"), "-o", str(out), "-f", "frames,sheet,apng",
                         "--compression", compression]) == 0
    pngs = sorted(p.name for p in (out / "scene").glob("*.png"))
    assert "sheet.png" in pngs and len(pngs) > 2
    for name in pngs:
        with Image.open(out / "scene" / name) as got, Image.open(default / "scene" / name) as want:
            assert np.array_equal(rgba(got), rgba(want)), name
    played, want = decode_all(out / "scene" / "animation.apng"), decode_all(default / "scene" / "animation.apng")
    assert len(played) == len(want)
    for (got_pixels, got_ms), (want_pixels, want_ms) in zip(played, want):
        assert np.array_equal(got_pixels, want_pixels) and got_ms == want_ms


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "the following arguments are required"),
        (["x.vek"], "-o/--output"),
        (["x.vek", "-o", "o", "-f", "tiff"], "unknown format tiff"),
        (["x.vek", "-o", "o", "--fps", "0"], "--fps: must be between"),
        (["x.vek", "-o", "o", "--columns", "0"], "--columns: must be at least 1"),
        (["x.vek", "-o", "o", "--padding", "3000000000"], "--padding: must be between 0 and 65535"),
        (["x.vek", "-o", "o", "--compression", "tiny"], "--compression: invalid choice: 'tiny'"),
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
    assert err == f"vekanim-convert: converted 3 of 3 files into {tmp / 'b'}{os.sep}\n"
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


# GIF cases on one palette of 256 distinct opaque colours, but for index 240
# (translucent, alpha 160). Letters are palette indices, "." is uncovered.
GIF_PALETTE = [(i, (i * 37) % 256, 255 - i, 160 if i == 240 else 255) for i in range(256)]
_A = dict(width=3, rows=rows_from_pixels([[1, 2, 3], [4, None, 6]]))
_B = dict(width=3, x_offset=1, rows=rows_from_pixels([[7, 8, 9], [10, 11, 12]]))
_EMPTY = dict(width=0, rows=[])
_CLEAR = dict(width=3, rows=[[], []])
_BACKGROUND = dict(width=4, rows=rows_from_pixels([[20 + x + 4 * y for x in range(4)] for y in range(2)]))
_OVER = dict(width=2, rows=rows_from_pixels([[240, 5]]))  # a translucent pixel over the background
_LOW = dict(width=4, rows=rows_from_pixels([list(range(128, 132)) for _ in range(2)]))
_ALL = [dict(width=16, rows=rows_from_pixels([list(range(k + 16 * y, k + 16 * y + 16)) for y in range(8)]))
        for k in (0, 128)]  # every index drawn: none is free for transparency
_SHADOW = dict(shadow=True, width=2, rows=[[(0, 2)]])

# name: (frames, background, GIF pictures, frames quantised instead of indexed)
GIF_CASES = {
    "zero-size-frame": ([_A, _EMPTY, _B, _A], None, 4, 0),
    "fully-clear-frame": ([_A, _CLEAR, _B, _CLEAR], None, 4, 0),
    "over-background": ([_A, _B, _BACKGROUND], True, 2, 0),
    "translucent-over-background": ([_A, _OVER, _BACKGROUND], True, 2, 1),
    "every-index-drawn": ([*_ALL, _LOW], None, 3, 3),
    "shadow-frame": ([_A, _SHADOW], None, 2, 1),
}


@pytest.fixture(scope="module")
def gif_cases(tmp_path_factory):
    """Each GIF case converted: {name: (JSON description, module RGBA arrays, GIF path)}."""
    root = pathlib.Path(os.path.realpath(tmp_path_factory.mktemp("gif")))
    (root / "p.pal").write_bytes(palette_bytes(GIF_PALETTE))
    made = {}
    for name, (frames, background, _, _) in GIF_CASES.items():
        path = root / f"{name}.vek"
        path.write_bytes(vek_bytes(frames, background=background))
        assert convert.main([str(path), "-o", str(root / "out"), "-f", "gif,json", "--no-progress"]) == 0
        made[name] = (sidecar(root / "out", name), module_frames(path).arrays, root / "out" / name / "animation.gif")
    return made


def gif_shown(frame):
    """An RGBA frame with the colour of its clear pixels dropped."""
    return np.where(frame[..., 3:] == 255, frame, 0).astype(np.uint8)


def expected_gif(meta, arrays):
    """The frames that play, as a GIF shows them: alpha below 128 clear, the
    rest opaque with its colour; identical frames in a row shown once."""
    out = []
    for frame in playing_canvas(meta, arrays):
        solid = frame[..., 3] >= 128
        shown = np.where(solid[..., None], frame, 0).astype(np.uint8)
        shown[..., 3] = np.where(solid, 255, 0)
        if not out or not np.array_equal(out[-1], shown):
            out.append(shown)
    return out


@pytest.mark.parametrize("name", GIF_CASES)
def test_gif_has_one_header_and_every_frame_pillow_reads(gif_cases, name):
    meta, arrays, path = gif_cases[name]
    _, _, pictures, quantised = GIF_CASES[name]
    assert path.read_bytes().count(b"GIF89a") == 1
    decoded = decode_all(path)
    expected = expected_gif(meta, arrays)
    assert len(decoded) == len(expected) == pictures
    assert meta["animation"]["gif_quantised_frames"] == quantised
    for (got, _), want in zip(decoded, expected):
        # Indexed frames are exact; quantised ones too while a frame has at
        # most 255 colours (blends over the background may round by 1).
        assert np.array_equal(got[..., 3], want[..., 3])
        assert np.abs(gif_shown(got).astype(int) - want).max() <= (1 if meta["has_background"] else 0)


GIF_PAGE = """<!doctype html><meta charset="utf-8"><script>
// A request held open until the results are sent keeps the browser's clock
// still while the decoder works off the page's thread.
const held = fetch("/wait");
(async () => {
  const gifs = await (await fetch("/gifs")).json();
  const result = {};
  for (const [name, data] of Object.entries(gifs)) {
    try {
      const bytes = Uint8Array.from(atob(data), c => c.charCodeAt(0));
      const decoder = new ImageDecoder({data: bytes, type: "image/gif", colorSpaceConversion: "none"});
      await decoder.tracks.ready;
      await decoder.completed;
      const count = decoder.tracks.selectedTrack.frameCount;
      const frames = [];
      for (let i = 0; i < count; i++) {
        const {image} = await decoder.decode({frameIndex: i});
        const canvas = new OffscreenCanvas(image.displayWidth, image.displayHeight);
        const context = canvas.getContext("2d");
        context.drawImage(image, 0, 0);
        frames.push(Array.from(context.getImageData(0, 0, canvas.width, canvas.height).data));
        image.close();
      }
      result[name] = frames;
    } catch (e) {
      result[name] = String(e);
    }
  }
  await fetch("/result", {method: "POST", body: JSON.stringify(result)});
})();
</script>"""


def decoded_in_browser(browser, gifs, kind="image/gif"):
    """{name: the frames Chromium's ImageDecoder gives, RGBA lists} for
    animated pictures of type `kind` {name: bytes}, served to a headless
    Chromium from this process."""
    import base64
    import http.server
    import threading

    done = threading.Event()
    result = {}
    payload = json.dumps({name: base64.b64encode(data).decode() for name, data in gifs.items()}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, body=b"", kind="text/html"):
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/wait":
                done.wait(120)
                self.reply()
            elif self.path == "/gifs":
                self.reply(payload, "application/json")
            else:
                self.reply(GIF_PAGE.replace('"image/gif"', json.dumps(kind)).encode())

        def do_POST(self):
            result.update(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            self.reply()
            done.set()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        browser(f"http://127.0.0.1:{server.server_port}/")
    finally:
        server.shutdown()
        server.server_close()
    assert done.is_set(), "the page sent no results"
    return result


def test_gif_plays_every_frame_in_chromium(gif_cases, browser):
    shown = decoded_in_browser(browser, {name: path.read_bytes() for name, (_, _, path) in gif_cases.items()})
    for name, (meta, arrays, _) in gif_cases.items():
        expected = expected_gif(meta, arrays)
        assert isinstance(shown[name], list), (name, shown[name])
        assert len(shown[name]) == len(expected), name
        for got, want in zip(shown[name], expected):
            got = np.array(got, np.uint8).reshape(want.shape)
            assert np.array_equal(got[..., 3], want[..., 3]), name
            assert np.abs(gif_shown(got).astype(int) - want).max() <= (1 if meta["has_background"] else 0), name


def test_apng_plays_every_frame_in_chromium(gif_cases, browser, tmp):
    apngs = {}
    for name in GIF_CASES:
        source = gif_cases[name][2].parent.parent.parent / f"{name}.vek"
        assert convert.main([str(source), "-o", str(tmp), "-f", "apng", "--no-progress"]) == 0
        apngs[name] = tmp / name / "animation.apng"
    shown = decoded_in_browser(browser, {name: path.read_bytes() for name, path in apngs.items()}, "image/png")
    for name, path in apngs.items():
        expected = [frame for frame, _ in decode_all(path)]
        assert isinstance(shown[name], list), (name, shown[name])
        assert len(shown[name]) == len(expected), name
        for got, want in zip(shown[name], expected):
            got = np.array(got, np.uint8).reshape(want.shape)
            assert np.array_equal(got[..., 3], want[..., 3]), name
            # The browser's canvas keeps colours premultiplied by alpha.
            alpha = want[..., 3:].astype(int)
            slack = np.where(alpha > 0, -(-255 // np.maximum(alpha, 1)), 255)
            assert (np.abs(got.astype(int) - want)[..., :3] <= slack).all(), name


def test_pictures_encoded_on_threads_equal_a_serial_run(converted, tmp):
    from vekanim_tools.convert import pictures

    src, _ = converted
    written = {}
    for threads in (1, 4):
        for name in SAMPLES:
            path = src / f"{name}.vek"
            anim = pictures.load_animation(path, confinement=confinement(path, root=src), indices=True)
            options = pictures.Options(threads=threads, sheet_json="hash", canvas=True)
            pictures.convert(anim, tmp / str(threads) / name, options)
        written[threads] = {p.relative_to(tmp / str(threads)): p.read_bytes()
                            for p in (tmp / str(threads)).rglob("*") if p.is_file()}
    assert len(written[1]) > 3 * len(SAMPLES)
    assert written[1] == written[4]


# name: (file bytes, with the sample palette folder beside it, what the checker says)
DAMAGED = {
    "cut": (lambda: vek_bytes([dict(width=2, rows=[[(0, [1, 2])]] * 4)], reference=b"pal/main.pal\0")[:-3],
            "ends"),
    "index-past-palette": (lambda: vek_bytes([dict(width=2, rows=[[(0, [1, 250])]])], reference=b"pal/short.pal\0"),
                           "index 250"),
}


@pytest.mark.parametrize("name", DAMAGED)
def test_damaged_files_convert_with_a_warning_or_fail_under_strict(tmp, capfd, samples_copy, name):
    src = samples_copy
    (src / "pal" / "short.pal").write_bytes(palette_bytes([(9, 9, 9, 255)] * 16))
    content, said = DAMAGED[name]
    (src / f"{name}.vek").write_bytes(content())
    capfd.readouterr()
    out = tmp / "out"
    assert convert.main([str(src), "-o", str(out), "--no-progress", "-f", "frames,json"]) == 0
    err = capfd.readouterr().err.splitlines()
    warnings = [line for line in err if "warning" in line]
    assert len(warnings) == 1
    assert warnings[0].startswith(f"vekanim-convert: warning: {src / name}.vek: damaged: ") and said in warnings[0]
    assert err[-1] == f"vekanim-convert: converted 4 of 4 files into {out}{os.sep} (1 damaged, converted as the module reads them)"
    assert (out / name / "animation.json").is_file()
    assert convert.main([str(src / f"{name}.vek"), "-o", str(tmp / "strict"), "--strict", "--no-progress"]) == 1
    err = capfd.readouterr().err
    assert f"vekanim-convert: error: {src / name}.vek: not converted (--strict): " in err and said in err
    assert not (tmp / "strict").exists()


def test_problems_beyond_those_listed_are_counted_and_said(tmp, capfd):
    """A file with more problems than the checker lists: the warning counts
    them all, and the refusal under --strict closes with those unlisted."""
    (tmp / "p.pal").write_bytes(palette_bytes([(9, 9, 9, 255)] * 16))
    anim = tmp / "many.vek"  # one colour index beyond the palette a row
    anim.write_bytes(vek_bytes([dict(width=1, rows=[[(0, [250])]] * (MAX_LISTED_PROBLEMS + 3))], reference=b"p.pal\0"))
    assert convert.main([str(anim), "-o", str(tmp / "out"), "--no-progress", "-f", "frames"]) == 0
    warning = next(line for line in capfd.readouterr().err.splitlines() if "warning" in line)
    assert warning.endswith(f"(and {MAX_LISTED_PROBLEMS + 2} more problems)")
    assert convert.main([str(anim), "-o", str(tmp / "strict"), "--strict", "--no-progress"]) == 1
    refusal = next(line for line in capfd.readouterr().err.splitlines() if "error" in line)
    assert refusal.endswith("(drawn opaque black); and 3 more problems of the kinds above")


def test_the_plugin_and_the_converter_share_the_canvas(converted):
    from vekanim_tools import pillow
    from vekanim_tools.convert.engine_sheet import sheet_canvas
    from vekanim_tools.convert.loading import load_animation

    src, _ = converted
    pillow.register(root=src)
    try:
        for name in SAMPLES:
            path = src / f"{name}.vek"
            canvas = sheet_canvas(load_animation(path, confinement=confinement(path, root=src)))
            with pillow.open(path) as im:
                assert im.size == (canvas.width, canvas.height)
                assert im.info["origin"] == (canvas.origin_x, canvas.origin_y)
    finally:
        pillow.register()


def _change_palette(src):
    pal = src / "pal" / "main.pal"
    data = bytearray(pal.read_bytes())
    data[-1] ^= 1
    pal.write_bytes(bytes(data))


# what changes before converting again, extra options, files kept
AGAIN = [
    ("nothing", lambda src, out: None, [], 3),
    ("a picture removed", lambda src, out: (out / "ball" / "sheet.png").unlink(), [], 2),
    ("the shared palette", lambda src, out: _change_palette(src), [], 1),  # the scene has its own
    ("an option", lambda src, out: None, ["--fps", "12"], 0),
    ("the compression", lambda src, out: None, ["--compression", "fast"], 0),
    ("forced", lambda src, out: None, ["--again"], 0),
]


@pytest.mark.parametrize("change, extra, kept", [a[1:] for a in AGAIN], ids=[a[0] for a in AGAIN])
def test_converting_again_keeps_what_is_up_to_date(tmp, capfd, samples_copy, change, extra, kept):
    src, out = samples_copy, tmp / "out"
    assert convert.main([str(src), "-o", str(out), "--no-progress"]) == 0
    before = {p: p.stat().st_ino for p in out.rglob("*") if p.is_file()}
    change(src, out)
    capfd.readouterr()
    assert convert.main([str(src), "-o", str(out), "--no-progress", *extra]) == 0
    summary = capfd.readouterr().err.splitlines()[-1]
    assert summary.startswith(f"vekanim-convert: converted 3 of 3 files into {out}{os.sep}")
    assert (f"({kept} up to date, kept)" in summary) == bool(kept)
    untouched = {p.relative_to(out).parts[0] for p, ino in before.items()
                 if p.exists() and p.stat().st_ino == ino and not p.name.endswith(LOCK_SUFFIX)}
    assert len(untouched) == kept
    assert all(p.is_file() for p in before)


def test_a_long_conversion_of_one_file_shows_its_progress(converted, tmp, capsys, monkeypatch):
    from vekanim_tools.convert import command

    src, _ = converted
    monkeypatch.setattr(command, "PROGRESS_AFTER_S", 0.0)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    assert convert.main([str(src / "ball.vek"), "-o", str(tmp / "o"), "-f", "frames,gif"]) == 0
    err = capsys.readouterr().err
    # Nine frame pictures and the GIF.
    assert f"\rvekanim-convert: {src / 'ball.vek'}: 10 of 10 pictures written\n" in err
    assert "1 of 10 pictures written" in err


def test_running_out_of_memory_while_decoding_fails_the_file_in_one_line(tmp, capfd, monkeypatch):
    from vekanim_tools._core import _native

    (tmp / "p.pal").write_bytes(palette_bytes([(1, 2, 3, 255), (4, 5, 6, 255)]))
    # Frame 2, the one that cannot be decoded, is the only one 4 pixels wide.
    frames = [dict(width=3 + (i == 2), x_offset=i, rows=[[(0, [1, 2, 1])], [(i % 3, [2])]]) for i in range(4)]
    (tmp / "a.vek").write_bytes(vek_bytes(frames))
    args = [str(tmp / "a.vek"), "-o", str(tmp / "o"), "--no-progress", "-j", "1", "--again"]
    assert convert.main(args) == 0
    before = {p: p.read_bytes() for p in (tmp / "o").rglob("*") if p.is_file()}
    decode = _native.decode_frame

    def short_of_memory(data, offset, width, *rest):
        if width == 4:
            raise MemoryError
        return decode(data, offset, width, *rest)

    monkeypatch.setattr(_native, "decode_frame", short_of_memory)
    capfd.readouterr()
    assert convert.main(args) == 1
    err = capfd.readouterr().err.splitlines()
    assert err == [
        f"vekanim-convert: error: {tmp / 'a.vek'}: frame 2: not enough memory to decode it",
        f"vekanim-convert: converted 0 of 1 file into {tmp / 'o'}{os.sep}",
    ]
    # Every picture whole, as the earlier run left it or written again whole; nothing staged is left.
    assert {p: p.read_bytes() for p in (tmp / "o").rglob("*") if p.is_file()} == before


# An animation whose frames take far more memory decoded than in the file:
# a 16x16 square moving over clear frames of 512x512.
LONG_FRAMES, LONG_SIDE = 300, 512
LONG_RGBA = LONG_FRAMES * LONG_SIDE * LONG_SIDE * 4  # 315 MB

CONVERT_LONG = """
import sys
from vekanim_tools.convert import pictures
from vekanim_tools.convert.pictures import Options
if sys.argv[3] == "convert":
    anim = pictures.load_animation(sys.argv[1], indices=True)
    pictures.convert(anim, sys.argv[2], Options(formats=frozenset({"frames", "sheet", "gif", "apng", "indexed"}), threads=2))
"""


def test_a_long_animation_converts_in_the_memory_of_a_few_frames(tmp):
    frames = []
    for i in range(LONG_FRAMES):
        x, y = 5 * i % 240, 11 * i % (LONG_SIDE - 16)
        rows = [[] for _ in range(LONG_SIDE)]
        rows[y : y + 16] = [[(x, [1 + i % 200] * 16)]] * 16
        frames.append(dict(width=LONG_SIDE, rows=rows))
    (tmp / "p.pal").write_bytes(palette_bytes([(i, 255 - i, 7 * i % 256, 255) for i in range(256)]))
    (tmp / "long.vek").write_bytes(vek_bytes(frames))
    peaks = {}
    for work in ("import", "convert"):
        r = run_python(CONVERT_LONG, tmp / "long.vek", tmp / "out", work, peak=True)
        assert r.returncode == 0, r.stderr[-2000:]
        peaks[work] = peak_kb(r.stderr) * 1024
    out = tmp / "out"
    assert len(list(out.glob("frame_*.png"))) == LONG_FRAMES
    assert {"sheet.png", "animation.gif", "animation.apng", "indexed"} <= {p.name for p in out.iterdir()}
    assert len(list((out / "indexed").glob("frame_*_mask.png"))) == LONG_FRAMES
    # What converting adds to the interpreter with numpy and Pillow: the
    # sheet's strip of 2 MB, its PNG filtering, the strip before it being
    # compressed on the other thread, and the row of 18 frames
    # (18 MB) that a strip crosses; a canvas of 1 MB for each of the two
    # threads' pictures and the APNG's last one; zlib's and the writers'
    # state; the indexed form's one frame of indices. Measured 46 to 47 MB;
    # all frames decoded at once were 315 MB, all frames' indices 157 MB.
    added = peaks["convert"] - peaks["import"]
    assert added < (60e6 if not SANITIZED else 120e6) < LONG_RGBA / 2, (added, peaks)
