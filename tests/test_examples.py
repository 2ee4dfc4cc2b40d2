"""The scripts in examples/ run on the project's sample animations and do
what they say."""

import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from frames import module_frames
from vekanim_tools.build.commit import LOCK_NAME

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture(scope="module")
def samples(sample_set):
    return sample_set


@pytest.fixture
def run(child_env):
    """Runs an example script; it must succeed without a word on stderr."""
    def run(script, *args):
        r = subprocess.run([sys.executable, str(EXAMPLES / script), *map(str, args)], capture_output=True,
                           text=True, timeout=120, env=child_env)
        assert (r.returncode, r.stderr) == (0, "")
        return r.stdout
    return run


@pytest.mark.parametrize("name", ["ball.vek", "effects/spinner.vek", "scene.vek"])
def test_inspect_animation(samples, run, name):
    rendered, data, *_ = module_frames(samples / name)
    lines = run("inspect_animation.py", samples / name).splitlines()
    frames = data.frames
    assert [line.split(":")[0] for line in lines[2:-1]] == [f"frame {i}" for i in range(len(frames))]
    assert sum("shadow" in line for line in lines[2:-1]) == sum(1 for f in frames if f.is_shadow)
    assert lines[-1] == f"{len(rendered)} images rendered"


@pytest.mark.parametrize("name", ["ball.vek", "scene.vek"])
def test_film_strip_holds_every_frame_whole(samples, run, tmp_path, name):
    frames, *_ = module_frames(samples / name)
    run("film_strip.py", samples / name, tmp_path / "strip.png")
    strip = np.asarray(Image.open(tmp_path / "strip.png").convert("RGBA"))
    assert strip.shape[1] % len(frames) == 0
    # Nothing is cut off or drawn twice: the strip holds exactly the
    # frames' visible pixels, colour for colour.
    def visible(a):
        return sorted(map(tuple, a.reshape(-1, 4)[a.reshape(-1, 4)[:, 3] > 0].tolist()))
    assert visible(strip) == sorted(p for f in frames for p in visible(f))


def test_make_variant(samples, run, tmp_path):
    root = tmp_path / "mod"
    (root / "units").mkdir(parents=True)
    (root / "pal").mkdir()
    out, pal = root / "units" / "ball.vek", root / "pal" / "ball-red.pal"
    run("make_variant.py", samples / "ball.vek", root, out, pal, "--speed", 7, "--move", 3, -2, "--swap", 1, 2)
    original, variant = module_frames(samples / "ball.vek"), module_frames(out)
    a, b = original.data, variant.data
    assert b.info.speed == 7
    assert [(f.x_offset + 3, f.y_offset - 2) for f in a.frames] == [(f.x_offset, f.y_offset) for f in b.frames]
    colors = [(c.r, c.g, c.b, c.a) for c in a.palette.colors()]
    colors[1], colors[2] = colors[2], colors[1]
    assert [(c.r, c.g, c.b, c.a) for c in b.palette.colors()] == colors
    assert b.palette.location() == "pal/ball-red.pal"


def test_make_variant_leaves_a_shared_palette_alone(samples, tmp_path, child_env):
    """Pointed at the palette the samples share, the recolour is refused and
    nothing changes; the other animations still load."""
    import shutil

    root = tmp_path / "game"
    shutil.copytree(samples, root)
    shared = next(p for p in root.rglob("*.pal"))

    def game_files():
        # The builder's lock files (kept, never removed) are not the game's data.
        return {p: p.read_bytes() for p in root.rglob("*") if p.is_file() and p.name != LOCK_NAME}

    before = game_files()
    r = subprocess.run([sys.executable, str(EXAMPLES / "make_variant.py"), str(root / "ball.vek"), str(root),
                        str(root / "ball2.vek"), str(shared), "--swap", "1", "2"],
                       capture_output=True, text=True, timeout=120, env=child_env)
    assert r.returncode == 1 and "a different palette file is there" in r.stderr
    assert game_files() == before
