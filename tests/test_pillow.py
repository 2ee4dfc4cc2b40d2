"""The Pillow plug-in: VEK files opened, iterated and saved through Pillow's
own API, while Pillow's other formats keep opening."""

import io
import os
import pathlib
import random
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("PIL")
from PIL import Image, ImageSequence, UnidentifiedImageError  # noqa: E402

import vekanim  # noqa: E402
import vekanim_tools.pillow as vekpil  # noqa: E402
from frames import module_frames, sidecar  # noqa: E402
from vekanim_tools.build.indexed import load_indexed  # noqa: E402
from vekanim_tools.native import VekLoadError  # noqa: E402
from vekwriter import palette_bytes, vek_bytes  # noqa: E402

NAMES = ["ball", "effects/spinner", "scene"]


@pytest.fixture(scope="module")
def sample_dir(sample_set):
    vekpil.register()
    # Working in the sample set, whose palettes (in samples/pal) lie inside
    # the current folder: the confinement folder then.
    here = os.getcwd()
    os.chdir(sample_set)
    yield sample_set
    os.chdir(here)


@pytest.fixture
def own_samples(samples_copy):
    """A copy of the sample set to write into, with the plug-in registered
    and the copy the confinement folder of palette searches."""
    vekpil.register(root=samples_copy)
    yield samples_copy
    vekpil.register()


def test_import_alone_registers_nothing(child_env):
    code = (
        "from PIL import Image; import vekanim_tools.pillow as p; Image.init(); assert 'VEK' not in Image.OPEN;"
        "p.register(); p.register(); assert Image.OPEN['VEK'][0] is p.VekImageFile; assert Image.EXTENSION['.vek'] == 'VEK'"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=child_env)


@pytest.mark.parametrize("name", NAMES)
def test_frames_lie_on_one_canvas_at_their_offsets(sample_dir, name):
    expected = [(x, y, a) for a, x, y in module_frames(sample_dir / f"{name}.vek").placed()]
    with Image.open(sample_dir / f"{name}.vek") as im:
        assert (im.format, im.mode, im.n_frames, im.is_animated) == ("VEK", "RGBA", len(expected), True)
        size = im.size
        seen = 0
        for i, frame in enumerate(ImageSequence.Iterator(im)):
            assert frame.tell() == i and frame.size == size
            x, y, pixels = expected[i]
            ox, oy = frame.info["origin"]
            assert frame.info["offset"] == (x, y)
            bx, by, bw, bh = frame.info["box"]
            assert (bx, by, bw, bh) == (ox + x, oy + y, pixels.shape[1], pixels.shape[0])
            canvas = np.asarray(frame.convert("RGBA"))
            assert np.array_equal(canvas[by : by + bh, bx : bx + bw], pixels)
            # Nothing is drawn outside the frame's box.
            outside = canvas.copy()
            outside[by : by + bh, bx : bx + bw] = 0
            assert not outside.any()
            seen += 1
        assert seen == len(expected)
    # The canvas is the smallest that holds every frame.
    boxes = [(x, y, p.shape[1], p.shape[0]) for x, y, p in expected if p.size]
    assert size == (max(x + w for x, _, w, _ in boxes) - min(x for x, _, _, _ in boxes),
                    max(y + h for _, y, _, h in boxes) - min(y for _, y, _, _ in boxes))


def test_info_marks_shadow_and_background_frames(sample_dir):
    with Image.open(sample_dir / "ball.vek") as im:
        im.seek(im.n_frames - 1)
        assert im.info["shadow"] is True and im.info["background"] is False
    with Image.open(sample_dir / "scene.vek") as im:
        im.seek(im.n_frames - 1)
        assert im.info["background"] is True
        assert im.info["speed"] == vekanim.VekF().load(str(sample_dir / "scene.vek")).info.speed
        with pytest.raises(EOFError):
            im.seek(im.n_frames)


def test_palette_given_or_registered(sample_dir, tmp):
    data = (sample_dir / "ball.vek").read_bytes()
    pal = sample_dir / "pal" / "main.pal"
    with vekpil.open(data, palette=pal) as im, Image.open(sample_dir / "ball.vek") as ref:
        assert im.n_frames == ref.n_frames
        assert np.array_equal(np.asarray(im.convert("RGBA")), np.asarray(ref.convert("RGBA")))
    with vekpil.open(io.BytesIO(data), palette=pal) as im:
        assert im.n_frames == ref.n_frames
    lonely = tmp / "lonely.vek"
    lonely.write_bytes(data)
    with pytest.raises(ValueError, match=r"lonely\.vek: no palette: 'pal/main\.pal' not found") as caught:
        Image.open(lonely)
    # Pillow's callers catch OSError, earlier callers of the plug-in VekLoadError.
    assert isinstance(caught.value, OSError) and isinstance(caught.value, VekLoadError)
    try:
        vekpil.register(palette=pal)
        with Image.open(lonely) as im:
            assert im.n_frames == ref.n_frames
    finally:
        vekpil.register()


def test_bomb_limits_apply_before_decoding(tmp, monkeypatch, sample_dir):
    (tmp / "p.pal").write_bytes(palette_bytes([(1, 2, 3, 255)] * 256))
    big = tmp / "big.vek"
    big.write_bytes(vek_bytes([dict(width=3000, rows=[[]] * 3000)]))
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1_000_000)
    with pytest.raises(Image.DecompressionBombError):
        Image.open(big)


@pytest.mark.parametrize(
    "limit, outcome",
    [(400_000, "error"), (700_000, "warning"), (1_000_000, "opened")],
)
def test_open_holds_the_canvas_to_pillows_pixel_limit(tmp, monkeypatch, limit, outcome):
    # Two one-pixel frames 999 pixels apart: a canvas of 1000 x 1000 pixels,
    # though no frame is large.
    (tmp / "p.pal").write_bytes(palette_bytes([(1, 2, 3, 255)] * 256))
    wide = tmp / "wide.vek"
    dot = dict(width=1, rows=[[(0, [1])]])
    wide.write_bytes(vek_bytes([dot, dict(dot, x_offset=999, y_offset=999)]))
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", limit)
    # Held by the public setting alone, not by a private function of Pillow's.
    monkeypatch.delattr(Image, "_decompression_bomb_check", raising=False)
    if outcome == "error":
        with pytest.raises(Image.DecompressionBombError, match=r"wide\.vek: .*1000x1000"):
            vekpil.open(wide)
    elif outcome == "warning":
        with pytest.warns(Image.DecompressionBombWarning, match=r"wide\.vek: .*1000x1000"):
            vekpil.open(wide).close()
    else:
        with vekpil.open(wide) as im:
            assert im.size == (1000, 1000)


@pytest.mark.parametrize("fmt, mode", [("TGA", "RGBA"), ("TGA", "P"), ("PNG", "RGBA"), ("GIF", "P")])
def test_other_formats_still_open(sample_dir, tmp, fmt, mode):
    picture = Image.new(mode, (7, 5), 3 if mode == "P" else (1, 2, 3, 255))
    path = tmp / f"x.{fmt.lower()}"
    picture.save(path, format=fmt)
    with Image.open(path) as im:
        assert im.format == fmt and im.size == (7, 5)


def test_random_prefixes_never_break_open(sample_dir):
    rng = random.Random(7)
    # Prefixes the plug-in accepts but whose files are no animation.
    crafted = [b"\0\0\0\0\5\0\0\0abcde\xff\xff\xff\x7f", b"FKEV\0\0\0\0\1", b"\0\0\0\0\4\0\0\0a.pa"]
    assert all(vekpil._accept(p) for p in crafted)
    randoms = [
        bytes(rng.randrange(256) for _ in range(16)) + bytes(rng.randrange(256) for _ in range(rng.randrange(64)))
        for _ in range(300)
    ]
    for data in crafted + randoms:
        try:
            with Image.open(io.BytesIO(data)):
                pass
        except UnidentifiedImageError:
            pass


def test_save_through_pillow_and_reopen(sample_dir, tmp):
    with Image.open(sample_dir / "ball.vek") as im:
        frames = [f.copy() for f in ImageSequence.Iterator(im)]
        origin = im.info["origin"]
    # Each frame as its own picture at its offsets, as a game would store it.
    pieces, places = [], []
    for pixels, x, y in module_frames(sample_dir / "ball.vek").placed():
        pieces.append(Image.fromarray(pixels, "RGBA"))
        places.append((x, y))
    pieces[0].save(tmp / "new.vek", save_all=True, append_images=pieces[1:], offsets=places, speed=42,
                   shadows=[False] * 8 + [True], palette=sample_dir / "pal" / "main.pal")
    assert (tmp / "new.pal").is_file()
    with Image.open(tmp / "new.vek") as again:
        assert again.n_frames == len(frames) and again.info["speed"] == 42 and again.info["origin"] == origin
        for before, after in zip(frames, ImageSequence.Iterator(again)):
            assert np.array_equal(np.asarray(before), np.asarray(after.convert("RGBA")))


def test_save_refuses_what_the_format_cannot_hold(sample_dir, tmp):
    wide = Image.new("RGBA", (70000, 1), (255, 0, 0, 255))
    with pytest.raises(ValueError, match="70000"):
        vekpil.save([wide], tmp / "wide.vek")
    assert not (tmp / "wide.vek").exists()
    with pytest.warns(UserWarning, match="duration is not stored"):
        Image.new("RGBA", (2, 2), (1, 2, 3, 255)).save(tmp / "d.vek", duration=100)


def test_frames_are_tiles_of_the_registered_decoder(sample_dir, tmp):
    with Image.open(sample_dir / "ball.vek") as im:
        im.seek(2)
        (tile,) = im.tile
        x, y, w, h = im.info["box"]
        assert (tile.codec_name, tile.extents) == ("VEK", (x, y, x + w, y + h))
        # The tile is made by position (ImageFile._Tile is Pillow's own): each field where Pillow reads it.
        origin = im.info["vek_origin"]
        assert (tile.offset, tile.args) == (origin.header.offset, (origin, "RGBA", 0))
        assert Image.DECODERS["VEK"] is vekpil.VekDecoder
        im.load()
        assert im.tile == []


def test_the_file_is_closed_with_the_image(sample_dir):
    def open_files():
        return len(os.listdir("/proc/self/fd"))

    before = open_files()
    with Image.open(sample_dir / "scene.vek") as im:
        assert open_files() == before + 1
        for frame in ImageSequence.Iterator(im):
            frame.load()
    assert open_files() == before
    im = vekpil.open(sample_dir / "scene.vek")
    im.seek(1)
    im.load()
    im.close()
    assert open_files() == before


@pytest.mark.parametrize("cut", [0.35, 0.8])
def test_a_cut_file_gives_the_modules_pixels(own_samples, cut):
    data = (own_samples / "scene.vek").read_bytes()
    path = own_samples / "cut.vek"
    path.write_bytes(data[: int(len(data) * cut)])
    expected = module_frames(path).arrays
    with Image.open(path) as im:
        assert im.n_frames == len(expected)
        for frame, pixels in zip(ImageSequence.Iterator(im), expected):
            bx, by, bw, bh = frame.info["box"]
            canvas = np.asarray(frame.convert("RGBA"))
            assert np.array_equal(canvas[by : by + bh, bx : bx + bw], pixels)


NOT_VEK = {
    "png": None,  # made in the test
    "text": b"hello, this is not an animation at all\n",
    "empty": b"",
    "cut header": b"FKEV\0\0\0\0\1\5\0",
}


@pytest.mark.parametrize("kind", NOT_VEK)
def test_what_is_not_vek_is_not_identified(sample_dir, tmp, kind):
    data = NOT_VEK[kind]
    if data is None:
        buffer = io.BytesIO()
        Image.new("RGBA", (3, 2)).save(buffer, format="PNG")
        data = buffer.getvalue()
    path = tmp / "x.vek"
    path.write_bytes(data)
    for source in (path, data, io.BytesIO(data)):
        with pytest.raises(UnidentifiedImageError):
            vekpil.open(source, palette=sample_dir / "pal" / "main.pal")
    if kind != "png":
        with pytest.raises(UnidentifiedImageError):
            Image.open(path)


def test_counts_beyond_the_file_are_an_os_error(sample_dir, tmp):
    # The magic says it is an animation; the frame count cannot be true.
    path = tmp / "many.vek"
    path.write_bytes(vek_bytes([dict(width=2, rows=[[(0, [1, 2])]])], background=True, frame_count=1))
    (tmp / "p.pal").write_bytes(palette_bytes([(9, 9, 9, 255)] * 256))
    with pytest.raises(OSError) as caught:
        Image.open(path)
    assert isinstance(caught.value, ValueError) and "many.vek" in str(caught.value)


@pytest.mark.parametrize("fmt", ["GIF", "PNG"])
def test_gif_and_apng_get_the_default_frame_time(sample_dir, tmp, fmt):
    path = tmp / f"ball.{fmt.lower()}"
    with Image.open(sample_dir / "ball.vek") as im:
        assert (im.info["duration"], im.info["loop"]) == (100, 0)
        im.save(path, format=fmt, save_all=True)
    with Image.open(path) as again:
        assert again.n_frames > 1
        assert again.info["loop"] == 0
        assert all(frame.info["duration"] == 100 for frame in ImageSequence.Iterator(again))


def saved_again(samples, name, how):
    """The animation `name` opened with the plug-in and saved back to VEK
    in a new folder of the sample set (its palette reference still finds
    the palette)."""
    folder = samples / "again" / name
    folder.mkdir(parents=True)
    out = folder / "copy.vek"
    with Image.open(samples / f"{name}.vek") as im:
        if how == "image":
            im.save(out, save_all=True)
        else:
            frames = [f.copy() for f in ImageSequence.Iterator(im)]
            frames[0].save(out, save_all=True, append_images=frames[1:])
    return out


@pytest.mark.parametrize("how", ["image", "copies"])
@pytest.mark.parametrize("name", NAMES)
def test_an_unchanged_animation_saves_as_the_builder_writes_it(own_samples, name, how):
    out = saved_again(own_samples, name, how)
    assert sorted(p.name for p in out.parent.iterdir()) == [out.name]  # no palette written
    builder, _ = load_indexed(own_samples / f"{name}.vek", root=own_samples)
    assert out.read_bytes() == builder.to_bytes()


def test_a_changed_frame_is_a_picture_and_the_others_keep_their_records(own_samples):
    source = own_samples / "ball.vek"
    with Image.open(source) as im:
        frames = [f.copy() for f in ImageSequence.Iterator(im)]
        ox, oy = im.info["origin"]
    x, y, w, h = frames[1].info["box"]
    colour = frames[1].getpixel((x + w // 2, y + h // 2))
    frames[0].putpixel((0, 0), colour)
    out = own_samples / "changed.vek"
    frames[0].save(out, save_all=True, append_images=frames[1:], offsets=(-ox, -oy))
    before, _ = load_indexed(source)
    after, _ = load_indexed(out)
    assert after.reference == before.reference and after.speed == before.speed

    def records(frames):
        return [(f.offset_x, f.offset_y, f.shadow, f.unk1, f.unk2, f.frame_size, f.indices.tolist()) for f in frames]

    assert records(after.frames[1:]) == records(before.frames[1:])
    first = after.frames[0]
    assert (first.offset_x, first.offset_y, first.width, first.height) == (-ox, -oy, *frames[0].size)
    with Image.open(out) as again:
        assert np.array_equal(np.asarray(again.convert("RGBA")), np.asarray(frames[0]))


@pytest.fixture(scope="module")
def converted_frames(sample_dir, tmp_path_factory):
    """The sample set converted to GIF and APNG with every frame played,
    as the plug-in shows them: the folder of the pictures."""
    from vekanim_tools.convert import command as convert

    out = tmp_path_factory.mktemp("pillow-played")
    argv = [str(sample_dir), "-o", str(out), "-f", "gif,apng,json", "--shadows", "frames", "--background", "skip",
            "--no-progress"]
    assert convert.main(argv) == 0
    return out


def _gif_parity(got, want, source):
    """Where the animation's own pixel is fully clear or opaque, Pillow's
    GIF shows what the converter's does (translucent colours are reduced
    differently by the two encoders; a clear pixel's colour means nothing)."""
    sure = (source[..., 3] == 0) | (source[..., 3] == 255)
    if not np.array_equal(got[..., 3][sure], want[..., 3][sure]):
        return False
    # Pillow's encoder reduces the colours a little as well (by up to 17 levels here).
    opaque = sure & (want[..., 3] == 255)
    return bool((np.abs(got[opaque].astype(int) - want[opaque].astype(int)) <= 24).all())


PILLOW_WRITERS = {"GIF": ("animation.gif", _gif_parity), "PNG": ("animation.apng", lambda a, b, _: np.array_equal(a, b))}


@pytest.mark.parametrize("fmt", PILLOW_WRITERS)
@pytest.mark.parametrize("name", NAMES)
def test_pillows_own_gif_and_apng_play_as_the_converters(sample_dir, converted_frames, tmp, name, fmt):
    picture, same = PILLOW_WRITERS[fmt]
    ours = tmp / f"pillow.{fmt.lower()}"
    played = sidecar(converted_frames, name)["animation"]
    with Image.open(sample_dir / f"{name}.vek") as im:
        assert im.info["disposal"] == 2
        # The converter plays a background frame under the others, never
        # alone, on the canvas of the frames that play: the same box here.
        x, y = (o - played[f"origin_{a}"] for o, a in zip(im.info["origin"], "xy"))
        box = (x, y, x + played["width"], y + played["height"])
        frames = [f.copy().crop(box) for f in ImageSequence.Iterator(im) if not f.info["background"]]
        source = [np.asarray(f.convert("RGBA")) for f in frames]
        frames[0].save(ours, format=fmt, save_all=True, append_images=frames[1:])
    theirs = converted_frames / name / picture
    with Image.open(ours) as a, Image.open(theirs) as b:
        assert a.n_frames == b.n_frames == len(source)
        for i in range(a.n_frames):
            a.seek(i)
            b.seek(i)
            assert same(np.asarray(a.convert("RGBA")), np.asarray(b.convert("RGBA")), source[i]), f"frame {i}"


def _opened(path, how):
    """`path` opened in mode "PA" in each documented way."""
    if how == "open":
        return vekpil.open(path, mode="PA")
    if how == "register":
        vekpil.register(mode="PA")
        try:
            return Image.open(path)
        finally:
            vekpil.register()
    im = Image.open(path)
    assert im.draft("PA", None) == ("PA", (0, 0, *im.size))
    return im


@pytest.mark.parametrize("how", ["open", "register", "draft"])
@pytest.mark.parametrize("name", NAMES)
def test_palette_indices_open_with_the_animations_colours(sample_dir, name, how):
    built, _ = load_indexed(sample_dir / f"{name}.vek")
    colours = built.palette
    with _opened(sample_dir / f"{name}.vek", how) as im:
        assert im.mode == "PA"
        for i, frame in enumerate(ImageSequence.Iterator(im)):
            x, y, w, h = frame.info["box"]
            pixels = np.asarray(frame)
            assert pixels.shape == (im.size[1], im.size[0], 2)
            want = built.frames[i].indices
            box = pixels[y : y + h, x : x + w]
            assert np.array_equal(box[..., 1] == 255, want >= 0)
            assert np.array_equal(np.where(want >= 0, box[..., 0].astype(np.int16), -1), want)
            assert pixels[..., 1].sum() == (want >= 0).sum() * 255  # nothing covered outside the box
            assert bytes(frame.getpalette("RGBA")) == bytes(c for rgba in colours for c in rgba)


CLEAR_PALETTE = [(9, 9, 9, 255), (0, 0, 0, 0), (200, 10, 10, 255), (10, 200, 10, 128)] + [(5, 5, 5, 255)] * 252


def test_mode_p_marks_uncovered_pixels_with_the_clear_colour(tmp):
    (tmp / "p.pal").write_bytes(palette_bytes(CLEAR_PALETTE))
    path = tmp / "a.vek"
    path.write_bytes(vek_bytes([dict(width=4, rows=[[(1, [2, 3])], [(0, [0, 2, 2, 3])]])], background=False))
    with vekpil.open(path, mode="P") as im:
        assert (im.mode, im.info["transparency"]) == ("P", 1)
        assert np.asarray(im).tolist() == [[1, 2, 3, 1], [0, 2, 2, 3]]
        # As colours, the same pixels the plug-in draws in RGBA.
        with vekpil.open(path) as colours:
            assert np.array_equal(np.asarray(im.convert("RGBA")), np.asarray(colours))


def test_mode_p_is_refused_without_a_clear_colour_and_unknown_modes_always(tmp):
    (tmp / "p.pal").write_bytes(palette_bytes([(9, 9, 9, 255)] * 256))
    path = tmp / "a.vek"
    path.write_bytes(vek_bytes([dict(width=2, rows=[[(0, [1, 2])]])], background=False))
    with pytest.raises(vekpil.VekImageError, match=r"a\.vek: no fully clear colour.*\"PA\""):
        vekpil.open(path, mode="P")
    with pytest.raises(ValueError, match="'L'"):
        vekpil.open(path, mode="L")
    with pytest.raises(ValueError, match="'L'"):
        vekpil.register(mode="L")


@pytest.mark.parametrize("mode", ["P", "PA"])
def test_indexed_pictures_saved_as_vek_keep_their_indices(tmp, mode):
    indices = np.array([[1, 2, 3], [0, 3, 1]], np.uint8)
    if mode == "P":
        picture = Image.fromarray(indices, "P")
        picture.info["transparency"] = 1
        covered = indices != 1
    else:
        covered = indices != 1
        picture = Image.fromarray(np.stack([indices, np.where(covered, 255, 0).astype(np.uint8)], -1), "PA")
    picture.putpalette(bytes(c for rgba in CLEAR_PALETTE for c in rgba), "RGBA")
    out = tmp / "indexed.vek"
    vekpil.save([picture], out, offsets=(3, -2), palette_out=tmp / "indexed.pal")
    built, _ = load_indexed(out)
    colours = list(built.palette)
    frame = built.frames[0]
    assert (frame.offset_x, frame.offset_y) == (3, -2)
    assert frame.indices.tolist() == np.where(covered, indices, -1).tolist()
    assert colours[:4] == CLEAR_PALETTE[:4]


def test_saving_where_the_palette_reference_leads_nowhere_is_refused(own_samples, tmp):
    away = tmp / "elsewhere"
    away.mkdir()
    vekpil.register(root=tmp)
    with Image.open(own_samples / "ball.vek") as im:
        with pytest.raises(ValueError, match=r"copy\.vek: its palette reference 'pal/main\.pal' leads to no palette"):
            im.save(away / "copy.vek", save_all=True)
    assert list(away.iterdir()) == []
