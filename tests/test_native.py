"""The native path of vekanim_tools (load_arrays, load_frames, scan) against
the module: the same pixels as VekF.get_frame_buffer and a scan that agrees
with the records of VekF.load, on the sample set, random animations, every
truncation of small files and mutated files."""

from __future__ import annotations

import io
import os
import pathlib
import random
import re
import subprocess
import sys

from collections.abc import Iterator
from typing import Any

import numpy as np
import pytest

import vekanim
from vekanim_tools import native
from frames import module_frames
from vekwriter import palette_bytes, vek_bytes
from vekanim_tools._core import _native, limits
from vekanim_tools._core.fileformat import read_header
from vekanim_tools.native import ProblemKind, VekLoadError, load_arrays, load_frames, scan

# ------------------------------------------------------------------ helpers


def module_images(path: pathlib.Path, io_pal: str = "") -> list[tuple[int, int, bytes]] | None:
    """(width, height, pixels) of every image VekF.load renders, [] when the
    file has no frames, None when it renders none for want of a palette."""
    r = module_frames(path, io_pal, missing_ok=True)
    if r.data is None:
        return [] if not r.vek.data().frames else None
    return [(a.shape[1], a.shape[0], a.tobytes()) for a in r.arrays]


def assert_same_pixels(path: pathlib.Path, io_pal: str = "", palette: native.Palette = None) -> None:
    given = palette if palette is not None else (io_pal or None)
    with open(path, "rb") as f:
        misfit = read_header(f).misfit()
    if misfit is not None:
        # Counts that cannot fit in the file: refused where the module reads zeros.
        with pytest.raises(VekLoadError, match=f"not a VEK animation: {misfit}$"):
            load_arrays(path, palette=given, enforce_limits=False)
        return
    expected = module_images(path, io_pal)
    # The module knows no limits: the differential runs without them.
    if expected is None:
        with pytest.raises(VekLoadError):
            load_arrays(path, palette=given, enforce_limits=False, allow_outside=True)
        return
    # The module's own search: anywhere.
    arrays = load_arrays(path, palette=given, enforce_limits=False, allow_outside=True)
    assert [(a.shape, a.dtype) for a in arrays] == [((h, w, 4), np.uint8) for w, h, _ in expected]
    for i, (a, (_, _, pixels)) in enumerate(zip(arrays, expected)):
        assert a.tobytes() == pixels, f"frame {i}"
    # Painted on threads, each reading its own run of frames: the same.
    threaded = load_arrays(path, palette=given, enforce_limits=False, allow_outside=True, threads=3)
    assert [a.tobytes() for a in threaded] == [pixels for _, _, pixels in expected]
    # Each frame decoded alone (what the Pillow plug-in does) is the same.
    data = path.read_bytes()
    found = scan(memoryview(data), max_frames=None)
    table = native.palette_table(given if given is not None else native.find_palette(path, found.header.reference))
    for h in found.frames:
        assert native.decode_frame(data, h, table).tobytes() == expected[h.index][2], f"frame {h.index} alone"


def records(path: pathlib.Path, io_pal: str) -> vekanim.VekF:
    """The VekF after a load (its data's frames live as long as it does)."""
    vek = vekanim.VekF()
    vek.load(str(path), 0, io_pal)
    return vek


def expected_problems(data: vekanim.VekData, colors: int) -> set[tuple[ProblemKind, int, int, int, int]]:
    """Runs past the width and indices outside the palette, from the records."""
    found = set()
    for i, f in enumerate(data.frames):
        for r, row in enumerate(f.pixel_sets):
            x = 0
            for k, run in enumerate(row.blocks):
                x += run.offset
                if run.color_count and x + run.color_count > f.width:
                    found.add((ProblemKind.RUN_PAST_WIDTH, i, r, k, x + run.color_count))
                x += run.color_count
                bad = [c for c in run.colors if c >= colors]
                if bad and colors < 256:
                    found.add((ProblemKind.INDEX_OUT_OF_PALETTE, i, r, k, bad[0]))
    return found


def assert_scan_agrees(path: pathlib.Path, io_pal: str, colors: int = 256) -> native.Scan:
    s = scan(path, palette_colors=colors, max_problems=100_000)
    vek = records(path, io_pal)
    data = vek.data()
    assert s.header.speed == data.info.speed
    assert s.header.frames_announced == data.info.frame_count == len(data.frames)
    assert s.header.has_background == data.has_background
    assert s.header.reference_length == data.palette.location_size()
    assert len(s.frames) <= len(data.frames)
    for h, f in zip(s.frames, data.frames):
        assert (h.frame_size, h.height, h.shadow, h.width, h.y_offset, h.x_offset, h.unk1, h.unk2) == (
            f.frame_size,
            f.height,
            bool(f.is_shadow),
            f.width,
            f.y_offset,
            f.x_offset,
            f.unk1,
            f.unk2,
        )
    for f in data.frames[len(s.frames) :]:  # past the end: empty records
        assert (f.width, f.height, f.frame_size, len(f.pixel_sets)) == (0, 0, 0, 0)
    assert s.image_bytes == sum(4 * f.width * f.height for f in data.frames)
    runs = {(p.kind, p.frame, p.row, p.run, p.value) for p in s.problems if p.row is not None}
    assert runs == expected_problems(data, colors)
    assert s.problem_count == len(s.problems)
    if s.complete:
        assert s.data_end + s.trailing == s.file_size
    else:
        assert s.data_end == s.file_size and s.trailing == 0
    return s


def random_palette(rng: random.Random, n: int) -> list[tuple[int, int, int, int]]:
    return [(rng.randrange(256), rng.randrange(256), rng.randrange(256), rng.choice([255, 255, 0, 128, rng.randrange(256)])) for _ in range(n)]


def random_frame(rng: random.Random, shadow: bool, after_shadow: bool) -> dict:
    width = rng.choice([0, 1, 3, 5, 7, 13, 255, 300])
    height = rng.choice([0, 1, 2, 5, 9])
    rows = []
    for _ in range(height):
        runs = []
        for _ in range(rng.choice([0, 1, 2, 3])):
            offset = rng.choice([0, 0, 1, 4, 200, 255])
            if shadow:
                runs.append((offset, rng.choice([0, 1, 3, 255])))
            else:
                runs.append((offset, [rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 6]))]))
        rows.append(runs)
    frame = dict(width=width, rows=rows, shadow=shadow, x_offset=rng.randint(-300, 300), y_offset=rng.randint(-300, 300),
                 frame_size=rng.randrange(1 << 32), unk1=rng.randrange(256), unk2=rng.randrange(256))
    if after_shadow and not shadow and rng.random() < 0.5:
        frame["height_word"] = 256 * rng.randint(1, 127) + height  # cut back to `height`
    return frame


def random_animation(rng: random.Random) -> bytes:
    frames, seen_shadow = [], False
    for _ in range(rng.randint(1, 6)):
        shadow = rng.random() < 0.3
        frames.append(random_frame(rng, shadow, seen_shadow))
        seen_shadow |= shadow
    background = rng.choice([None, False, True])
    return vek_bytes(frames, speed=rng.randrange(1 << 32), background=background, reference=b"p.pal\0")


@pytest.fixture(scope="module")
def samples(sample_set: pathlib.Path) -> pathlib.Path:
    return sample_set


@pytest.fixture
def small(tmp: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """A small animation with every kind of frame, and its palette."""
    rng = random.Random(7)
    pal = tmp / "p.pal"
    pal.write_bytes(palette_bytes(random_palette(rng, 200)))
    plain = dict(width=5, x_offset=-2, rows=[[(1, [1, 2, 250])], [(0, [0]), (2, [1, 2, 2, 9])]])
    shade = dict(shadow=True, width=3, rows=[[(1, 5)], [], [(0, 2), (1, 1)]])
    cut = dict(height_word=0x0102, width=2, rows=[[(0, [9, 8, 7])], [(1, [3])]])
    vek = tmp / "a.vek"
    vek.write_bytes(vek_bytes([plain, shade, cut, plain], speed=3, background=True))
    return vek, pal


# ------------------------------------------------------------------ pixels


@pytest.mark.parametrize("name", ["ball.vek", "effects/spinner.vek", "scene.vek"])
def test_samples_equal_the_module(samples: pathlib.Path, name: str) -> None:
    assert_same_pixels(samples / name)  # palette found by the upward search
    assert_same_pixels(samples / name, io_pal=str(samples / "pal" / "main.pal"))


def test_random_animations_equal_the_module(tmp: pathlib.Path) -> None:
    rng = random.Random(1234)
    for case in range(150):
        colors = random_palette(rng, rng.choice([1, 2, 100, 256]))
        pal = tmp / "p.pal"
        pal.write_bytes(palette_bytes(colors))
        vek = tmp / f"r{case}.vek"
        vek.write_bytes(random_animation(rng))
        assert_same_pixels(vek, io_pal=str(pal))
        # The colours themselves, as a list and as an array, fill up like the file.
        assert_same_pixels(vek, io_pal=str(pal), palette=colors)
        assert_same_pixels(vek, io_pal=str(pal), palette=np.array(colors, np.uint8))
        assert_scan_agrees(vek, str(pal), colors=len(colors))


def test_every_truncation_equals_the_module(tmp: pathlib.Path, small: tuple[pathlib.Path, pathlib.Path]) -> None:
    vek, pal = small
    whole = vek.read_bytes()
    cut = tmp / "cut.vek"
    for n in range(len(whole) + 1):
        cut.write_bytes(whole[:n])
        assert_same_pixels(cut, io_pal=str(pal))
        s = assert_scan_agrees(cut, str(pal), colors=200)
        assert s.complete == (n == len(whole))


def test_mutated_files_equal_the_module(tmp: pathlib.Path, small: tuple[pathlib.Path, pathlib.Path]) -> None:
    vek, pal = small
    whole = vek.read_bytes()
    body = whole.index(b"p.pal\0") + 10  # the frame count stays: no file announces millions of frames
    rng = random.Random(99)
    mutated = tmp / "m.vek"
    for _ in range(300):
        data = bytearray(whole)
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(body, len(data))] = rng.randrange(256)
        if rng.random() < 0.3:
            data += bytes(rng.randrange(256) for _ in range(rng.randint(1, 40)))
        mutated.write_bytes(data)
        if scan(mutated).image_bytes > 64 << 20:
            continue
        assert_same_pixels(mutated, io_pal=str(pal))
        assert_scan_agrees(mutated, str(pal), colors=200)


def test_frames_carry_their_records(small: tuple[pathlib.Path, pathlib.Path]) -> None:
    vek, pal = small
    anim = load_frames(vek, palette=pal)
    loaded = records(vek, str(pal))
    data = loaded.data()
    assert (anim.speed, anim.has_background, anim.palette_reference, anim.palette_file) == (3, True, b"p.pal", str(pal))
    assert [(f.index, f.width, f.height, f.offset_x, f.offset_y, f.shadow, f.background) for f in anim.frames] == [
        (i, r.width, r.height, r.x_offset, r.y_offset, bool(r.is_shadow), i == 3) for i, r in enumerate(data.frames)
    ]
    assert anim.frames[1].shadow and anim.frames[2].height == 2  # height word 0x0102 cut after the shadow frame


def test_arrays_own_their_memory(small: tuple[pathlib.Path, pathlib.Path]) -> None:
    vek, pal = small
    for a in load_arrays(vek, palette=pal):
        assert a.flags.owndata and a.flags.writeable and a.flags.c_contiguous and a.base is None


def test_arrays_of_many_frames_live_apart(tmp: pathlib.Path) -> None:
    """Frames of every size class: many small ones (their storage shared in
    blocks), an empty one, one that spans huge pages alone. Each array is
    the module's frame, owns its memory, outlives the others, and resizes."""
    rng = random.Random(11)
    pal = tmp / "p.pal"
    pal.write_bytes(palette_bytes(random_palette(rng, 256)))
    sizes = [(300, 200)] * 40 + [(0, 5), (1100, 1000), (64, 64)] + [(500, 300)] * 30

    def frame(i: int, width: int, height: int) -> dict[str, Any]:
        row = [(i % 7, [(i + k) % 256 for k in range(min(200, width))]), (3, [i % 256] * 40)]
        return dict(width=width, rows=[row] * height)

    vek = tmp / "many.vek"
    vek.write_bytes(vek_bytes([frame(i, w, h) for i, (w, h) in enumerate(sizes)]))
    assert_same_pixels(vek, io_pal=str(pal))
    arrays = load_arrays(vek, palette=pal)
    assert [a.shape for a in arrays] == [(h, w, 4) for w, h in sizes]
    assert arrays[41].ctypes.data % (2 << 20) == 0  # spans huge pages: starts on one
    for i, a in enumerate(arrays):
        assert a.flags.owndata and a.base is None
        a[...] = i
    assert all((a == i).all() for i, a in enumerate(arrays))
    kept = arrays[5]
    del arrays, a
    kept.resize((10, 10, 4), refcheck=False)
    assert kept.flags.owndata and (kept == 5).all()


@pytest.mark.parametrize("kind", ["str", "bytes", "pathlike", "bytearray", "memoryview", "file"])
def test_sources(small: tuple[pathlib.Path, pathlib.Path], kind: str) -> None:
    vek, pal = small
    data = vek.read_bytes()
    source = {
        "str": str(vek),
        "bytes": os.fsencode(vek),
        "pathlike": vek,
        "bytearray": bytearray(data),
        "memoryview": memoryview(data),
        "file": io.BytesIO(data),
    }[kind]
    arrays = load_arrays(source, palette=str(pal))
    assert [a.tobytes() for a in arrays] == [p for _, _, p in module_images(vek, str(pal))]


def test_package_top_offers_load_arrays(small: tuple[pathlib.Path, pathlib.Path]) -> None:
    import vekanim_tools

    assert vekanim_tools.load_arrays is load_arrays
    with pytest.raises(AttributeError):
        vekanim_tools.no_such_name  # noqa: B018


def test_import_stays_light(child_env: dict[str, str]) -> None:
    code = "import sys, vekanim_tools; assert 'numpy' not in sys.modules and 'vekanim_tools._core._native' not in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True, env=child_env)


def test_threads_give_the_arrays_of_one(tmp: pathlib.Path) -> None:
    """Frames split between threads: every source gives the arrays of a
    serial decode, for any number of threads, more than there are frames
    too; a shadow frame early on cuts the heights of the frames that other
    threads paint. (The order of messages is checked natively: a loaded
    palette covers every index, so these give none.)"""
    rng = random.Random(5)
    frames = []
    for i in range(12):
        rows = [[(1, [rng.randrange(256) for _ in range(rng.randint(1, 40))]), (0, [i, 3])] for _ in range(9)]
        frame = dict(width=rng.choice([30, 60, 90]), rows=rows)
        if i > 2:
            frame["height_word"] = 0x0300 + 9  # cut back to 9 rows after the shadow frame
        frames.append(frame)
    frames[2] = dict(shadow=True, width=20, rows=[[(1, 5)], [], [(0, 30)]])
    vek = tmp / "m.vek"
    vek.write_bytes(vek_bytes(frames, background=True))
    pal = tmp / "p.pal"
    pal.write_bytes(palette_bytes(random_palette(rng, 256)))
    serial = [a.tobytes() for a in load_arrays(vek, palette=pal)]
    assert [a.shape[0] for a in load_arrays(vek, palette=pal)] == [9, 9, 3] + [9] * 9
    for threads in (2, 3, 5, 64):
        assert [a.tobytes() for a in load_arrays(vek, palette=pal, threads=threads)] == serial, threads
        contents = bytearray(vek.read_bytes())
        assert [a.tobytes() for a in load_arrays(contents, palette=pal, threads=threads)] == serial, threads
    anim = load_frames(vek, palette=pal, threads=4)
    assert [f.pixels.tobytes() for f in anim.frames] == serial


@pytest.mark.parametrize(("threads", "error"), [(0, ValueError), (-2, ValueError), (1.5, TypeError), (True, TypeError)])
def test_threads_must_be_a_positive_int(small: tuple[pathlib.Path, pathlib.Path], threads: Any, error: type) -> None:
    vek, pal = small
    with pytest.raises(error, match="^threads: "):
        load_arrays(vek, palette=pal, threads=threads)


# ------------------------------------------------------------------ errors


def test_no_palette_found_is_an_error_naming_the_file(tmp: pathlib.Path) -> None:
    vek = tmp / "lonely.vek"
    vek.write_bytes(vek_bytes([dict(width=1, rows=[[(0, [1])]])], reference=b"nowhere.pal\0"))
    assert module_images(vek) is None
    up_to = re.escape(f"up to {tmp}")
    with pytest.raises(VekLoadError, match=rf"lonely\.vek: no palette: 'nowhere\.pal' not found from the animation's folder {up_to}"):
        load_arrays(vek)


def test_bad_palette_file_is_an_error(tmp: pathlib.Path, small: tuple[pathlib.Path, pathlib.Path]) -> None:
    vek, _ = small
    bad = tmp / "bad.pal"
    bad.write_bytes(palette_bytes([], count=0))
    with pytest.raises(VekLoadError, match=r"a\.vek: palette file .*bad\.pal could not be loaded"):
        load_arrays(vek, palette=bad)


@pytest.mark.parametrize(
    "palette, message",
    [
        ([], "1 to 256 colours"),
        ([(1, 2, 3)], "1 to 256 colours"),
        ([(0, 0, 0, 0)] * 257, "1 to 256 colours"),
        ([(0, 0, 0, 256)], "from 0 to 255"),
    ],
)
def test_bad_colours_are_refused(small: tuple[pathlib.Path, pathlib.Path], palette: list, message: str) -> None:
    vek, _ = small
    with pytest.raises(ValueError, match=message):
        load_arrays(vek, palette=palette)


def test_errors_of_the_source(tmp: pathlib.Path, small: tuple[pathlib.Path, pathlib.Path]) -> None:
    vek, pal = small
    with pytest.raises(FileNotFoundError):
        load_arrays(tmp / "missing.vek", palette=pal)
    with pytest.raises(ValueError, match="a palette is needed"):
        load_arrays(bytearray(vek.read_bytes()))


def test_no_frames_gives_an_empty_list(tmp: pathlib.Path, small: tuple[pathlib.Path, pathlib.Path]) -> None:
    _, pal = small
    empty = tmp / "empty.vek"
    empty.write_bytes(vek_bytes([]))
    assert module_images(empty, str(pal)) == []
    assert load_arrays(empty, palette=pal) == []


# What is not an animation: its header cannot fit in the file.
NOT_ANIMATIONS = {
    "a PNG picture": b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00",
    "a text file": b"speed = 3\npalette = main.pal\n",
    "an empty file": b"",
    "a file cut inside its header": vek_bytes([dict(width=1, rows=[[(0, [1])]])])[:9],
    "a file cut inside its frame count": vek_bytes([dict(width=1, rows=[[(0, [1])]])])[:16],
}


@pytest.mark.parametrize("loader", [load_arrays, load_frames])
@pytest.mark.parametrize("name", NOT_ANIMATIONS)
def test_what_is_not_an_animation_is_refused(tmp: pathlib.Path, small: tuple[pathlib.Path, pathlib.Path], name: str, loader) -> None:
    _, pal = small
    path = tmp / "x.vek"
    path.write_bytes(NOT_ANIMATIONS[name])
    for enforce_limits in (True, False):
        with pytest.raises(VekLoadError, match=r"x\.vek: not a VEK animation: \S"):
            loader(path, palette=pal, enforce_limits=enforce_limits)


def test_a_complete_header_without_frames_is_no_error(tmp: pathlib.Path, small: tuple[pathlib.Path, pathlib.Path]) -> None:
    _, pal = small
    path = tmp / "none.vek"
    path.write_bytes(vek_bytes([]))
    assert load_frames(path, palette=pal).frames == []


PALETTE_FILES = {"gpl": "p.gpl", "jasc": "p.jasc", "act": "p.act", "png": "p.png", "vek": "p.pal"}


@pytest.mark.parametrize("fmt", PALETTE_FILES)
def test_a_palette_in_every_format_gives_its_colours(tmp: pathlib.Path, fmt: str) -> None:
    pytest.importorskip("PIL")
    from vekanim_tools.palettes import Palette, write_palette

    # Opaque colours: the formats without alpha keep all of them.
    colors = [(i * 13 % 256, i * 29 % 256, i * 71 % 256, 255) for i in range(16)]
    pal = tmp / PALETTE_FILES[fmt]
    write_palette(Palette(tuple(colors)), pal, format=fmt)
    vek = tmp / "a.vek"
    vek.write_bytes(vek_bytes([dict(width=16, rows=[[(0, list(range(16)))], [(0, [15, 3])]])], reference=b"none.pal\0"))
    want = load_arrays(vek, palette=colors)
    got = load_frames(vek, palette=pal)
    assert [f.pixels.tobytes() for f in got.frames] == [a.tobytes() for a in want]
    assert want[0][0, :, :].tolist() == [list(c) for c in colors]


def test_a_damaged_palette_of_another_format_names_both_files(tmp: pathlib.Path, small: tuple[pathlib.Path, pathlib.Path]) -> None:
    vek, _ = small
    bad = tmp / "bad.gpl"
    bad.write_text("GIMP Palette\n1 2\n")
    with pytest.raises(VekLoadError, match=r"a\.vek: palette file .*bad\.gpl could not be loaded: line 2"):
        load_arrays(vek, palette=bad)


NOT_AN_ANIMATION = ("not a VEK animation: 2147483647 frames announced, more than the file can hold:"
                    " the 0 bytes after the header hold at most 0")


@pytest.mark.parametrize(
    "content, unlimited, limited",
    [
        # Counts that cannot fit in the file: no animation, with or without limits.
        (lambda: vek_bytes([], frame_count=0x7FFFFFFF), (VekLoadError, NOT_AN_ANIMATION), (VekLoadError, NOT_AN_ANIMATION)),
        # 4000 shadow frames of 255 empty rows, 65535 pixels wide: 268 GB of images in 1 MB.
        (lambda: vek_bytes([dict(shadow=True, width=65535, rows=[[]] * 255)] * 4000),
         (MemoryError, None), (limits.DecompressionBombError, "the frames hold")),
    ],
    ids=["frame-count", "frame-sizes"],
)
def test_memory_refused_like_the_module(tmp: pathlib.Path, small: tuple[pathlib.Path, pathlib.Path],
                                        content: Any, unlimited: tuple[type[Exception], str | None],
                                        limited: tuple[type[Exception], str]) -> None:
    """What the module refuses for memory, load_arrays refuses without its
    limits (as the module does, or as no animation when the counts cannot
    fit in the file), and by its limits before anything is allocated."""
    _, pal = small
    hostile = tmp / "hostile.vek"
    hostile.write_bytes(content())
    with pytest.raises(MemoryError):
        vekanim.VekF().load(str(hostile), 0, str(pal))
    with pytest.raises(unlimited[0], match=unlimited[1]):
        load_arrays(hostile, palette=pal, enforce_limits=False)
    with pytest.raises(limited[0], match=limited[1]):
        load_arrays(hostile, palette=pal)


def test_rows_beyond_the_file_are_refused_by_the_limits(tmp: pathlib.Path, small: tuple[pathlib.Path, pathlib.Path]) -> None:
    _, pal = small
    rows = tmp / "rows.vek"
    rows.write_bytes(vek_bytes([dict(width=1, height_word=30000, rows=[])] * 3))
    with pytest.raises(limits.LimitError, match="30000 rows announced, but the 42 bytes after the header"):
        load_arrays(rows, palette=pal)


@pytest.mark.parametrize(
    "change, refusal",
    [
        (dict(animation_pixels=10), "the frames hold 33 pixels, over the limit of 10 pixels"),
        (dict(frame_pixels=4), "frame 0 of 5x2 = 10 pixels exceeds the limit of 8"),
    ],
)
def test_limits_given_and_set(small: tuple[pathlib.Path, pathlib.Path], monkeypatch: pytest.MonkeyPatch, change: dict, refusal: str) -> None:
    import dataclasses

    vek, pal = small
    given = dataclasses.replace(limits.current(), **change)
    with pytest.raises(limits.DecompressionBombError, match=refusal):
        load_arrays(vek, palette=pal, limits=given)
    assert len(load_arrays(vek, palette=pal)) == 4  # the settings in force allow it
    # The documented settings are read when a reader starts.
    if "animation_pixels" in change:
        monkeypatch.setattr(limits, "MAX_ANIMATION_PIXELS", change["animation_pixels"])
        with pytest.raises(limits.DecompressionBombError, match=refusal):
            load_frames(vek, palette=pal)


# ------------------------------------------------------------------ scan


def test_scan_of_the_worked_example(tmp: pathlib.Path) -> None:
    from worked_example import EXAMPLE_VEK

    f = tmp / "x.vek"
    f.write_bytes(EXAMPLE_VEK + b"\1\2")
    s = scan(f)
    assert (s.file_size, s.complete, s.data_end, s.trailing, s.end_frame, s.end_row) == (40, True, 38, 2, None, None)
    h = s.header
    assert (h.extended, h.has_background, h.speed, h.reference_length, h.reference, h.frame_count) == (
        False, False, 100, 6, b"p.pal\0", 1)
    assert (h.frames_announced, h.frames_read, h.frames_offset) == (1, 1, 18)
    (fr,) = s.frames
    assert fr == native.FrameHeader(0, 18, 30, 2, 2, 3, -1, -2, 0, 1, False, False)
    assert s.frames[-1] == fr and s.frames[0:5] == [fr]
    assert (s.image_bytes, s.max_frame_pixels, s.problems) == (24, 6, ())


def test_native_scan_results_are_read_only_and_named(tmp: pathlib.Path) -> None:
    """The private module's results cross as classes with named, read-only
    fields, the same for bytes and for a file."""
    from worked_example import EXAMPLE_VEK

    f = tmp / "x.vek"
    f.write_bytes(EXAMPLE_VEK)
    found = _native.scan(None, os.fsencode(f))
    record = found.frames[0]
    assert (record.offset, record.frame_size, record.height_word, record.width) == (18, 30, 2, 3)
    assert (record.y_offset, record.x_offset, record.unk1, record.unk2, record.background) == (-1, -2, 0, 1, False)
    assert found.frames[-1].offset == 18 and len(found.frames) == 1
    for bad in (1, -2):
        with pytest.raises(IndexError):
            found.frames[bad]
    for obj, field in ((found, "file_size"), (found.header, "speed"), (record, "width")):
        with pytest.raises(AttributeError):
            setattr(obj, field, 0)
    assert found.frames == _native.scan(EXAMPLE_VEK, None).frames
    other = bytearray(EXAMPLE_VEK)
    other[18] ^= 1  # the frame record's size
    assert found.frames != _native.scan(bytes(other), None).frames
    assert found.frames != "frames"


@pytest.mark.parametrize(
    "cut, end_frame, end_row",
    [
        (5, None, None),  # in the reference length
        (18, 0, None),  # the frame header is missing
        (25, 0, None),  # in the frame header
        (32, 0, 0),  # the first row's count is missing
        (35, 0, 0),  # in the first row's run
        (37, 0, 1),  # the second row's count is missing
    ],
)
def test_scan_says_where_the_file_ran_out(tmp: pathlib.Path, cut: int, end_frame: int | None, end_row: int | None) -> None:
    from worked_example import EXAMPLE_VEK

    f = tmp / "x.vek"
    f.write_bytes(EXAMPLE_VEK[:cut])
    s = scan(f)
    assert (s.complete, s.end_frame, s.end_row, s.data_end, s.trailing) == (False, end_frame, end_row, cut, 0)


def test_scan_of_a_file_announcing_a_hundred_million_frames(tmp: pathlib.Path) -> None:
    f = tmp / "liar.vek"
    f.write_bytes(vek_bytes([dict(width=2, rows=[[(0, [1, 2])]])] * 300, frame_count=100_000_000))
    s = scan(f)
    assert s.file_size > 5000 and len(s.frames) == s.frames_held == 301  # the frames it holds, and the one it ends in
    assert s.rows == 300
    assert (s.header.frames_announced, s.complete, s.end_frame, s.end_row) == (100_000_000, False, 300, None)
    assert s.problems[0] == native.Problem(ProblemKind.FRAMES_EXCEED_FILE, None, None, None, 100_000_000)


@pytest.mark.parametrize(
    "frames, kwargs, expected",
    [
        ([dict(height_word=40, width=1, rows=[[]])], {}, (ProblemKind.ROWS_EXCEED_FILE, 0, None, None, 40)),
        (
            [dict(shadow=True, width=1, rows=[]), dict(height_word=0x0100, width=1, rows=[])],
            {},
            (ProblemKind.HEIGHT_CUT, 1, None, None, 0x100),
        ),
        ([dict(width=2, rows=[[(1, [1]), (0, [1, 1])]])], {}, (ProblemKind.RUN_PAST_WIDTH, 0, 0, 1, 4)),
        ([], dict(background=True, frame_count=0), (ProblemKind.BACKGROUND_WITHOUT_FRAMES, None, None, None, 0)),
    ],
)
def test_scan_problems(tmp: pathlib.Path, frames: list, kwargs: dict, expected: tuple) -> None:
    f = tmp / "p.vek"
    f.write_bytes(vek_bytes(frames, **kwargs))
    s = scan(f)
    assert native.Problem(*expected) in s.problems
    assert str(native.Problem(*expected))


def test_scan_keeps_the_first_problems_and_counts_all(tmp: pathlib.Path) -> None:
    f = tmp / "p.vek"
    f.write_bytes(vek_bytes([dict(width=1, rows=[[(0, [7, 7])]] * 50)]))
    s = scan(f, palette_colors=5, max_problems=10)
    assert s.problem_count == 100 and len(s.problems) == 10
    assert s.problems[1] == native.Problem(ProblemKind.INDEX_OUT_OF_PALETTE, 0, 0, 0, 7)


def test_scan_of_contents_equals_scan_of_the_file(small: tuple[pathlib.Path, pathlib.Path]) -> None:
    vek, _ = small
    data = vek.read_bytes()[:-3] + b"\0" * 9  # cut inside the last frame, then bytes that read as rows
    vek.write_bytes(data)
    assert scan(bytearray(data), palette_colors=3) == scan(io.BytesIO(data), palette_colors=3) == scan(vek, palette_colors=3)


def test_scan_keeps_the_first_frame_headers_and_counts_all(tmp: pathlib.Path) -> None:
    f = tmp / "many.vek"
    f.write_bytes(vek_bytes([dict(width=2, rows=[[(0, [1, 2])], []])] * 50))
    s = scan(f, max_frames=7)
    assert (len(s.frames), s.frames_held, s.rows, s.image_bytes, s.complete) == (7, 50, 100, 50 * 16, True)
    assert s.frames[6].offset == s.header.frames_offset + 6 * (14 + 6)



# The native scan's problem kind of a palette reference longer than the file.
REFERENCE_PAST_END = 6


@pytest.mark.parametrize("extended", [False, True])
def test_scan_of_a_reference_length_beyond_the_file_stays_small(
    tmp: pathlib.Path, child_env: dict[str, str], extended: bool
) -> None:
    """A length that claims 4 GiB in a file of some 30 bytes is a finding of
    the scan, answered without allocating it: with no more than 200 MB of
    address space beyond what the child holds after its imports (which a
    sanitizer's reservations make large), from the bytes and from the file,
    in well under a second."""
    f = tmp / "liar.vek"
    f.write_bytes(
        (b"FKEV" + bytes(5) if extended else b"")
        + (10).to_bytes(4, "little")
        + (0xFFFFFFF0).to_bytes(4, "little")
        + b"pal\0"
        + bytes(16)
    )
    code = f"""
import resource, sys, time
from vekanim_tools._core import _native
held = int(next(l.split()[1] for l in open("/proc/self/status") if l.startswith("VmSize:"))) << 10
resource.setrlimit(resource.RLIMIT_AS, (held + (200 << 20), held + (200 << 20)))
path = sys.argv[1]
start = time.monotonic()
for data, name in ((open(path, "rb").read(), None), (None, path.encode())):
    s = _native.scan(data, name)
    found = (s.header.ref_length, s.file_size, s.complete, s.end_frame, s.frames_held)
    assert found == (0xFFFFFFF0, {f.stat().st_size}, False, -1, 0), found
    problems = [(p.kind, p.frame, p.row, p.run, p.value) for p in s.problems]
    assert problems == [({REFERENCE_PAST_END}, 0, 0, 0, 0xFFFFFFF0)], problems
assert time.monotonic() - start < 1, time.monotonic() - start
"""
    subprocess.run([sys.executable, "-c", code, str(f)], check=True, env=child_env, timeout=60)


# ------------------------------------------------------------------ palette indices

# 256 opaque colours, no two alike: an RGBA image in them tells every
# pixel's index and whether it was painted.
DISTINCT = bytes(c for i in range(256) for c in (i, 255 - i, i ^ 0x55, 255))


def render_indices(indices: np.ndarray, covered: np.ndarray, shadow: bool, table: bytes) -> np.ndarray:
    """The RGBA image that a frame's indices and coverage give in `table`."""
    rgba = np.zeros((*indices.shape, 4), np.uint8)
    colors = np.frombuffer(table, np.uint8).reshape(-1, 4)
    rgba[covered] = (0, 0, 0, 255) if shadow else colors[indices[covered]]
    return rgba


def frame_indices(data: bytes, h: native.FrameHeader, palette_colors: int = 256) -> tuple[np.ndarray, np.ndarray]:
    found = _native.decode_frame_indices(data, h.offset, h.width, h.height, h.shadow, palette_colors)
    indices, covered = found.indices, found.covered
    assert (indices.shape, indices.dtype, covered.shape, covered.dtype) == (
        (h.height, h.width), np.uint8, (h.height, h.width), np.bool_
    )
    return indices, covered


def assert_indices_give_the_pixels(data: bytes, table: bytes = DISTINCT) -> None:
    """Every frame of `data`: its indices and coverage, drawn in `table`, are
    the pixels of the RGBA decoder; a shadow frame's indices are 0."""
    for h in scan(memoryview(data), max_frames=None).frames:
        indices, covered = frame_indices(data, h)
        expected = native.decode_frame(data, h, table)
        assert np.array_equal(render_indices(indices, covered, h.shadow, table), expected), f"frame {h.index}"
        assert not (h.shadow and indices.any())


@pytest.mark.parametrize("name", ["ball.vek", "effects/spinner.vek", "scene.vek"])
def test_indices_of_the_samples_give_their_pixels(samples: pathlib.Path, name: str) -> None:
    data = (samples / name).read_bytes()
    assert_indices_give_the_pixels(data)
    assert_indices_give_the_pixels(data, native.palette_table(samples / "pal" / "main.pal"))


def test_indices_of_hostile_files_give_their_pixels(small: tuple[pathlib.Path, pathlib.Path]) -> None:
    rng = random.Random(4321)
    for _ in range(60):
        assert_indices_give_the_pixels(random_animation(rng))
    whole = small[0].read_bytes()
    body = whole.index(b"p.pal\0") + 6  # cuts from the frame count on: rows past the end read as zeros
    for n in range(body, len(whole) + 1):
        assert_indices_give_the_pixels(whole[:n])
    for _ in range(200):
        data = bytearray(whole)
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(body + 4, len(data))] = rng.randrange(256)
        if scan(data).image_bytes <= 16 << 20:
            assert_indices_give_the_pixels(bytes(data))


def test_indices_in_a_short_palette_stop_runs_as_the_module_does(
    small: tuple[pathlib.Path, pathlib.Path], capfd: pytest.CaptureFixture[str]
) -> None:
    """Indices at or above the palette's colour count stop their run, with
    the module's message: the same pixels as VekFrameBuffer over a palette of
    200 colours (the small animation uses 250 and 9 in its runs)."""
    vek, pal = small
    loaded = records(vek, str(pal))
    data = loaded.data()
    colors = data.palette.colors()[:200]
    data.palette.colors(colors)
    capfd.readouterr()
    images = vekanim.VekFrameBuffer(data).get_buffer()
    module_messages = capfd.readouterr().err
    assert "Out-of-bounds color index! (250)" in module_messages
    table = bytes(c for p in colors for c in (p.r, p.g, p.b, p.a))
    whole = vek.read_bytes()
    found = scan(memoryview(whole)).frames
    assert len(found) == len(images)
    said = []
    for h, image in zip(found, images):
        indices, covered = frame_indices(whole, h, palette_colors=200)
        rgba = render_indices(indices, covered, h.shadow, table)
        assert rgba.tobytes() == image.pixels, f"frame {h.index}"
        assert not (indices[covered] >= 200).any()
        said += _native.decode_frame_indices(whole, h.offset, h.width, h.height, h.shadow, 200).messages
    # The same messages, handed back instead of printed.
    assert said == module_messages.splitlines()
    assert capfd.readouterr().err == ""


@pytest.fixture(params=["fastest", "plain"])
def paint_loop(request: pytest.FixtureRequest) -> Iterator[str]:
    """The pixel loop of load_arrays and decode_frame for one test: the
    fastest one this processor runs (the module keeps using it, so that
    each check below compares the two) or the plain one."""
    plain = request.param == "plain"
    if not plain and not _native._faster_paint_loop():
        pytest.skip("this processor runs only the plain pixel loop")
    _native._plain_paint_loop(plain)
    yield request.param
    _native._plain_paint_loop(False)


def test_pixel_loops_paint_runs_of_every_length(tmp: pathlib.Path, paint_loop: str) -> None:
    """Runs of every length from 1 to 255 at every alignment, clipped at the
    row's end, in a full palette and one filled up with black: the pixels
    that the frame's indices give, and the module's. (Runs stopped by an
    index outside the palette, which only the module's records give, are
    checked natively with both loops.)"""
    rng = random.Random(17)
    frames = []
    for width in (300, 255, 70):
        rows = []
        for length in range(1, 256):
            first = [rng.randrange(256) for _ in range(length)]
            second = [rng.randrange(256) for _ in range(rng.randrange(1, 90))]
            rows.append([(rng.randrange(4), first), (1, second)])
        frames.append(dict(width=width, rows=rows))
    data = vek_bytes(frames)
    vek = tmp / "runs.vek"
    vek.write_bytes(data)
    for colors in (256, 200):
        pal = tmp / "p.pal"
        pal.write_bytes(palette_bytes(random_palette(rng, colors)))
        table = native.palette_table(pal)
        arrays = load_arrays(vek, palette=pal)
        for h, a in zip(scan(memoryview(data)).frames, arrays, strict=True):
            indices, covered = frame_indices(data, h)
            assert a.tobytes() == render_indices(indices, covered, False, table).tobytes(), f"frame {h.index}"
        assert_same_pixels(vek, io_pal=str(pal))
