"""The Godot resource read back as text: one AtlasTexture per frame of the
sheet's JSON, its region the frame's rectangle in the sheet and its margin
the place on the common canvas, the animations those of the JSON's tags at
the rate asked for; it needs no sheet format to find its sheet."""

import json
import re

import pytest

pytest.importorskip("PIL")

from vekanim_tools import convert  # noqa: E402
from vekanim_tools.convert.godot import GODOT_FILE  # noqa: E402
from vekwriter import palette_bytes, vek_bytes  # noqa: E402

SECTION = re.compile(r'^\[(\w+) type="(\w+)"(?: path="([^"]*)")? id="(\w+)"\]$')


def read_resource(path):
    """{id: (type, {key: value text})} of every sub-resource, the external
    resources' paths and the text of the animations."""
    subs, paths, current = {}, {}, None
    animations = None
    for line in path.read_text().splitlines():
        found = SECTION.match(line)
        if found:
            kind, type_, where, ident = found.groups()
            if kind == "ext_resource":
                paths[ident] = where
            else:
                current = subs.setdefault(ident, (type_, {}))
        elif line.startswith("animations = "):
            animations = line.removeprefix("animations = ")
        elif " = " in line and current is not None:
            key, value = line.split(" = ", 1)
            current[1][key] = value
    return subs, paths, animations


def rect(text):
    return [int(v) for v in re.fullmatch(r"Rect2\((-?\d+), (-?\d+), (-?\d+), (-?\d+)\)", text).groups()]


@pytest.mark.parametrize("options", [[], ["--trim", "--pack"], ["--shadows", "skip", "--fps", "12.5", "--loop", "3"]])
def test_every_frame_keeps_its_region_and_place(tmp, options):
    colors = [(0, 0, 0, 0), (200, 10, 10, 255), (10, 200, 10, 128)]
    (tmp / "p.pal").write_bytes(palette_bytes(colors))
    frames = [
        dict(width=5, x_offset=10, y_offset=3, rows=[[], [(2, [1, 2])]]),
        dict(width=0, x_offset=-4),  # no pixels: a texture of its own
        dict(width=3, x_offset=-2, y_offset=-6, shadow=True, rows=[[(0, [2, 2, 2])]]),
        dict(width=2, x_offset=4, y_offset=0, rows=[[(0, [1, 1])], [(1, [2])]]),
    ]
    (tmp / "hop.vek").write_bytes(vek_bytes(frames))
    out = tmp / "o"
    assert convert.main([str(tmp / "hop.vek"), "-o", str(out), "-f", "godot,sheet", "--sheet-json", "tagged",
                         "--no-progress", *options]) == 0
    folder = out / "hop"
    doc = json.loads((folder / "sheet.json").read_text())
    subs, paths, animations = read_resource(folder / GODOT_FILE)
    assert list(paths.values()) == ["sheet.png"]
    for key, entry in doc["frames"].items():
        type_, fields = subs[f"frame_{key}"]
        assert type_ == "AtlasTexture"
        size = entry["sourceSize"]
        region, margin = rect(fields["region"]), rect(fields["margin"])
        # Region plus margin make the canvas: every frame has its size.
        assert (region[2] + margin[2], region[3] + margin[3]) == (size["w"], size["h"])
        r, place = entry["frame"], entry["spriteSourceSize"]
        if r["w"] and r["h"]:
            assert fields["atlas"] == f'ExtResource("{next(iter(paths))}")'
            assert region == [r["x"], r["y"], r["w"], r["h"]] and margin[:2] == [place["x"], place["y"]]
        else:
            assert subs[fields["atlas"][13:-2]][0] == "ImageTexture" and region == [0, 0, 1, 1]
    made = re.findall(r'\{"frames": \[(.*?)\], "loop": (\w+), "name": &"([^"]+)", "speed": ([\d.]+)\}', animations)
    tags = doc["meta"]["frameTags"]
    assert [name for *_, name, _ in made] == [t["name"] for t in tags]
    fps = float(options[options.index("--fps") + 1]) if "--fps" in options else 10.0
    for (frames_text, loop, name, speed), tag in zip(made, tags):
        assert re.findall(r'SubResource\("frame_(\d+)"\)', frames_text) == [
            str(k) for k in range(tag["from"], tag["to"] + 1)]
        assert (loop, float(speed)) == ("false" if "--loop" in options else "true", fps)


def test_the_sheet_is_written_for_it_and_kept_when_up_to_date(tmp, sample_set):
    out = tmp / "o"
    ball = sample_set / "ball.vek"
    assert convert.main([str(ball), "-o", str(out), "-f", "godot,json", "--no-progress"]) == 0
    names = sorted(p.name for p in (out / "ball").iterdir())
    assert names == ["animation.json", "sheet.png", GODOT_FILE]
    record = json.loads((out / "ball" / "animation.json").read_text())
    assert record["godot"] == {"file": GODOT_FILE, "sheet": "sheet.png"} and record["sheet"]["file"] == "sheet.png"
    # Up to date: nothing is written again.
    stamp = (out / "ball" / GODOT_FILE).stat().st_mtime_ns
    assert convert.main([str(ball), "-o", str(out), "-f", "godot,json", "--no-progress"]) == 0
    assert (out / "ball" / GODOT_FILE).stat().st_mtime_ns == stamp
