"""PNG pictures written as their rows come: the filtered rows equal those of
Pillow's PNG encoder for the same pixels however the rows are split and
however hard they are compressed, and a sprite sheet made strip by strip
equals the sheet painted whole."""

import collections
import dataclasses
import io
import zlib

import numpy as np
import pytest

pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

import vekanim_tools  # noqa: E402
from vekanim_tools._core import _native  # noqa: E402
from vekanim_tools._core.confine import confinement  # noqa: E402
from vekanim_tools.convert import apng, encoders, pictures, png  # noqa: E402
from vekanim_tools.convert.packing import plan_sheet, trim_frame  # noqa: E402


def image_data(png: bytes) -> bytes:
    """The decompressed contents of a PNG file's IDAT chunks: its filtered rows."""
    pos, data = 8, b""
    while pos < len(png):
        size, kind = int.from_bytes(png[pos : pos + 4]), png[pos + 4 : pos + 8]
        if kind == b"IDAT":
            data += png[pos + 8 : pos + 8 + size]
        pos += 12 + size
    return zlib.decompress(data)


def pillow_png(pixels: np.ndarray) -> bytes:
    out = io.BytesIO()
    Image.fromarray(pixels, "RGBA").save(out, format="PNG")
    return out.getvalue()


def written_png(pixels: np.ndarray, rows: int, compression: str = "default") -> bytes:
    out = io.BytesIO()
    writer = png.PngWriter(out, pixels.shape[1], pixels.shape[0], compression)
    for top in range(0, len(pixels), rows):
        writer.add(pixels[top : top + rows])
    writer.close()
    return out.getvalue()


def picture(kind: str) -> np.ndarray:
    rng = np.random.default_rng(7)
    if kind == "noise":
        return rng.integers(0, 256, (23, 31, 4), np.uint8)
    if kind == "sprite":
        # Runs of few colours on clear ground, as frames look: every filter wins somewhere.
        out = np.zeros((40, 57, 4), np.uint8)
        out[5:35, 3:50] = rng.choice([0, 40, 200, 255], (30, 47, 4)).astype(np.uint8)
        out[10:20] = out[9]
        out[:, 20:30, :3] = np.arange(10, dtype=np.uint8)[None, :, None] * 9
        return out
    if kind == "gradient":
        y, x = np.mgrid[0:19, 0:64]
        return np.stack([x * 4, y * 13, (x + y) * 3, 255 - x], axis=-1).astype(np.uint8)
    if kind == "one pixel":
        return np.array([[[1, 2, 3, 4]]], np.uint8)
    return np.zeros((9, 1, 4), np.uint8)  # one column, all clear


KINDS = ["noise", "sprite", "gradient", "one pixel", "column"]


@pytest.mark.parametrize("compression", vekanim_tools.COMPRESSIONS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("rows", [1, 3, 1000])
def test_rows_are_filtered_as_pillow_does(kind, rows, compression):
    pixels = picture(kind)
    png = written_png(pixels, rows, compression)
    assert image_data(png) == image_data(pillow_png(pixels))
    assert np.array_equal(np.asarray(Image.open(io.BytesIO(png))), pixels)


@pytest.mark.parametrize("compression", vekanim_tools.COMPRESSIONS)
@pytest.mark.parametrize("kind", KINDS)
def test_whole_pictures_decode_to_their_pixels_and_pillows_rows(kind, compression, tmp):
    pixels = picture(kind)
    with open(tmp / "p.png", "wb") as f:
        png.save_whole_png(pixels, f, compression=compression)
    data = (tmp / "p.png").read_bytes()
    assert image_data(data) == image_data(pillow_png(pixels))
    with Image.open(tmp / "p.png") as im:
        assert im.mode == "RGBA"
        assert np.array_equal(np.asarray(im), pixels)


def test_harder_settings_write_no_larger_pictures():
    # A sheet-like picture of a few colours in runs, large enough for the
    # settings to differ.
    rng = np.random.default_rng(3)
    pixels = np.repeat(rng.choice([0, 60, 255], (96, 48, 4)).astype(np.uint8), 4, axis=1)
    whole = {c: len(png.compressed(pixels, c)) for c in vekanim_tools.COMPRESSIONS}
    assert whole["small"] <= whole["default"] <= whole["fast"]
    assert whole["small"] < whole["fast"]


@pytest.mark.parametrize("level", [-1, 13])
def test_native_deflate_refuses_levels_it_has_not(level):
    with pytest.raises(ValueError, match=f"level {level} is not 0 to"):
        _native.deflate_zlib(b"abc", level)


@pytest.mark.parametrize("size", [0, 1, 70_000])
def test_native_deflate_makes_one_zlib_stream(size):
    data = np.random.default_rng(size).integers(0, 4, size, np.uint8).tobytes()
    for level in (0, 1, _native.DEFLATE_MOST_LEVEL):
        assert zlib.decompress(_native.deflate_zlib(data, level)) == data


def test_strips_compressed_on_threads_make_the_same_file(monkeypatch):
    from concurrent.futures import ThreadPoolExecutor

    monkeypatch.setattr(png, "CHUNK_MOST", 1000)  # several IDAT chunks
    rng = np.random.default_rng(11)
    pixels = np.repeat(rng.choice([0, 90, 255], (120, 40, 4)).astype(np.uint8), 3, axis=0)
    files = []
    for threads in (1, 3):
        out = io.BytesIO()
        with ThreadPoolExecutor(threads) as pool:
            writer = png.PngWriter(out, pixels.shape[1], pixels.shape[0], "default", pool if threads > 1 else None,
                                   threads)
            for top in range(0, len(pixels), 7):
                writer.add(pixels[top : top + 7])
            writer.close()
        files.append(out.getvalue())
    assert files[0] == files[1]
    assert image_data(files[0]) == image_data(pillow_png(pixels))
    # Each strip primed with the rows before it: far smaller than strips
    # compressed alone, whose repeats across strips are not found.
    alone = sum(len(zlib.compress(_native.filter_png_rows(pixels[t : t + 7]))) for t in range(0, len(pixels), 7))
    assert len(files[0]) < alone


@pytest.mark.parametrize(
    "rows, closing, message",
    [
        (np.zeros((2, 4, 4), np.uint8), True, "do not continue"),  # too narrow
        (np.zeros((6, 5, 4), np.uint8), True, "do not continue"),  # too many rows
        (np.zeros((2, 5, 3), np.uint8), True, "do not continue"),  # not RGBA
        (np.zeros((4, 5, 4), np.uint8), True, "4 rows written of 5"),  # closed too early
    ],
)
def test_rows_that_do_not_make_the_picture_are_refused(rows, closing, message):
    writer = png.PngWriter(io.BytesIO(), 5, 5)
    with pytest.raises(ValueError, match=message):
        writer.add(rows)
        writer.close()


@pytest.fixture(scope="module")
def scene(sample_set):
    path = sample_set / "scene.vek"
    return pictures.load_animation(path, confinement=confinement(path, root=sample_set), indices=True)


def painted_whole(frames, layout) -> np.ndarray:
    sheet = np.zeros((layout.height, layout.width, 4), np.uint8)
    for f, (x, y) in zip(frames, layout.places):
        sheet[y : y + f.height, x : x + f.width] = f.pixels
    return sheet


@pytest.mark.parametrize("trim, pack, padding", [(False, False, 0), (False, False, 3), (True, True, 2)])
@pytest.mark.parametrize("strip_rows", [1, 7, 10_000])
def test_sheet_strips_make_the_whole_sheet_decoding_each_frame_once(scene, trim, pack, padding, strip_rows):
    frames, layout = plan_sheet(scene.frames, None, padding, trim=trim, pack=pack)
    whole = painted_whole(frames, layout)
    decoded = collections.Counter()

    def counted(f):
        def read():
            decoded[f.index] += 1
            return f.read_pixels()

        return dataclasses.replace(f, read_pixels=read)

    strips = list(encoders.sheet_strips([counted(f) for f in frames], layout, strip_bytes=strip_rows * layout.width * 4))
    assert {len(s) for s in strips[:-1]} <= {strip_rows} and sum(map(len, strips)) == layout.height
    assert np.array_equal(np.concatenate(strips), whole)
    # Frames taller than a strip too, however many strips cut them.
    assert decoded == collections.Counter(f.index for f in frames if not f.empty)


def test_trimmed_frames_keep_their_indices(scene):
    cut = [(f, trim_frame(f)) for f in scene.frames if not f.empty]
    assert any(t.width < f.width or t.height < f.height for f, t in cut)
    for f, t in cut:
        dx, dy = t.offset_x - f.offset_x, t.offset_y - f.offset_y
        assert np.array_equal(t.indices, f.indices[dy : dy + t.height, dx : dx + t.width])


@pytest.fixture
def same_size(tmp):
    """Four frames of one size at one place: 0 and 1 differ everywhere, 2
    repeats 1, 3 differs from 2 in one pixel."""
    from vekwriter import palette_bytes, vek_bytes

    (tmp / "p.pal").write_bytes(palette_bytes([(9 * i, 255 - i, i, 255) for i in range(1, 21)]))
    rows = [[[(0, [(i + 3 * y + x) % 20 + 1 for x in range(6)])] for y in range(3)] for i in range(2)]
    last = [[(0, list(run[0][1]))] for run in rows[1]]
    last[1][0][1][2] = 20
    frames = [dict(width=6, rows=r) for r in (rows[0], rows[1], rows[1], last)]
    (tmp / "a.vek").write_bytes(vek_bytes(frames))
    return pictures.load_animation(tmp / "a.vek")


def test_the_apng_hands_its_data_of_whole_frames_to_their_pngs(same_size, tmp):
    from vekanim_tools.convert.canvas import animation_canvas, playback

    play = playback(same_size, "under", "frames")
    images = encoders.animation_frames(play, animation_canvas(play))
    alone = [images.alone(i) for i in range(len(images))]
    assert alone == [0, 1, 2, 3]
    shared = png.SharedData()
    with open(tmp / "a.apng", "wb") as f:
        apng.save_apng(images, f, 10, shared, alone)
    # Frame 2 is merged with 1, frame 3 stored cut to the pixel that changed.
    got = [shared.take(k) for k in range(4)]
    assert got[2:] == [None, None]
    assert got[:2] == [png.compressed(f.pixels) for f in same_size.frames[:2]]


def test_frame_pngs_are_the_same_with_data_from_the_apng(same_size, tmp):
    for threads in (1, 3):
        options = pictures.Options(formats=frozenset({"frames", "apng"}), threads=threads)
        pictures.convert(same_size, tmp / str(threads), options)
    for f in same_size.frames:
        with open(tmp / "alone.png", "wb") as out:
            png.save_whole_png(f.pixels, out)
        name = same_size.frame_name(f.index)
        assert (tmp / "1" / name).read_bytes() == (tmp / "3" / name).read_bytes() == (tmp / "alone.png").read_bytes()


def test_shared_data_are_kept_until_taken_and_only_so_much():
    shared = png.SharedData(most=10)
    shared.put(1, b"12345678")
    shared.put(2, b"123")  # over the bound: not kept
    shared.take(3)
    shared.put(3, b"1")  # its taker has been: not kept
    assert [shared.take(k) for k in (1, 1, 2, 3)] == [b"12345678", None, None, None]
    shared.put(4, b"123")  # room again
    assert shared.take(4) == b"123"
