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
from builds import CASES, CLEAR_ENTRY, PALETTE, drawn_frames, odd_runs_file, pixels, write_saved, written_names
from frames import module_frames
from vekwriter import frame_bytes, palette_bytes, rows_from_pixels, vek_bytes
from vekanim_tools.build.indexed import load_indexed

@pytest.mark.parametrize("name", CASES)
def test_files_as_the_writer_writes_them_are_rebuilt_byte_for_byte(tmp, name):
    path, pal = write_saved(tmp, name, *CASES[name])
    anim, found = load_indexed(path, root=tmp)
    assert found == str(pal.resolve())
    assert anim.to_bytes() == path.read_bytes()
    assert anim.palette_bytes() == pal.read_bytes()
    # Through a file too: the reference is the one the writer computes.
    out = tmp / "again" / "anims" / f"{name}.vek"
    result = save_animation(anim, out, root=tmp / "again", palette_out=tmp / "again" / "pal" / f"{name}.pal")
    assert result.identical and result.reference == f"pal/{name}.pal".encode()
    assert out.read_bytes() == path.read_bytes()
    assert (tmp / "again" / "pal" / f"{name}.pal").read_bytes() == pal.read_bytes()


def test_any_run_form_is_rebuilt_pixel_for_pixel_with_its_palette(tmp):
    path = odd_runs_file(tmp)
    images, data, *_ = module_frames(path)
    pictures = [Picture(img, f.x_offset, f.y_offset, shadow=f.is_shadow != 0) for img, f in zip(images, data.frames)]
    anim = build_animation(pictures, palette=PALETTE)
    out = tmp / "out" / "odd.vek"
    result = save_animation(anim, out, palette_out=tmp / "p.pal")
    assert result.identical and not result.palette_written
    again, *_ = module_frames(out, tmp / "p.pal")
    assert [a.tobytes() for a in again] == [a.tobytes() for a in images]
    # The covered pixel of the clear colour (10, 20, 30, 0) comes back covered.
    assert (again[0][0, 4] == CLEAR_ENTRY).all()


def test_pictures_drawn_with_pillow_build_and_load_back_exactly(tmp):
    frames = drawn_frames()
    anim = build_animation([Picture(im, -20, -30 + i) for i, im in enumerate(frames)], speed=3)
    assert anim.notes and "exact" in anim.notes[0]
    result = save_animation(anim, tmp / "drawn.vek")
    assert result.identical and result.reference == b"drawn.pal"
    images, data, *_ = module_frames(tmp / "drawn.vek")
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
    _, data, *_ = module_frames(tmp / "m.vek")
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
    assert target.read_bytes() == b"old" and written_names(tmp) == ["old.vek"]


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
    # As a viewer sees it: 200 at alpha 200 against 100 at alpha 100 (200·200/255 - 100·100/255, up).
    with pytest.raises(BuildError, match=r"a.vek: the written file reads back with a colour error of 118"):
        save_animation(anim, tmp / "a.vek", expected=wrong)
    assert (tmp / "a.vek").read_bytes() == b"old" and written_names(tmp) == ["a.vek"]
    result = save_animation(anim, tmp / "a.vek", expected=wrong, exact=False)
    assert result.max_error == 118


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


SOFT = [(0, 0, 0, 255), (200, 10, 10, 255), (200, 10, 10, 128)]


@pytest.mark.parametrize(
    "pixel, covered, error",
    [
        # Below half the alpha of the most transparent visible entry (128): left uncovered.
        ((200, 10, 10, 1), False, 1),
        ((30, 30, 30, 63), False, 63),
        # From half on: the nearest entry, the error as a viewer sees it.
        ((200, 10, 10, 64), True, 64),
        ((201, 12, 10, 255), True, 2),
    ],
)
def test_nearest_leaves_nearly_invisible_pixels_uncovered(pixel, covered, error):
    anim = build_animation([Picture(np.array([[pixel]], np.uint8))], palette=SOFT, nearest=True)
    assert (anim.frames[0].indices[0, 0] >= 0) == covered and anim.max_error == error


def test_the_colour_error_is_what_a_viewer_sees():
    # Alpha 1 to 2 of the same colour: a step of 1, not the colour's 200.
    anim = build_animation([Picture(np.array([[(200, 10, 10, 1)]], np.uint8))], palette=[(200, 10, 10, 2)], nearest=True)
    assert anim.frames[0].indices[0, 0] == 0 and anim.max_error == 1
