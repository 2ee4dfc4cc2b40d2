"""Shadow frames in GIF and APNG: --shadows under|skip|frames."""

import json
import os
import pathlib

import numpy as np
import pytest

pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

from frames import decode_all, module_frames, sidecar  # noqa: E402
from vekanim_tools import convert, samples  # noqa: E402
from vekanim_tools.convert.canvas import shadow_pairs  # noqa: E402
from vekanim_tools.convert.freshness import DIGEST_KEY  # noqa: E402
from vekanim_tools.convert.godot import GODOT_FILE  # noqa: E402

MODES = ["under", "skip", "frames"]


@pytest.fixture(scope="module")
def converted(tmp_path_factory, sample_set):
    """The sample set converted in every shadow mode: (samples, {mode: pictures})."""
    root = pathlib.Path(os.path.realpath(tmp_path_factory.mktemp("shadows")))
    src = sample_set
    outs = {}
    for mode in MODES:
        outs[mode] = root / mode
        assert convert.main([str(src), "-o", str(outs[mode]), "--shadows", mode, "--no-progress"]) == 0
    return src, outs


def over(dst, src):
    """Porter-Duff "over" of float RGBA arrays (0..1)."""
    a = src[..., 3:] + dst[..., 3:] * (1 - src[..., 3:])
    rgb = np.where(a > 0, (src[..., :3] * src[..., 3:] + dst[..., :3] * dst[..., 3:] * (1 - src[..., 3:])) / np.maximum(a, 1e-9), 0)
    return np.concatenate([rgb, a], axis=-1)


def placed(meta, arrays, i):
    """Frame i alone on the canvas, as floats."""
    anim, f = meta["animation"], meta["frames"][i]
    canvas = np.zeros((anim["height"], anim["width"], 4))
    x, y = anim["origin_x"] + f["offset_x"], anim["origin_y"] + f["offset_y"]
    canvas[y : y + f["height"], x : x + f["width"]] = arrays[i] / 255
    return canvas


def test_under_draws_the_single_shadow_translucently_beneath_every_sprite_frame(converted):
    src, outs = converted
    arrays, *_ = module_frames(src / "ball.vek")
    meta = sidecar(outs["under"], "ball")
    anim = meta["animation"]
    assert anim["frames"] == list(range(8)) and anim["shadows_under"] == [8] * 8 and anim["shadow_opacity"] == 0.5
    decoded = decode_all(outs["under"] / "ball" / "animation.apng")
    assert len(decoded) == 8
    for i, (got, _) in enumerate(decoded):
        shadow = placed(meta, arrays, 8)
        shadow[..., 3] *= 0.5
        want = over(shadow, placed(meta, arrays, i))
        assert np.abs(got / 255 - want).max() <= 2 / 255
    # The shadow is seen where no sprite covers it: half-transparent black.
    first = decoded[0][0]
    seen = first[..., 3] == 128
    assert seen.any() and (first[seen][:, :3] == 0).all()


def test_skip_leaves_shadow_frames_out(converted):
    src, outs = converted
    arrays, *_ = module_frames(src / "ball.vek")
    meta = sidecar(outs["skip"], "ball")
    assert meta["animation"]["frames"] == list(range(8)) and meta["animation"]["shadows_under"] is None
    decoded = decode_all(outs["skip"] / "ball" / "animation.apng")
    assert [np.array_equal(got, placed(meta, arrays, i) * 255) for i, (got, _) in enumerate(decoded)] == [True] * 8


@pytest.mark.parametrize("mode", ["under", "skip"])
def test_frame_pictures_sheets_and_shadowless_animations_stay_as_they_are(converted, mode):
    _, outs = converted
    for path in outs["frames"].rglob("*"):
        other = outs[mode] / path.relative_to(outs["frames"])
        if path.name == "animation.json" and path.parent.name != "ball":
            # The same but for the digest of the options it was made with.
            mine, theirs = json.loads(path.read_text()), json.loads(other.read_text())
            assert mine.pop(DIGEST_KEY) != theirs.pop(DIGEST_KEY)
            assert mine == theirs, path
        elif path.is_file() and not (path.parent.name == "ball" and (path.name.startswith("animation.")
                                                                   or path.name == GODOT_FILE)):
            # (The Godot resource's "play" holds the frames that play.)
            assert path.read_bytes() == other.read_bytes(), path
    assert len(decode_all(outs["frames"] / "ball" / "animation.apng")) == 9


@pytest.mark.parametrize(
    "sprites, shadows, pairs",
    [
        (3, 3, [10, 11, 12]),  # as many: in order
        (3, 1, [10, 10, 10]),  # one: under every frame
        (3, 2, None),  # other counts: played as frames
        (1, 2, None),
        (0, 1, None),
        (2, 0, None),
    ],
)
def test_pairing_rule(sprites, shadows, pairs):
    got = shadow_pairs([f"s{i}" for i in range(sprites)], [10 + i for i in range(shadows)])
    assert got == pairs


def test_shadow_opacity_option(converted, tmp):
    src, _ = converted
    out = tmp / "out"
    args = [str(src / "ball.vek"), "-o", str(out), "--shadows", "under", "--formats", "apng", "--no-progress"]
    assert convert.main([*args, "--shadow-opacity", "25"]) == 0
    got = decode_all(out / "ball" / "animation.apng")[0][0]
    assert 64 in got[..., 3] and 128 not in got[..., 3]
    with pytest.raises(SystemExit):
        convert.main([*args, "--shadow-opacity", "101"])
