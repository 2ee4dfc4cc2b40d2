"""The builder's API: pictures and palette indices to VEK files, byte for byte
where the file is in the natural run form, pixel for pixel always."""

from __future__ import annotations

import numpy as np
import pytest
from PIL import Image, ImageDraw

import vekanim
from vekanim_tools.build import (
    BuildError,
    IndexedFrame,
    Picture,
    build_animation,
    build_indexed,
    palette_reference,
    save_animation,
)
from vekwriter import frame_bytes, palette_bytes, rows_from_pixels, vek_bytes
from vekanim_tools.build.indexed import load_indexed

CLEAR_ENTRY = (10, 20, 30, 0)
# Opaque and translucent colours, a duplicate pair (3 and 4), a clear colour
# that is not (0, 0, 0, 0) (5) and (0, 0, 0, 0) itself (6).
PALETTE = [(0, 0, 0, 255), (200, 10, 10, 255), (10, 200, 10, 128), (7, 7, 7, 255), (7, 7, 7, 255), CLEAR_ENTRY,
           (0, 0, 0, 0)] + [(i, 255 - i, i // 2, 255) for i in range(7, 256)]


def pixels(h, w, fill=None):
    return [[fill] * w for _ in range(h)]


def long_rows():
    """Runs of exactly 255 and longer, gaps of 255, 256 and 510, an empty row."""
    w = 1200
    rows = pixels(4, w)
    rows[0][:255] = [1] * 255
    rows[0][255 + 255 : 255 + 255 + 300] = [2] * 300
    rows[1][256:257] = [4]
    rows[1][257 + 510 : 257 + 511] = [3]
    rows[3][w - 1] = 9
    return rows


# name -> (frames: (pixels, x, y, shadow), background index or None, speed)
CASES = {
    "shadow": (
        [(pixels(3, 5, 1), -2, -3, False), ([[None, 1, 1, None]] * 2, -2, 0, True), (pixels(2, 3, 2), 4, 5, False)],
        False,
        7,
    ),
    "background": (
        [(pixels(2, 2, 3), 0, 0, False), (pixels(1, 4, 4), -1, -1, False), (pixels(4, 6, 200), -3, -2, False)],
        True,
        100,
    ),
    "translucent_duplicates_clear": (
        [([[1, 2, 3, 4, 5, 6, None, 4, 3]], -32768, 32767, False), ([[None, 6, 6, None, 5]], 1, 2, False)],
        False,
        0,
    ),
    "long_runs_empty_rows_and_frames": (
        [(long_rows(), -600, -4, False), ([], 0, 0, False), (pixels(0, 5), 1, 1, False), (pixels(3, 0), 2, 2, False),
         (pixels(2, 4), -1, -1, False)],
        False,
        1,
    ),
}


def write_saved(root, name, frames, background, speed):
    """Writes an animation with encode and saves it again with VekF.save, so
    that it is exactly as the module's writer writes it."""
    specs = []
    for px, x, y, shadow in frames:
        spec = {"shadow": shadow, "width": len(px[0]) if px else 0, "x_offset": x, "y_offset": y,
                "rows": rows_from_pixels(px, shadow=shadow)}
        spec["frame_size"] = len(frame_bytes(spec))
        specs.append(spec)
    pal = root / "pal" / f"{name}.pal"
    pal.parent.mkdir(parents=True, exist_ok=True)
    pal.write_bytes(palette_bytes(PALETTE))
    path = root / "anims" / f"{name}.vek"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(vek_bytes(specs, speed=speed, reference=f"pal/{name}.pal".encode() + b"\0",
                               background=True if background else None))
    vek = vekanim.VekF()
    assert vek.load(str(path)) is not None
    vek.save(str(path), str(root.resolve()), str(pal.resolve()))
    return path, pal


def load_rgba(path, palette=""):
    """The rendered frames and the data (kept alive with its VekF)."""
    vek = vekanim.VekF()
    data = vek.load(str(path), 0, str(palette))
    assert data is not None, path
    return [np.frombuffer(b.pixels, np.uint8).reshape(b.height, b.width, 4) for b in vek.get_frame_buffer()], data, vek


@pytest.mark.parametrize("name", CASES)
def test_files_as_the_writer_writes_them_are_rebuilt_byte_for_byte(tmp, name):
    path, pal = write_saved(tmp, name, *CASES[name])
    anim, found = load_indexed(path)
    assert found == str(pal.resolve())
    assert anim.to_bytes() == path.read_bytes()
    assert anim.palette_bytes() == pal.read_bytes()
    # Through a file too: the reference is the one the writer computes.
    out = tmp / "again" / "anims" / f"{name}.vek"
    result = save_animation(anim, out, root=tmp / "again", palette_out=tmp / "again" / "pal" / f"{name}.pal")
    assert result.identical and result.reference == f"pal/{name}.pal".encode()
    assert out.read_bytes() == path.read_bytes()
    assert (tmp / "again" / "pal" / f"{name}.pal").read_bytes() == pal.read_bytes()


def odd_runs_file(tmp):
    """Runs in no natural form: split runs, empty runs, a run past the
    frame's width, odd unk fields and frame_size."""
    rows = [[(0, [1, 1]), (0, [1]), (0, []), (1, [5])], [(2, [6, 6, 6, 9, 9, 9])], [(250, []), (1, [4])]]
    frame = {"width": 5, "rows": rows, "x_offset": -3, "y_offset": 9, "unk1": 77, "unk2": 3, "frame_size": 4}
    shadow = {"shadow": True, "width": 4, "rows": [[(1, 2), (0, 9)]]}
    (tmp / "p.pal").write_bytes(palette_bytes(PALETTE))
    path = tmp / "odd.vek"
    path.write_bytes(vek_bytes([frame, shadow], speed=5))
    return path


def test_any_run_form_is_rebuilt_pixel_for_pixel_with_its_palette(tmp):
    path = odd_runs_file(tmp)
    images, data, _vek = load_rgba(path)
    pictures = [Picture(img, f.x_offset, f.y_offset, shadow=f.is_shadow != 0) for img, f in zip(images, data.frames)]
    anim = build_animation(pictures, palette=PALETTE)
    out = tmp / "out" / "odd.vek"
    result = save_animation(anim, out, palette_out=tmp / "p.pal")
    assert result.identical and not result.palette_written
    again, *_ = load_rgba(out, tmp / "p.pal")
    assert [a.tobytes() for a in again] == [a.tobytes() for a in images]
    # The covered pixel of the clear colour (10, 20, 30, 0) comes back covered.
    assert (again[0][0, 4] == CLEAR_ENTRY).all()


def drawn_frames():
    frames = []
    for i in range(4):
        im = Image.new("RGBA", (40 + i, 30), (0, 0, 0, 0))
        d = ImageDraw.Draw(im)
        d.ellipse((2 + i, 3, 30, 25), fill=(250, 120, 0, 255), outline=(20, 20, 90, 255))
        d.rectangle((10, 10 + i, 20, 15), fill=(0, 120, 255, 100))
        d.line((0, 29, 39, 29 - i), fill=(255, 255, 255, 255))
        frames.append(im)
    return frames


def test_pictures_drawn_with_pillow_build_and_load_back_exactly(tmp):
    frames = drawn_frames()
    anim = build_animation([Picture(im, -20, -30 + i) for i, im in enumerate(frames)], speed=3)
    assert anim.notes and "exact" in anim.notes[0]
    result = save_animation(anim, tmp / "drawn.vek")
    assert result.identical and result.reference == b"drawn.pal"
    images, data, _vek = load_rgba(tmp / "drawn.vek")
    assert [img.tobytes() for img in images] == [np.asarray(im).tobytes() for im in frames]
    assert [(f.x_offset, f.y_offset) for f in data.frames] == [(-20, -30), (-20, -29), (-20, -28), (-20, -27)]


def test_clear_pixels_of_any_colour_are_left_uncovered_or_take_their_entry():
    img = np.zeros((1, 4, 4), np.uint8)
    img[0, 0] = (99, 98, 97, 0)  # alpha 0 without an entry: uncovered
    img[0, 1] = CLEAR_ENTRY  # alpha 0 with an exact entry: covered with it
    img[0, 2] = (7, 7, 7, 255)  # duplicate colours: the first entry
    anim = build_animation([Picture(img)], palette=PALETTE)
    assert anim.frames[0].indices.tolist() == [[-1, 5, 3, -1]]


def test_colours_outside_the_palette_are_refused_or_taken_to_the_nearest():
    img = np.zeros((2, 3, 4), np.uint8)
    img[1, 2] = (201, 12, 10, 255)
    with pytest.raises(BuildError, match=r"^walk.png: frame 0: pixel \(2, 1\) colour \(201, 12, 10, 255\) is not in"):
        build_animation([Picture(img, name="walk.png")], palette=PALETTE)
    anim = build_animation([Picture(img)], palette=PALETTE, nearest=True)
    assert anim.frames[0].indices[1, 2] == 1 and anim.max_error == 2


def test_many_colours_are_quantised_and_the_error_reported():
    rng = np.random.default_rng(5)
    img = rng.integers(0, 256, (32, 32, 4), dtype=np.uint8)
    img[..., 3] = np.where(img[..., 3] < 40, 0, img[..., 3])
    anim = build_animation([Picture(img)])
    assert "quantised" in anim.notes[0] and len(anim.palette) <= 256 and anim.max_error > 0
    assert any(c[3] not in (0, 255) for c in anim.palette)  # translucent colours kept


def test_a_speed_that_spells_the_magic_gets_the_extended_header(tmp):
    speed = int.from_bytes(b"FKEV", "little")
    anim = build_animation([Picture(np.full((1, 1, 4), 255, np.uint8))], speed=speed)
    assert anim.to_bytes().startswith(b"FKEV\0\0\0\0\0")
    save_animation(anim, tmp / "m.vek")
    _, data, _vek = load_rgba(tmp / "m.vek")
    assert data.info.speed == speed and not data.has_background


def frame(h, w, fill=0, **kw):
    return IndexedFrame(np.full((h, w), fill, np.int16), **kw)


@pytest.mark.parametrize(
    "frames, background, message",
    [
        ([IndexedFrame(np.tile(np.array([0, -1], np.int16), (1, 256)), name="comb.png")], False,
         r"^comb.png: frame 0: row 0 needs 256 runs; a row holds at most 255"),
        ([frame(1, 65536)], False, r"^frame 0: 65536 pixels wide; a frame is at most 65535 wide"),
        ([frame(256, 1, shadow=True)], False, r"^frame 0: 256 rows; a shadow frame holds at most 255 rows"),
        ([frame(1, 1, shadow=True), frame(256, 1)], False,
         r"^frame 1: 256 rows; a plain frame after a shadow frame holds at most 255 rows"),
        ([frame(32768, 1, fill=-1)], False, r"^frame 0: 32768 rows; a frame holds at most 32767 rows"),
        ([frame(1, 1, offset_x=40000)], False, r"^frame 0: offset_x 40000 does not fit in 16 bits"),
        ([frame(1, 1, offset_y=-32769)], False, r"^frame 0: offset_y -32769 does not fit in 16 bits"),
        ([frame(2, 2)], True, r"^a background frame needs at least one other frame"),
    ],
)
def test_what_the_format_cannot_hold_is_refused_before_writing(tmp, frames, background, message):
    with pytest.raises(BuildError, match=message):
        build_indexed(frames, PALETTE, background=background)
    target = tmp / "old.vek"
    target.write_bytes(b"old")
    anim = build_indexed([frame(1, 1)], PALETTE)
    bad = type(anim)(frames=tuple(frames), palette=anim.palette, background=background)
    with pytest.raises(BuildError):
        save_animation(bad, target)
    assert target.read_bytes() == b"old" and sorted(p.name for p in tmp.iterdir()) == ["old.vek"]


def test_a_different_palette_file_is_kept_unless_a_change_is_asked_for(tmp):
    shared = tmp / "shared.pal"
    shared.write_bytes(palette_bytes([(1, 2, 3, 255)] * 4))
    anim = build_animation([Picture(np.full((2, 2, 4), 200, np.uint8))])
    with pytest.raises(BuildError, match=r"shared.pal: a different palette file is there"):
        save_animation(anim, tmp / "a.vek", palette_out=shared)
    assert not (tmp / "a.vek").exists() and shared.read_bytes() == palette_bytes([(1, 2, 3, 255)] * 4)
    result = save_animation(anim, tmp / "a.vek", palette_out=shared, palette_change="replace")
    assert result.palette_written and shared.read_bytes() == anim.palette_bytes()


def test_a_file_that_does_not_read_back_as_the_pictures_is_not_written(tmp):
    anim = build_animation([Picture(np.full((2, 2, 4), 200, np.uint8))])
    wrong = [np.full((2, 2, 4), 100, np.uint8)]
    (tmp / "a.vek").write_bytes(b"old")
    with pytest.raises(BuildError, match=r"a.vek: the written file reads back with a colour error of 100"):
        save_animation(anim, tmp / "a.vek", expected=wrong)
    assert (tmp / "a.vek").read_bytes() == b"old" and sorted(p.name for p in tmp.iterdir()) == ["a.vek"]
    result = save_animation(anim, tmp / "a.vek", expected=wrong, exact=False)
    assert result.max_error == 100


@pytest.mark.parametrize(
    "palette, root, reference",
    [("r/pal/x.pal", "r", b"pal/x.pal\0"), ("x.pal", "r", b"../x.pal\0"), ("r", "r", b".\0")],
)
def test_the_reference_is_the_palette_path_relative_to_the_root(tmp, palette, root, reference):
    (tmp / "r").mkdir()
    assert palette_reference(tmp / palette, tmp / root) == reference


def test_colours_that_differ_only_in_alpha_find_their_own_entries():
    palette = [(7, 7, 7, 255), (7, 7, 7, 128), (7, 7, 7, 255), (1, 1, 1, 0)]
    img = np.array([[(7, 7, 7, 128), (7, 7, 7, 255), (7, 7, 7, 0), (1, 1, 1, 0)]], np.uint8)
    anim = build_animation([Picture(img)], palette=palette)
    assert anim.frames[0].indices.tolist() == [[1, 0, -1, 3]]
