"""Files from strangers: palettes found only inside the confinement folder,
only regular files opened (a FIFO never hangs), only the announced bytes
read, outputs that are inputs or that nest refused, names escaped when
printed, workers that end with their parent."""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time
import zlib

import numpy as np
import pytest
from PIL import Image

from vekanim_tools import build, check, convert
import vekanim_tools.limits as limits
from vekanim_tools import pillow as vekpil
from vekanim_tools._core.confine import confinement
from vekanim_tools._core.jsonbytes import display
from vekanim_tools.check.findings import check_file
from vekanim_tools.native import VekLoadError, load_arrays
from child import REFUSAL_PEAK_KB, REFUSAL_SECONDS, building_peak_kb, built_in_child, peak_kb, run_python
from vekwriter import palette_bytes, vek_bytes

FRAME = dict(width=2, rows=[[(0, [1, 2])]])
PALETTE = palette_bytes([(0, 0, 0, 255), (255, 0, 0, 255), (0, 255, 0, 255)])
SECRET = palette_bytes([(1, 2, 3, 255)] * 3)


def _blocked(*_):
    raise TimeoutError("a reader blocked")


@pytest.fixture(autouse=True)
def no_hang():
    """A reader that blocks (a FIFO opened for reading) fails the test
    instead of hanging it."""
    previous = signal.signal(signal.SIGALRM, _blocked)
    signal.alarm(20)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def mod(tmp):
    """tmp/home with a secret palette, and the mod folder tmp/home/mods/a
    (the confinement folder of these tests) with its own pal/own.pal."""
    home = tmp / "home"
    (home / "mods" / "a" / "pal").mkdir(parents=True)
    (home / "secret.pal").write_bytes(SECRET)
    (home / "mods" / "a" / "pal" / "own.pal").write_bytes(PALETTE)
    return home / "mods" / "a"


def animation(folder: pathlib.Path, reference: bytes, name: str = "walk.vek") -> pathlib.Path:
    path = folder / name
    path.write_bytes(vek_bytes([FRAME], reference=reference + b"\0"))
    return path


def _link(target):
    return lambda mod: (mod / "link.pal").symlink_to(target)


# reference, how the mod is prepared, what the readers say ("ok", or a part
# of the one-line refusal)
CASES = {
    "own palette": (b"pal/own.pal", None, "ok"),
    "absolute": (None, None, "is an absolute path: refused"),
    "climbs": (b"../../secret.pal", None, "climbs with '..': refused"),
    "above the root": (b"secret.pal", None, "no palette: 'secret.pal' not found from the animation's folder up to"),
    "link leading out": (b"link.pal", _link("../../secret.pal"), "leads outside"),
    "link staying in": (b"link.pal", _link("pal/own.pal"), "ok"),
    "fifo": (b"fifo.pal", lambda mod: os.mkfifo(mod / "fifo.pal"), "a FIFO (named pipe), not a regular file"),
    "folder": (b"pal", None, "a folder, not a regular file"),
}


def prepared(mod, case):
    reference, setup, expected = CASES[case]
    if reference is None:
        reference = os.fsencode(mod.parent.parent / "secret.pal")
    if setup is not None:
        setup(mod)
    return animation(mod, reference), expected


def by_load_arrays(path, root):
    try:
        load_arrays(path, root=root)
    except VekLoadError as e:
        return str(e)
    return "ok"


def by_check(path, root):
    report = check_file(path, confinement=confinement(path, root=root))
    return "; ".join(p.message for p in report.problems) or "ok"


def by_convert(path, root, capsys=None):
    out = root.parent / "out"
    status = convert.main([str(path), "-o", str(out), "-f", "json", "--root", str(root), "--no-progress", "-j", "1"])
    return "ok" if status == 0 else "error"


def by_pillow(path, root):
    vekpil.register(root=root)
    try:
        with Image.open(path) as im:
            im.load()
    except VekLoadError as e:
        return str(e)
    finally:
        vekpil.register()
    return "ok"


READERS = {"load_arrays": by_load_arrays, "check": by_check, "convert": by_convert, "pillow": by_pillow}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("case", CASES)
def test_palettes_are_found_only_inside_the_confinement_folder(mod, case, reader, capsys):
    path, expected = prepared(mod, case)
    said = READERS[reader](path, mod)
    err = capsys.readouterr().err
    if expected == "ok":
        assert said == "ok", err
        return
    assert said != "ok"
    message = err if reader == "convert" else said
    assert expected in message
    # One line, naming the file; never the secret's contents nor a traceback.
    line = next(line for line in message.splitlines() if expected in line)
    assert str(path) in line or reader == "check"
    assert "Traceback" not in err


@pytest.mark.parametrize("case", ["absolute", "climbs", "link leading out"])
def test_the_refusal_names_the_option_that_allows_it(mod, case, capsys):
    path, _ = prepared(mod, case)
    assert check.main([str(path), "--root", str(mod)]) == 1
    out = capsys.readouterr().out
    assert "--allow-outside-references" in out and out.count("\n") == 1
    # With the opt-in the module's own search is made: the palette is read.
    assert check.main([str(path), "--root", str(mod), "--allow-outside-references"]) == 0
    assert load_arrays(path, allow_outside=True)[0].shape == (1, 2, 4)


def test_the_current_folder_confines_inputs_inside_it(mod, monkeypatch):
    """Run from home, a mod inside it may use home's palettes; named from
    elsewhere, the folder named is the limit."""
    path = animation(mod, b"secret.pal")
    monkeypatch.chdir(mod.parent.parent)
    assert check.main([str(path.relative_to(mod.parent.parent))]) == 0
    elsewhere = mod.parent.parent.parent / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    assert check.main([str(mod)]) == 1


@pytest.mark.parametrize("command", ["check", "convert"])
def test_a_fifo_as_animation_is_refused_without_waiting(mod, command, capsys):
    fifo = mod / "piped.vek"
    os.mkfifo(fifo)
    start = time.monotonic()
    if command == "check":
        assert check.main([str(fifo)]) == 1
        said = capsys.readouterr().out
    else:
        assert convert.main([str(fifo), "-o", str(mod.parent / "out"), "--no-progress"]) == 1
        said = capsys.readouterr().err
    assert time.monotonic() - start < 5
    assert f"{fifo}: " in said and "a FIFO (named pipe), not a regular file" in said


# ------------------------------------------------ cost bounded by content


MEASURE = textwrap.dedent(
    """
    import os, sys, time
    from PIL import Image
    from vekanim_tools import pillow
    from vekanim_tools._core.confine import confinement
    from vekanim_tools.check.findings import check_file
    from vekanim_tools.convert.loading import load_animation, ConversionError
    start = time.monotonic()  # the work, not the interpreter's start
    kind, path, root = sys.argv[1:4]
    if kind == "check":
        report = check_file(path, confinement=confinement(path, root=root))
        print(";".join(p.code for p in report.problems))
    elif kind == "convert":
        try:
            print(len(load_animation(path, confinement=confinement(path, root=root)).frames))
        except ConversionError as e:
            print(e)
    elif kind == "command":
        from vekanim_tools import convert
        out = os.path.join(os.path.dirname(root), "out")
        print(convert.main([path, "-o", out, "-f", "json", "--root", root, "--no-progress", "-j", "1"]))
    elif kind == "load_arrays":
        from vekanim_tools.native import VekLoadError, load_arrays
        try:
            print(len(load_arrays(path, root=root)))
        except VekLoadError as e:
            print(e)
    elif kind == "users":
        from vekanim_tools.build.shared import palette_users
        print(palette_users(os.path.join(root, "pal", "own.pal"), root))
    else:
        pillow.register(root=root)
        try:
            with Image.open(path) as im:
                im.load()
                print(im.n_frames)
        except OSError as e:
            print(e)
    seconds = time.monotonic() - start
    peak = [l for l in open("/proc/self/status") if l.startswith("VmHWM")][0].split()[1]
    print(seconds, int(peak) * 1024)
    """
)


def measured(kind, path, root):
    r = run_python(MEASURE, kind, path, root)
    assert r.returncode == 0, r.stderr[-2000:]
    result, cost = r.stdout.strip().splitlines()[-2:]
    seconds, peak = cost.split()
    return result, float(seconds), int(peak)


@pytest.mark.parametrize(
    "kind, expected", [("check", "trailing-bytes"), ("convert", "1"), ("pillow", "1"), ("command", "0")]
)
def test_a_sparse_4_gb_file_costs_what_its_header_announces(mod, kind, expected):
    path = animation(mod, b"pal/own.pal")
    with open(path, "r+b") as f:
        f.truncate(4 << 30)  # a hole: nothing stored, 4 GB to whoever reads it all
    result, seconds, peak = measured(kind, path, mod)
    assert result == expected
    assert seconds < REFUSAL_SECONDS and peak < REFUSAL_PEAK_KB << 10, (seconds, peak)


TOO_LONG = "a palette reference of 4294967280 bytes announced, longer than any file name: over the limit of 4096 bytes"


@pytest.mark.parametrize(
    "kind, expected",
    [
        ("check", "reference-too-long"),
        ("convert", f"not a VEK animation: {TOO_LONG}"),
        ("load_arrays", f"not a VEK animation: {TOO_LONG}"),
        ("pillow", "cannot identify image file"),
        ("users", "[]"),
    ],
)
def test_a_reference_longer_than_any_file_name_is_refused_before_it_is_read(mod, kind, expected):
    """A reference length of 0xFFFFFFF0 in a sparse 4 GB file: the file holds
    it all (zeros that cost nothing to store), a reader that read it would
    take 4 GB."""
    path = mod / "long.vek"
    path.write_bytes(b"FKEV" + bytes(5) + (10).to_bytes(4, "little") + (0xFFFFFFF0).to_bytes(4, "little") + b"pal/")
    with open(path, "r+b") as f:
        f.truncate((4 << 30) + 4096)
    result, seconds, peak = measured(kind, path, mod)
    assert expected in result, result
    assert seconds < REFUSAL_SECONDS and peak < REFUSAL_PEAK_KB << 10, (seconds, peak)


def test_the_reference_limit_is_the_one_setting_of_the_readers(mod, monkeypatch):
    """Exactly at the limit a reference is read (and looked for); one byte
    more, and every reader refuses it, naming what was announced."""
    reference = b"pal/own.pal\0"
    path = animation(mod, b"pal/own.pal")
    monkeypatch.setattr(limits, "MAX_REFERENCE_BYTES", len(reference))
    assert load_arrays(path, root=mod)[0].shape == (1, 2, 4)
    monkeypatch.setattr(limits, "MAX_REFERENCE_BYTES", len(reference) - 1)
    words = f"a palette reference of {len(reference)} bytes announced, longer than any file name: over the limit of"
    with pytest.raises(VekLoadError, match=words):
        load_arrays(path, root=mod)
    report = check_file(path, confinement=confinement(path, root=mod))
    assert [(p.code, words in p.message) for p in report.problems] == [("reference-too-long", True)]


def test_a_refused_bomb_costs_under_a_second_and_100_mb(mod):
    """A frame of 65535 x 32767 announced in a few bytes: refused from the
    scan, before any pixel is decoded."""
    path = mod / "bomb.vek"
    path.write_bytes(vek_bytes([dict(width=65535, height_word=32767, rows=[[(0, [1])]] * 32767)],
                               reference=b"pal/own.pal\0"))
    result, seconds, peak = measured("convert", path, mod)
    assert "could be a decompression bomb" in result
    assert seconds < REFUSAL_SECONDS and peak < REFUSAL_PEAK_KB << 10, (seconds, peak)


def _outside_link(root):
    (root.parent / "elsewhere").mkdir()
    animation(root.parent / "elsewhere", b"pal/own.pal", "away.vek")
    (root / "away.vek").symlink_to(root.parent / "elsewhere" / "away.vek")


# name of the animation under the root, its reference (None: how it is made),
# whether it makes a user of root/pal/own.pal
USERS = {
    "own": (b"pal/own.pal", True),
    "fifo": (lambda root: os.mkfifo(root / "x.vek"), False),
    "absolute": (lambda root: animation(root, os.fsencode(root / "pal" / "own.pal"), "x.vek"), False),
    "climbs": (lambda root: animation(root / "pal", b"../pal/own.pal", "x.vek"), False),
    "link out of the root": (_outside_link, False),
    "reference too long": (lambda root: (root / "x.vek").write_bytes(b"FKEV" + bytes(5) + bytes(4)
                                                                       + (5000).to_bytes(4, "little") + bytes(6000)), False),
}


@pytest.mark.parametrize("case", USERS)
def test_palette_users_are_found_by_the_confined_search(mod, case):
    setup, user = USERS[case]
    if callable(setup):
        setup(mod)
    else:
        animation(mod, setup, "x.vek")
    from vekanim_tools.build.shared import palette_users

    expected = [str(mod / "x.vek")] if user else []
    assert palette_users(mod / "pal" / "own.pal", mod) == expected


def test_the_safe_pillow_opener_refuses_a_fifo_at_once(mod):
    """Pillow's own Image.open opens a name before any plug-in sees it (a
    FIFO blocks it there); vekanim_tools.pillow.open does not."""
    fifo = mod / "piped.vek"
    os.mkfifo(fifo)
    start = time.monotonic()
    with pytest.raises(OSError, match="a FIFO \\(named pipe\\), not a regular file"):
        vekpil.open(fifo)
    assert time.monotonic() - start < REFUSAL_SECONDS


def _indexed(folder, frame_file="f.png", description=True):
    """An indexed folder of one 1 x 1 frame whose picture is `frame_file`."""
    from vekanim_tools.build.indexed import DESCRIPTION, FORMAT_NAME, PALETTE_COPY

    folder.mkdir()
    (folder / PALETTE_COPY).write_bytes(PALETTE)
    entry = dict(file=frame_file, mask="m.png", width=1, height=1, offset_x=0, offset_y=0, shadow=False)
    if description:
        (folder / DESCRIPTION).write_text(json.dumps(dict(format=FORMAT_NAME, frames=[entry])))
    else:
        os.mkfifo(folder / DESCRIPTION)
    return folder


def _read_indexed(folder):
    from vekanim_tools.build import BuildError
    from vekanim_tools.build.indexed import read_indexed

    with pytest.raises(BuildError) as e:
        read_indexed(folder)
    return str(e.value)


def _settle(folder):
    from vekanim_tools._core.atomic import STAGED_PREFIX
    from vekanim_tools.build.commit import PENDING_SUFFIX, settle

    os.mkfifo(folder / f"{STAGED_PREFIX}x{PENDING_SUFFIX}")
    return " ".join(settle([str(folder)]))


def _planted_record(folder):
    """A record from others that names a file outside as staged: settling
    it would remove that file."""
    from vekanim_tools._core.atomic import STAGED_PREFIX
    from vekanim_tools.build.commit import PENDING_SUFFIX, settle

    (folder / "game").mkdir()
    (folder / "precious").write_text("mine")
    record = [{"staged": str(folder / "precious"), "target": str(folder / "game" / "x.pal")}]
    (folder / "game" / f"{STAGED_PREFIX}x.pal{PENDING_SUFFIX}").write_text(json.dumps(record))
    notes = " ".join(settle([str(folder / "game")]))
    return notes if (folder / "precious").read_text() == "mine" else "removed"


def _existing_palette(folder):
    from vekanim_tools.build import BuildError
    from vekanim_tools.build.saving import _existing_palette

    os.mkfifo(folder / "shared.pal")
    with pytest.raises(BuildError) as e:
        _existing_palette(str(folder / "shared.pal"))
    return str(e.value)


def _up_to_date(folder):
    from vekanim_tools.convert.freshness import up_to_date

    os.mkfifo(folder / "animation.json")
    return str(up_to_date(folder, "digest"))


def _palette_copy(folder):
    """The indexed form copies the palette it was read with: a FIFO put in
    its place is not copied from."""
    from vekanim_tools.build.animation import BuiltAnimation
    from vekanim_tools.build.indexed import write_indexed

    os.mkfifo(folder / "swapped.pal")
    with pytest.raises(OSError) as e:
        write_indexed(BuiltAnimation(frames=(), palette=((0, 0, 0, 255),)), folder / "idx", folder / "swapped.pal")
    assert not (folder / "idx" / "palette.pal").exists()
    return str(e.value)


# where a stranger's folder puts a FIFO or names a file outside, what reads
# it, and what it says
OTHER_READERS = {
    "indexed description": (lambda tmp: _read_indexed(_indexed(tmp / "idx", description=False)),
                            "a FIFO (named pipe), not a regular file"),
    "indexed picture climbs": (lambda tmp: _read_indexed(_indexed(tmp / "idx", "../secret.png")),
                               "file: '../secret.png' climbs with '..': refused"),
    "indexed picture a FIFO": (lambda tmp: (os.mkfifo(tmp / "idx" / "f.png") if _indexed(tmp / "idx") else None,
                                            _read_indexed(tmp / "idx"))[1],
                               "a FIFO (named pipe), not a regular file"),
    "pending record": (_settle, "an unreadable pending record is left alone (a FIFO (named pipe), not a regular file)"),
    "pending record naming a file outside": (_planted_record, "a pending record that names files other than staged"),
    "palette target": (_existing_palette, "shared.pal: a FIFO (named pipe), not a regular file; it is left as it is"),
    "converter's record": (_up_to_date, "None"),
    "indexed palette copy": (_palette_copy, "a FIFO (named pipe), not a regular file"),
}


@pytest.mark.parametrize("case", OTHER_READERS)
def test_other_readers_open_only_regular_files_inside_their_folder(tmp, case):
    read, expected = OTHER_READERS[case]
    start = time.monotonic()
    said = read(tmp)
    assert expected in said and "\n" not in said
    assert time.monotonic() - start < REFUSAL_SECONDS


# ------------------------------------------------ outputs


def test_nesting_output_folders_are_refused_naming_both(tmp, capsys):
    src = tmp / "in"
    (src / "x").mkdir(parents=True)
    (src / "pal").mkdir()
    (src / "pal" / "own.pal").write_bytes(PALETTE)
    animation(src, b"pal/own.pal", "x.vek")
    animation(src / "x", b"pal/own.pal", "indexed.vek")
    out = tmp / "out"
    assert convert.main([str(src), "-o", str(out), "-f", "json", "--no-progress"]) == 1
    err = [line for line in capsys.readouterr().err.splitlines() if "skipped" in line]
    assert len(err) == 1 and "overlaps" in err[0]
    for name in (src / "x.vek", src / "x" / "indexed.vek", out / "x", out / "x" / "indexed"):
        assert str(name) in err[0]
    # The one converted is whole; nothing of the other was written.
    written = [p.relative_to(out).as_posix() for p in out.rglob("animation.json")]
    assert written in (["x/animation.json"], ["x/indexed/animation.json"])


@pytest.fixture
def picture(tmp):
    path = tmp / "f0.png"
    Image.new("RGBA", (2, 1), (255, 0, 0, 255)).save(path)
    return path


@pytest.mark.parametrize(
    "outputs, words",
    [
        (lambda tmp, pic: ["-o", tmp / "a.vek", "--palette-out", tmp / "a.vek"], "is both the animation and the palette"),
        (lambda tmp, pic: ["-o", pic], "is the input"),
        (lambda tmp, pic: ["-o", tmp / "a.vek", "--palette-out", pic], "is the input"),
        (lambda tmp, pic: ["-o", tmp / "link.png"], "is the input"),
    ],
    ids=["animation is palette", "animation is a picture", "palette is a picture", "through a link"],
)
def test_outputs_that_are_inputs_are_refused_before_writing(tmp, picture, outputs, words, capsys):
    (tmp / "link.png").symlink_to(picture)
    before = picture.read_bytes()
    assert build.main([str(a) for a in [picture, *outputs(tmp, picture)]]) == 1
    err = capsys.readouterr().err
    assert words in err and err.count("\n") == 1
    assert picture.read_bytes() == before
    assert not (tmp / "a.vek").exists()


def test_descriptions_name_pictures_only_inside_their_folder(tmp, picture, capsys):
    folder = tmp / "pics" / "walk"
    folder.mkdir(parents=True)
    (folder / "animation.json").write_text(
        '{"speed": 0, "frames": [{"file": "../../f0.png", "offset_x": 0, "offset_y": 0}]}'
    )
    assert build.main([str(folder), "-o", str(tmp / "a.vek")]) == 1
    err = capsys.readouterr().err
    assert "'../../f0.png' climbs with '..': refused" in err and err.count("\n") == 1


def many_frames_gif():
    """2000 frames on a 4000 x 4000 canvas in 34 KB: each frame decodes to
    the whole canvas."""
    screen = b"GIF89a" + (4000).to_bytes(2, "little") * 2 + b"\x80\x00\x00" + b"\x00\x00\x00\xff\xff\xff"
    one_pixel = b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00"
    return screen + one_pixel * 2000 + b";"


def huge_png():
    """A PNG header announcing 20000 x 20000 pixels (no pixel data)."""
    def chunk(kind, data):
        return len(data).to_bytes(4, "big") + kind + data + zlib.crc32(kind + data).to_bytes(4, "big")

    header = (20000).to_bytes(4, "big") * 2 + bytes([8, 6, 0, 0, 0])
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IEND", b"")


@pytest.mark.parametrize("name, content", [("many.gif", many_frames_gif), ("huge.png", huge_png)])
def test_picture_bombs_are_refused_before_decoding_in_one_line(tmp, name, content):
    path = tmp / name
    path.write_bytes(content())
    status, seconds, peak, err = built_in_child(path, "-o", tmp / "a.vek")
    assert status == 1
    # Pillow's own words for the PNG, those of vekanim_tools.limits for the GIF.
    said = err.split("VmHWM")[0]
    assert f"{path}: " in said and "decompression bomb" in said and said.count("\n") == 1
    assert seconds < REFUSAL_SECONDS and peak < REFUSAL_PEAK_KB, (seconds, peak)


def clear_picture(side):
    return Image.new("RGBA", (side, side))


def opaque_picture(side):
    """Two colours in a grid: a run and a colour index for nearly every
    pixel, about the largest frame record a picture of that size gives."""
    rgba = np.full((side, side, 4), (10, 20, 30, 255), np.uint8)
    rgba[::7, ::5] = (200, 10, 10, 255)
    return Image.fromarray(rgba, "RGBA")


@pytest.mark.parametrize("picture", [clear_picture, opaque_picture])
@pytest.mark.parametrize("canvas", [[], ["--canvas"]])
def test_building_a_large_picture_costs_about_three_times_its_pixels(tmp, picture, canvas):
    """A large picture (one of 9400 x 9400 took 6.8 GB) is built in about
    three times its RGBA size, the interpreter aside."""
    side = 3000
    path = tmp / "big.png"
    picture(side).save(path)
    status, seconds, peak, err = built_in_child(path, "-o", tmp / "big.vek", *canvas)
    assert status == 0, err
    assert (tmp / "big.vek").stat().st_size > 0
    assert peak <= building_peak_kb(side * side * 4), peak


def test_the_frames_of_a_gif_are_trimmed_as_they_are_decoded(tmp):
    """Every frame of a GIF decodes to the whole canvas: twenty of them are
    built in what one canvas costs."""
    side, count = 2000, 20
    frames = []
    for i in range(count):
        im = Image.new("P", (side, side), 0)
        im.putpalette([0, 0, 0, 255, 0, 0, 0, 255, 0])
        im.paste(1 + i % 2, (10 + 50 * i, 10, 60 + 50 * i, 60))
        frames.append(im)
    path = tmp / "run.gif"
    frames[0].save(path, save_all=True, append_images=frames[1:], transparency=0, disposal=2)
    status, _, peak, err = built_in_child(path, "-o", tmp / "run.vek")
    assert status == 0, err
    assert len(load_arrays(tmp / "run.vek", root=tmp)) == count
    assert peak <= building_peak_kb(side * side * 4), peak


def test_many_pictures_are_not_all_held_decoded(tmp):
    """Frames given as PNG files, once the pictures kept decoded have taken
    their share (none here), are decoded when needed and let go: each
    picture more costs less than its pixels (what stays is its palette
    indices and its coded record)."""
    side, few, many = 600, 2, 10
    rgba = np.zeros((side, side, 4), np.uint8)
    rgba[:, : side // 2] = (10, 20, 30, 255)
    rgba[side // 3 :, side // 2 :] = (200, 10, 10, 255)
    for i in range(many):
        Image.fromarray(np.roll(rgba, i, axis=0), "RGBA").save(tmp / f"f{i}.png")
    peaks = []
    for count in (few, many):
        status, _, peak, err = built_in_child(
            *(tmp / f"f{i}.png" for i in range(count)), "-o", tmp / f"{count}.vek", held=0
        )
        assert status == 0, err
        peaks.append(peak << 10)
    assert (peaks[1] - peaks[0]) / (many - few) < side * side * 4, peaks


# ------------------------------------------------ messages


def test_names_are_escaped_when_printed(tmp, capsys):
    name = os.path.join(os.fsencode(tmp), b"evil\x1b]0;owned\x07\xff.vek")
    with open(name, "wb") as f:
        f.write(vek_bytes([FRAME], reference=b"\x1b[2Jgone.pal\0"))
    assert check.main([os.fsdecode(name)]) == 1
    out = capsys.readouterr().out
    assert "\x1b" not in out and "\x07" not in out
    assert "evil\\x1b]0;owned\\x07\\xff.vek" in out and "'\\x1b[2Jgone.pal'" in out
    assert display("plain/path name.vek") == "plain/path name.vek"


@pytest.mark.parametrize("reader", READERS)
def test_a_long_reference_gives_a_short_line(mod, reader, capsys):
    """Longer than any file name (refused from the header, saying how long),
    or only long (not found, shown cut with its length)."""
    # The Pillow plug-in takes a plain header with a reference above 4096
    # bytes for another format's file.
    for length in (3000, 1400) if reader != "pillow" else (1400,):
        path = animation(mod, b"d/" * length + b"p.pal")
        said = READERS[reader](path, mod)
        message = capsys.readouterr().err if reader == "convert" else said
        line = next(line for line in message.splitlines() if "palette" in line)
        stored = 2 * length + 5
        words = f"reference of {stored + 1} bytes announced" if stored >= 4096 else f"({stored} bytes)"
        assert words in line and len(line) < 1000 and "Traceback" not in message


def test_check_into_head_ends_without_a_traceback(mod):
    for i in range(200):
        animation(mod, b"missing.pal", f"a{i:03d}.vek")
    r = subprocess.run(f"{sys.executable} -m vekanim_tools.check {mod} -j 1 | head -n 1", shell=True,
                       capture_output=True, text=True, timeout=60)
    assert r.stdout.count("\n") == 1
    assert "Traceback" not in r.stderr and "BrokenPipe" not in r.stderr


# ------------------------------------------------ workers


HANGING = textwrap.dedent(
    """
    import os, sys, time
    from vekanim_tools.batch import run_jobs

    def hang(item):
        with open(os.path.join(sys.argv[1], str(os.getpid())), "w") as f:
            f.write(str(os.getppid()))
        time.sleep(600)

    if __name__ == "__main__":
        for _ in run_jobs(hang, [1, 2, 3, 4], 2, lost=lambda item, reason: None):
            pass
    """
)


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/status") as f:
            return "State:\tZ" not in f.read()
    except FileNotFoundError:
        return False


def test_workers_end_with_their_parent(tmp):
    script = tmp / "hanging.py"
    script.write_text(HANGING)
    pids = tmp / "pids"
    pids.mkdir()
    parent = subprocess.Popen([sys.executable, str(script), str(pids)])
    try:
        deadline = time.monotonic() + 30
        while len(os.listdir(pids)) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        workers = [int(p) for p in os.listdir(pids)]
        assert len(workers) == 2
        servers = {int((pids / str(p)).read_text()) for p in workers}
    finally:
        parent.kill()
        parent.wait()
    deadline = time.monotonic() + 10
    while any(map(alive, workers + sorted(servers))) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(map(alive, workers)), "workers outlived their parent"
    assert not any(map(alive, servers)), "the fork server outlived the parent"
    for pid in workers:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
