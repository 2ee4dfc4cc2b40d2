"""What a small hostile file may cost: the Pillow plug-in's canvas counted
before its frames are drawn, PNG chunks bounded by the file and by the
pixels they announce, only the documented picture formats opened, the
converter's bookkeeping per frame, and sheet cells cut as the sheet is
read."""

from __future__ import annotations

import io
import zlib

import numpy as np
import pytest
from PIL import Image, ImageSequence

import vekanim_tools.limits as limits
from vekanim_tools import build
from vekanim_tools import pillow as vekpil
from vekanim_tools._core.picture_guard import PictureRefused, open_picture
from vekanim_tools.native import load_arrays
from vekanim_tools.palettes import PaletteError
from vekanim_tools.palettes.files import read_palette
from child import REFUSAL_PEAK_KB, REFUSAL_SECONDS, SANITIZED, built_in_child, peak_kb, run_python
from vekwriter import palette_bytes, vek_bytes

COLORS = [(0, 0, 0, 255), (255, 0, 0, 255)]


def far_apart(count: int = 200, reach: int = 6000) -> bytes:
    """`count` frames of one pixel, the first at (-reach, -reach), the second
    at (reach, reach): a few KB that spread over a canvas of (2 reach + 1)²."""
    one = [[(0, [1])]]
    frames = [dict(width=1, rows=one, x_offset=-reach, y_offset=-reach),
              dict(width=1, rows=one, x_offset=reach, y_offset=reach)]
    return vek_bytes(frames + [dict(width=1, rows=one)] * (count - 2), background=False)


#: Opens an animation with the plug-in and draws every frame, in a child
#: that reports the seconds and its peak memory.
ITERATE = """
import sys, time
from PIL import Image, ImageSequence
from vekanim_tools import pillow
start = time.monotonic()
try:
    with pillow.open(sys.argv[1], palette=[(0, 0, 0, 255), (255, 0, 0, 255)]) as im:
        print(sum(1 for frame in ImageSequence.Iterator(im) if frame.load() is not None))
except Image.DecompressionBombError as e:
    print(e)
print(time.monotonic() - start)
"""


def test_the_plugin_refuses_frames_far_apart_before_drawing_any(tmp):
    """Each frame is drawn on the whole canvas: 200 of them on 12001 x 12001
    pixels come to 28.8 billion, refused at once in one line."""
    path = tmp / "far.vek"
    path.write_bytes(far_apart())
    r = run_python(ITERATE, path, peak=True, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    said, seconds = r.stdout.rstrip("\n").rsplit("\n", 1)
    canvas = f"200 frames on a canvas of 12001x12001 pixels hold {12001 * 12001 * 200} pixels"
    assert said.startswith(f"{path}: {canvas}, over the limit of")
    assert "could be a decompression bomb" in said and "\n" not in said
    assert float(seconds) < REFUSAL_SECONDS and peak_kb(r.stderr) < REFUSAL_PEAK_KB, r.stderr


@pytest.mark.parametrize("spare, opens", [(0, True), (-1, False)])
def test_the_plugin_counts_the_canvas_against_the_animation_limit(tmp, monkeypatch, spare, opens):
    """Three frames on a canvas of 9 x 9: 243 pixels iterated, exactly the
    limit opens and draws them, one pixel less is refused."""
    path = tmp / "small.vek"
    path.write_bytes(far_apart(count=3, reach=4))
    monkeypatch.setattr(limits, "MAX_ANIMATION_PIXELS", 9 * 9 * 3 + spare)
    if not opens:
        said = f"3 frames on a canvas of 9x9 pixels hold {9 * 9 * 3} pixels"
        with pytest.raises(limits.DecompressionBombError, match=said):
            vekpil.open(path, palette=COLORS)
        return
    with vekpil.open(path, palette=COLORS) as im:
        drawn = [np.asarray(f.convert("RGBA")) for f in ImageSequence.Iterator(im)]
    assert [d.shape for d in drawn] == [(9, 9, 4)] * 3
    assert [tuple(np.argwhere(d[:, :, 3])[0]) for d in drawn] == [(0, 0), (8, 8), (4, 4)]


# ------------------------------------------------ PNG chunks


def chunk(kind: bytes, data: bytes) -> bytes:
    return len(data).to_bytes(4, "big") + kind + data + zlib.crc32(kind + data).to_bytes(4, "big")


def ihdr(width: int, height: int) -> bytes:
    return chunk(b"IHDR", width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 6, 0, 0, 0]))


SIGNATURE = b"\x89PNG\r\n\x1a\n"


def sparse_idat(path):
    """A 4 x 4 picture whose one IDAT chunk announces 0xFFFFFFF0 bytes, all
    there: a hole in the file, 4 GB to whoever reads it."""
    with open(path, "wb") as f:
        f.write(SIGNATURE + ihdr(4, 4) + (0xFFFFFFF0).to_bytes(4, "big") + b"IDAT")
        f.truncate(len(SIGNATURE) + 25 + 12 + 0xFFFFFFF0)
        f.seek(0, 2)
        f.write(chunk(b"IEND", b""))
    return "its chunks hold 4294967293 bytes, more than the pixels it announces could need"


def idat_past_the_end(path):
    path.write_bytes(SIGNATURE + ihdr(4, 4) + (0xFFFFFFF0).to_bytes(4, "big") + b"IDAT" + bytes(64))
    return "chunk 'IDAT' of 4294967280 bytes at byte 33 runs past the end of the file (105 bytes)"


@pytest.mark.parametrize("make", [sparse_idat, idat_past_the_end])
def test_png_chunks_beyond_the_file_or_the_pixels_are_refused_before_they_are_read(tmp, make):
    path = tmp / "bomb.png"
    words = make(path)
    status, seconds, peak, err = built_in_child(path, "-o", tmp / "a.vek")
    said = err.split("VmHWM")[0]
    assert status == 1 and said.startswith(f"vekanim-build: error: {path}: {words}")
    assert said.count("\n") == 1 and said.endswith(": refused\n")
    assert seconds < REFUSAL_SECONDS and peak < REFUSAL_PEAK_KB, (seconds, peak)
    assert not (tmp / "a.vek").exists()


def noise_png(frames: int = 1, junk: int = 0) -> bytes:
    """Pixels that do not compress, as an APNG of `frames` frames, with a
    private chunk of `junk` bytes before the end."""
    rng = np.random.default_rng(3)
    images = [Image.fromarray(rng.integers(0, 256, (40, 50, 4), np.uint8), "RGBA") for _ in range(frames)]
    out = io.BytesIO()
    images[0].save(out, format="PNG", save_all=frames > 1, append_images=images[1:], compress_level=0)
    data = out.getvalue()
    return data[:-12] + chunk(b"juNK", bytes(junk)) + data[-12:] if junk else data


@pytest.mark.parametrize(
    "frames, junk, taken",
    [(1, 0, True), (4, 0, True), (1, 2000, False), (4, 2000, False)],
    ids=["png", "apng", "png+junk", "apng+junk"],
)
def test_png_chunks_may_hold_what_deflate_needs_for_every_frame(tmp, monkeypatch, frames, junk, taken):
    """With nothing allowed beside the pixels, stored (uncompressed) frames
    are still taken, each frame control counting its frame; 2000 bytes more
    are refused."""
    monkeypatch.setattr(limits, "MAX_PICTURE_EXTRA_BYTES", 0)
    data = noise_png(frames, junk)
    path = tmp / "noise.png"
    path.write_bytes(data)
    for source in (dict(path=path), dict(path=path, data=data)):
        if taken:
            with open_picture(**source) as im:
                assert getattr(im, "n_frames", 1) == frames
            continue
        with pytest.raises(PictureRefused, match=f"^{path}: its chunks hold .*MAX_PICTURE_EXTRA_BYTES"):
            with open_picture(**source):
                pass


# ------------------------------------------------ formats


def saved(fmt: str, **options):
    def make(path):
        Image.new("RGBA", (8, 8), (10, 20, 30, 255)).save(path, format=fmt, **options)

    return make


def raw(content: bytes):
    def make(path):
        path.write_bytes(content)

    return make


OTHER_FORMATS = [
    ("tiff-lzw", saved("TIFF", compression="tiff_lzw"), "a TIFF picture"),
    ("webp", saved("WEBP"), "a WebP picture"),
    ("bmp", saved("BMP"), "a BMP picture"),
    ("vek", raw(vek_bytes([dict(width=1, rows=[[(0, [1])]])], background=False)), "a VEK animation"),
    ("text", raw(b"hello\x1b[31m"), "not a picture read here (it begins 68 65 6c 6c 6f 1b 5b 33)"),
    ("empty", raw(b""), "an empty file"),
]


@pytest.mark.parametrize("make, what", [c[1:] for c in OTHER_FORMATS], ids=[c[0] for c in OTHER_FORMATS])
def test_the_builder_opens_only_png_and_gif_whatever_the_name(tmp, capsys, make, what):
    path = tmp / "frame.png"
    make(path)
    assert build.main([str(path), "-o", str(tmp / "a.vek")]) == 1
    assert capsys.readouterr().err == f"vekanim-build: error: {path}: {what}, not PNG or GIF: refused\n"
    assert not (tmp / "a.vek").exists()


@pytest.mark.parametrize("fmt", ["GIF", "PNG"])
def test_png_and_gif_are_told_by_their_first_bytes_not_their_names(tmp, fmt):
    path = tmp / "frame.png"
    saved(fmt)(path)
    assert build.main([str(path), "-o", str(tmp / "a.vek"), "-q"]) == 0
    assert load_arrays(tmp / "a.vek", root=tmp)[0].shape == (8, 8, 4)


def test_a_png_swatch_palette_is_read_only_from_a_png(tmp):
    path = tmp / "colours.png"
    saved("TIFF", compression="tiff_lzw")(path)
    with pytest.raises(PaletteError, match="a TIFF picture, not PNG: refused"):
        read_palette(path)


# ------------------------------------------------ many frames


def many_small_frames(folder, count: int):
    """`count` frames of one pixel: 18 bytes of file each."""
    one = [[(0, [1])]]
    path = folder / f"many{count}.vek"
    path.write_bytes(vek_bytes([dict(width=1, rows=one)] * count, background=False, reference=b"p.pal\0"))
    (folder / "p.pal").write_bytes(palette_bytes(COLORS))
    return path


#: Loads (or, with more arguments, converts) an animation in a child that
#: reports the seconds the work took.
MANY = """
import sys, time
import numpy, PIL.Image, PIL.PngImagePlugin
from vekanim_tools import convert
from vekanim_tools._core.confine import confinement
from vekanim_tools.convert.loading import load_animation
path, root, out, *formats = sys.argv[1:]
start = time.monotonic()
if formats:
    status = convert.main([path, "-o", out, "--root", root, "-f", *formats, "--no-progress", "-j", "1"])
    assert status == 0, status
    held = None
else:
    held = load_animation(path, confinement=confinement(path, root=root), indices=True)
print(time.monotonic() - start)
"""


#: The sanitizer's redzones and bookkeeping around every allocation it sees.
SANITIZER_FACTOR = 3 if SANITIZED else 1


def per_frame_cost(tmp, counts, *formats):
    """Bytes of peak memory and seconds each frame more costs, between the
    fewest and the most of `counts` frames."""
    costs = []
    for count in counts:
        r = run_python(MANY, many_small_frames(tmp, count), tmp, tmp / f"out{count}", *formats, peak=True, timeout=300)
        assert r.returncode == 0, r.stderr[-2000:]
        costs.append((peak_kb(r.stderr) << 10, float(r.stdout.split()[-1])))
    (few_peak, few_seconds), (many_peak, many_seconds) = costs
    frames = counts[1] - counts[0]
    return (many_peak - few_peak) / frames, many_seconds / counts[1], few_seconds / counts[0]


def test_a_loaded_frame_costs_a_few_hundred_bytes(tmp):
    """What the converter keeps of each frame: its numbers and its
    readers, not an object graph (some 700 bytes a frame were kept)."""
    memory, many_each, few_each = per_frame_cost(tmp, (10_000, 200_000))
    assert memory < 400 * SANITIZER_FACTOR, memory
    assert many_each < 2 * few_each + 1e-5, (many_each, few_each)


def test_converting_many_frames_costs_about_what_it_writes(tmp):
    """Each frame PNG and its entry in animation.json (some 400 bytes of
    file, a few hundred of description in memory) and no task or future
    kept per frame (some 3.5 kB a frame were)."""
    memory, many_each, few_each = per_frame_cost(tmp, (500, 5_000), "frames,json")
    # Under the sanitizer each of the many small allocations a file written
    # takes (its name, its task, the encoder's buffers) carries redzones and
    # stays out of reuse for a while: some 10 kB a frame there, which says
    # nothing of what a frame costs without it.
    if not SANITIZED:
        assert memory < 1500, memory
    assert many_each < 2 * few_each, (many_each, few_each)
    assert len(list((tmp / "out5000" / "many5000").glob("frame_*.png"))) == 5_000


# ------------------------------------------------ sheet cells


def sheet_picture(mode: str, transparency: bool, size=(23, 17)) -> Image.Image:
    rng = np.random.default_rng(5)
    w, h = size
    if mode == "P":
        im = Image.fromarray(rng.integers(0, 6, (h, w), np.uint8), "P")
        im.putpalette(bytes(range(18)))
        if transparency:
            im.info["transparency"] = bytes([0, 128, 255, 255, 255, 9])
        return im
    channels = len(mode)
    im = Image.fromarray(rng.integers(0, 4, (h, w, channels), np.uint8).squeeze() * 60, mode)
    if transparency:
        im.info["transparency"] = (0,) * channels if channels > 1 else 0
    return im


PICTURES = [("RGBA", False), ("RGB", False), ("RGB", True), ("P", False), ("P", True), ("L", True), ("LA", False)]


@pytest.mark.parametrize("mode, transparency", PICTURES, ids=[f"{m}{'+tRNS' if t else ''}" for m, t in PICTURES])
@pytest.mark.parametrize("strip", [1, 60, 1 << 20], ids=["row strips", "cell strips", "one strip"])
@pytest.mark.parametrize("grid, count", [((5, 4), None), ((5, 4), 7), ((1, 1), None), ((23, 17), None)])
def test_sheet_cells_read_in_strips_are_the_cells_of_the_whole_sheet(tmp, monkeypatch, mode, transparency, strip,
                                                                      grid, count):
    from vekanim_tools.build import frames
    from vekanim_tools.build.cells import sheet_cells

    im = sheet_picture(mode, transparency)
    path = tmp / "sheet.png"
    im.save(path, **({"transparency": im.info["transparency"]} if transparency else {}))
    with Image.open(path) as whole:
        expected = np.asarray(whole.convert("RGBA"))
    w, h = grid
    wanted = [expected[r * h : (r + 1) * h, c * w : (c + 1) * w] for r in range(17 // h) for c in range(23 // w)]
    monkeypatch.setattr(frames, "STRIP_PIXELS", strip)
    cells = [cell.copy() for cell in sheet_cells(path, grid, count)]
    assert len(cells) == len(wanted[:count])
    assert all(np.array_equal(a, b) for a, b in zip(cells, wanted))


@pytest.mark.parametrize("name, mode", [("sheet.gif", "P"), ("sheet.png", "I;16")])
def test_sheets_not_read_in_strips_are_read_whole_with_the_same_cells(tmp, name, mode):
    """A GIF, or a PNG of 16-bit samples (its rows are not Pillow's)."""
    from vekanim_tools.build.cells import sheet_cells

    path = tmp / name
    rgba = np.asarray(sheet_picture("P", False).convert("RGBA"))
    (Image.fromarray(rgba[..., 0].astype(np.uint16) * 200) if mode == "I;16"
     else sheet_picture("P", False)).save(path)
    with Image.open(path) as whole:
        expected = np.asarray(whole.convert("RGBA"))
    cells = [cell.copy() for cell in sheet_cells(path, (5, 4), None)]
    assert len(cells) == 4 * 4
    assert np.array_equal(cells[5], expected[4:8, 5:10])


def test_a_large_sheet_is_cut_as_it_is_read(tmp):
    """A clear sheet of 4000 x 4000 pixels (64 MB of RGBA, held twice when
    decoded whole: some 100 MB more were seen) cut into 6400 cells costs
    less than its RGBA more than a sheet of 100 x 100 (the strips' memory,
    freed, is not always given back to the system before the build's own
    peak, which is why the bound is not tighter)."""
    peaks = []
    for side in (100, 4000):
        path = tmp / f"sheet{side}.png"
        Image.new("RGBA", (side, side)).save(path)
        status, seconds, peak, err = built_in_child(path, "--grid", "50x50", "-o", tmp / f"cells{side}.vek")
        assert status == 0, err
        assert len(load_arrays(tmp / f"cells{side}.vek", root=tmp)) == (side // 50) ** 2
        peaks.append(peak)
    assert peaks[1] - peaks[0] < 4000 * 4000 * 4 // 1024, peaks
