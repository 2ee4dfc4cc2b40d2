"""The Godot output in the real engine: a project made in a temporary folder
around a converted animation is imported (godot --headless --import), then
each of its animations is drawn by an AnimatedSprite2D in a window under
Xvfb (the opengl3 renderer on software Mesa: the headless renderer draws
nothing), frame by frame, and the window's pixels are compared with the
module's frames placed on the canvas, the frame times with the sheet
JSON's."""

import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

from child import program_env  # noqa: E402
from placed import origin, over_colour  # noqa: E402

from vekanim_tools import convert  # noqa: E402
from vekanim_tools.convert.godot import GODOT_FILE  # noqa: E402
from vekanim_tools.native import load_frames  # noqa: E402

GODOT = "godot"
# What the window shows where no frame draws.
CLEAR = (255, 0, 255)

PROJECT = """config_version=5

[application]
config/name="check"

[display]
window/size/viewport_width={width}
window/size/viewport_height={height}

[rendering]
renderer/rendering_method="gl_compatibility"
renderer/rendering_method.mobile="gl_compatibility"
textures/canvas_textures/default_texture_filter=0
environment/defaults/default_clear_color=Color(1, 0, 1, 1)
"""

# Draws every frame of every animation of the resource and saves the
# window's picture of it; writes each animation's frame times and loop.
DRAW = """extends SceneTree

func _initialize() -> void:
    _draw.call_deferred()

func _draw() -> void:
    var job: Dictionary = JSON.parse_string(FileAccess.get_file_as_string("res://job.json"))
    var frames: SpriteFrames = load(job["resource"])
    var sprite := AnimatedSprite2D.new()
    sprite.sprite_frames = frames
    sprite.centered = false
    sprite.offset = Vector2(-job["origin_x"], -job["origin_y"])
    sprite.position = Vector2(job["origin_x"], job["origin_y"])
    root.add_child(sprite)
    var report := {}
    for name in frames.get_animation_names():
        var times := []
        sprite.animation = name
        for i in frames.get_frame_count(name):
            sprite.frame = i
            await RenderingServer.frame_post_draw
            await RenderingServer.frame_post_draw
            root.get_texture().get_image().save_png("%s/%s-%d.png" % [job["shots"], name, i])
            times.append(1000.0 * frames.get_frame_duration(name, i) / frames.get_animation_speed(name))
        report[name] = {"times": times, "loop": frames.get_animation_loop(name)}
    FileAccess.open(job["report"], FileAccess.WRITE).store_string(JSON.stringify(report))
    quit()
"""


@pytest.fixture(scope="module")
def godot():
    for tool in (GODOT, "Xvfb"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (tools/test-packages.txt lists godot and xvfb)")
    return shutil.which(GODOT)


@pytest.fixture(scope="module")
def display(godot):
    """The name of a virtual X display (Xvfb) that the test's windows go to."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=program_env())
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    assert number, "Xvfb did not start"
    yield f":{number}"
    server.terminate()
    server.wait(timeout=30)


def run_godot(godot, home, *args, display=None):
    env = program_env(HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_CONFIG_HOME=str(home / "config"),
                      XDG_CACHE_HOME=str(home / "cache"))
    if display is not None:
        env["DISPLAY"] = display
    done = subprocess.run([godot, *args], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.stdout + done.stderr)[-3000:]
    return done


@pytest.mark.parametrize(
    "name, options",
    [
        ("ball", ["--trim", "--pack", "--shadows", "skip"]),
        ("ball", ["--fps", "30", "--loop", "2"]),
        ("scene", ["--trim"]),
    ],
)
def test_godot_draws_every_animation_as_the_module_does(godot, display, sample_set, tmp, name, options):
    project = tmp / "project"
    out = project / "art"
    assert convert.main([str(sample_set / f"{name}.vek"), "-o", str(out), "--sheet-json", "tagged",
                         "-f", "godot,sheet", "--no-progress", *options]) == 0
    folder = out / name
    doc = json.loads((folder / "sheet.json").read_text())
    entries = doc["frames"]
    size = entries["0"]["sourceSize"]
    width, height = size["w"], size["h"]
    module = {f.index: f for f in load_frames(str(sample_set / f"{name}.vek")).frames}
    origin_x, origin_y = origin(module.values())
    shots = tmp / "shots"
    shots.mkdir()
    (project / "project.godot").write_text(PROJECT.format(width=width, height=height))
    (project / "draw.gd").write_text(DRAW)
    (project / "job.json").write_text(json.dumps({
        "resource": f"res://art/{name}/{GODOT_FILE}", "origin_x": origin_x, "origin_y": origin_y,
        "shots": str(shots), "report": str(tmp / "report.json"),
    }))
    home = tmp / "home"
    run_godot(godot, home, "--headless", "--path", str(project), "--import")
    run_godot(godot, home, "--path", str(project), "--rendering-driver", "opengl3", "--audio-driver", "Dummy",
              "--script", "res://draw.gd", display=display)
    report = json.loads((tmp / "report.json").read_text())

    tags = {t["name"]: t for t in doc["meta"]["frameTags"]}
    assert sorted(report) == sorted(tags)
    for anim, made in report.items():
        keys = doc["animations"][f"{name}/{anim}"]
        assert len(made["times"]) == len(keys), anim
        assert made["loop"] == ("--loop" not in options)
        for i, key in enumerate(keys):
            entry = entries[key]
            frame = module[int(re.fullmatch(r"frame_(\d+)\.png", entry["filename"])[1])]
            place = (frame.offset_x + origin_x, frame.offset_y + origin_y)
            want = over_colour(frame, (width, height), place, CLEAR)
            with Image.open(shots / f"{anim}-{i}.png") as shot:
                got = np.asarray(shot.convert("RGB"))[:height, :width].astype(float)
            assert np.abs(got - want).max() <= 2, f"{anim} frame {i}"
            assert abs(made["times"][i] - entry["duration"]) < 1, f"{anim} frame {i}"
