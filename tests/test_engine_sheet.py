"""The sprite sheet's JSON for engines (--sheet-json), trimming and packing:
every frame rebuilt from sheet.png and sheet.json alone, as an engine does,
is the module's rendering at its offsets on one common canvas."""

import json
import os
import pathlib
import tomllib

import numpy as np
import pytest

pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

import vekanim  # noqa: E402
from vekanim_tools import convert, samples  # noqa: E402
from frames import module_frames, picture_rgba  # noqa: E402
from vekwriter import palette_bytes, vek_bytes  # noqa: E402

SAMPLES = ["ball", "effects/spinner", "scene"]
# The version, where it is written once.
VERSION = tomllib.loads((pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())["project"][
    "version"]
SHEET_OPTIONS = [[], ["--trim"], ["--pack"], ["--trim", "--pack"], ["--trim", "--pack", "--padding", "3"],
                 ["--trim", "--columns", "2", "--padding", "1"], ["--pack", "--background", "skip"]]


@pytest.fixture(scope="module")
def sample_dir(sample_set):
    return sample_set


def run(src, out, *args):
    # The palettes of the sample set are in samples/pal.
    assert convert.main([str(src), "-o", str(out), "--no-progress", "--root", str(src.parent.parent), *args]) == 0
    return out


def entries(doc):
    """(filename, entry) of every frame, in order, from either layout."""
    frames = doc["frames"]
    if isinstance(frames, list):
        return [(f["filename"], {k: v for k, v in f.items() if k != "filename"}) for f in frames]
    return list(frames.items())


def engine_rebuild(folder):
    """Every frame as an engine draws it from the sheet and its JSON only:
    the `frame` rectangle cut from the sheet, placed by `spriteSourceSize`
    on a `sourceSize` canvas when `trimmed` (else it is the whole canvas).
    Returns {filename: canvas}, the origin (from the pivot), the canvas
    size and the JSON."""
    doc = json.loads((folder / "sheet.json").read_text())
    meta = doc["meta"]
    sheet = picture_rgba(folder / meta["image"])
    assert sheet.shape == (meta["size"]["h"], meta["size"]["w"], 4)
    used = np.zeros(sheet.shape[:2], np.int32)
    out, origins = {}, set()
    for name, e in entries(doc):
        assert e["rotated"] is False
        r, source, place = e["frame"], e["sourceSize"], e["spriteSourceSize"]
        assert 0 <= r["x"] and r["x"] + r["w"] <= sheet.shape[1] and 0 <= r["y"] and r["y"] + r["h"] <= sheet.shape[0]
        used[r["y"] : r["y"] + r["h"], r["x"] : r["x"] + r["w"]] += 1
        piece = sheet[r["y"] : r["y"] + r["h"], r["x"] : r["x"] + r["w"]]
        canvas = np.zeros((source["h"], source["w"], 4), np.uint8)
        if e["trimmed"]:
            x, y = place["x"], place["y"]
            assert (place["w"], place["h"]) == (r["w"], r["h"])
        else:
            x, y = 0, 0
            assert (r["w"], r["h"]) == (source["w"], source["h"])
        assert 0 <= x and x + r["w"] <= source["w"] and 0 <= y and y + r["h"] <= source["h"]
        canvas[y : y + r["h"], x : x + r["w"]] = piece
        out[name] = canvas
        ox, oy = e["pivot"]["x"] * source["w"], e["pivot"]["y"] * source["h"]
        origins.add((round(ox), round(oy), source["w"], source["h"]))
        assert abs(ox - round(ox)) < 1e-9 and abs(oy - round(oy)) < 1e-9
    # One canvas and one pivot for the whole animation; no two frames share
    # sheet pixels.
    assert len(origins) == 1
    assert used.max(initial=0) <= 1
    ox, oy, w, h = origins.pop()
    return out, (ox, oy), (w, h), doc


def expected(frames, origin, size):
    """The module's frames, each at origin + offset on a canvas of `size`."""
    w, h = size
    out = []
    for arr, ox, oy in frames:
        canvas = np.zeros((h, w, 4), np.uint8)
        if arr.size:
            x, y = origin[0] + ox, origin[1] + oy
            assert 0 <= x and x + arr.shape[1] <= w and 0 <= y and y + arr.shape[0] <= h
            canvas[y : y + arr.shape[0], x : x + arr.shape[1]] = arr
        out.append(canvas)
    return out


def clear_is_clear(a):
    """Pixels of alpha 0 as (0, 0, 0, 0): trimming drops clear pixels
    whatever colour they hold."""
    a = a.copy()
    a[a[..., 3] == 0] = 0
    return a


def check_sheet(folder, frames, trim):
    got, origin, size, doc = engine_rebuild(folder)
    want = expected(frames, origin, size)
    names = [f"frame_{i:03d}.png" for i in range(len(frames))]
    assert list(got) == names
    for name, a, b in zip(names, got.values(), want):
        if trim:
            a, b = clear_is_clear(a), clear_is_clear(b)
        assert np.array_equal(a, b), name
    # The canvas is the smallest that holds every frame with pixels.
    placed = [(origin[0] + ox, origin[1] + oy, arr.shape[1], arr.shape[0]) for arr, ox, oy in frames if arr.size]
    assert min(x for x, *_ in placed) == 0 and min(y for _, y, *_ in placed) == 0
    assert max(x + w for x, _, w, _ in placed) == size[0] and max(y + h for _, y, _, h in placed) == size[1]
    return doc


@pytest.mark.parametrize("name", SAMPLES)
@pytest.mark.parametrize("options", SHEET_OPTIONS, ids=" ".join)
@pytest.mark.parametrize("kind", ["array", "hash"])
def test_engine_rebuilds_every_frame_from_the_sheet(sample_dir, tmp, name, options, kind):
    out = run(sample_dir / f"{name}.vek", tmp, "-f", "sheet,json", "--sheet-json", kind, *options)
    folder = out / pathlib.Path(name).name
    frames = module_frames(sample_dir / f"{name}.vek").placed()
    doc = check_sheet(folder, frames, "--trim" in options)
    assert isinstance(doc["frames"], list if kind == "array" else dict)
    meta = doc["meta"]
    assert meta["app"] == "vekanim_tools"
    assert meta["version"] == vekanim.__version__ == VERSION
    assert (meta["image"], meta["format"], meta["scale"]) == ("sheet.png", "RGBA8888", "1")
    assert all(e["duration"] == 100 for _, e in entries(doc))
    # The project's own sidecar gives the same sheet places and sizes.
    side = json.loads((folder / "animation.json").read_text())
    assert side["sheet"]["json"] == "sheet.json"
    assert (side["sheet"]["width"], side["sheet"]["height"]) == (meta["size"]["w"], meta["size"]["h"])
    for f, (_, e) in zip(side["frames"], entries(doc)):
        s = f["sheet"]
        assert (s["x"], s["y"], s["width"], s["height"]) == tuple(e["frame"][k] for k in "xywh")
    grid = side["sheet"]["columns"] is not None
    assert grid == ("--pack" not in options)


@pytest.mark.parametrize("name", SAMPLES)
@pytest.mark.parametrize("options", SHEET_OPTIONS[1:], ids=" ".join)
def test_sidecar_places_rebuild_the_trimmed_or_packed_sheet(sample_dir, tmp, name, options):
    """The project's own sidecar alone rebuilds the sheet: each frame's
    rectangle, cut at trim_x/trim_y from the frame, at its sheet place."""
    folder = run(sample_dir / f"{name}.vek", tmp, "-f", "sheet,json", *options) / pathlib.Path(name).name
    side = json.loads((folder / "animation.json").read_text())
    sheet = picture_rgba(folder / "sheet.png")
    want = np.zeros_like(sheet)
    for f, (arr, _, _) in zip(side["frames"], module_frames(sample_dir / f"{name}.vek").placed()):
        s = f["sheet"]
        tx, ty = s.get("trim_x", 0), s.get("trim_y", 0)
        assert ("trim_x" in s) == ("--trim" in options)
        want[s["y"] : s["y"] + s["height"], s["x"] : s["x"] + s["width"]] = arr[ty : ty + s["height"],
                                                                                  tx : tx + s["width"]]
    assert np.array_equal(clear_is_clear(sheet), clear_is_clear(want))
    if "--trim" in options:
        # Only clear pixels were cut off.
        visible = sum(int((arr[..., 3] > 0).sum()) for arr, _, _ in module_frames(sample_dir / f"{name}.vek").placed())
        assert int((sheet[..., 3] > 0).sum()) == visible
        assert sum(f["sheet"]["width"] * f["sheet"]["height"] for f in side["frames"]) < sum(
            f["width"] * f["height"] for f in side["frames"])


@pytest.mark.parametrize("name", SAMPLES)
def test_without_trim_or_pack_the_sheet_is_unchanged(sample_dir, tmp, name):
    plain = run(sample_dir / f"{name}.vek", tmp / "plain", "-f", "sheet,json")
    engine = run(sample_dir / f"{name}.vek", tmp / "engine", "-f", "sheet,json", "--sheet-json", "hash")
    leaf = pathlib.Path(name).name
    assert (plain / leaf / "sheet.png").read_bytes() == (engine / leaf / "sheet.png").read_bytes()
    side = json.loads((plain / leaf / "animation.json").read_text())
    assert "json" not in side["sheet"] and side["sheet"]["columns"] is not None
    assert all(set(f["sheet"]) == {"x", "y", "width", "height"} for f in side["frames"])


@pytest.mark.parametrize(
    "name, tags",
    [
        ("ball", [("play", 0, 8), ("shadow", 8, 8)]),
        ("effects/spinner", [("play", 0, 11)]),
        ("scene", [("play", 0, 5), ("background", 6, 6)]),
    ],
)
def test_frame_tags_mark_play_shadow_and_background(sample_dir, tmp, name, tags):
    folder = run(sample_dir / f"{name}.vek", tmp, "-f", "sheet", "--sheet-json", "array", "--fps", "8")
    doc = json.loads((folder / pathlib.Path(name).name / "sheet.json").read_text())
    assert [(t["name"], t["from"], t["to"]) for t in doc["meta"]["frameTags"]] == tags
    assert {t["direction"] for t in doc["meta"]["frameTags"]} == {"forward"}
    assert {f["duration"] for f in doc["frames"]} == {125}


@pytest.fixture
def awkward(tmp):
    """An animation of frames that trimming and packing must get right: no
    pixels at all, only clear pixels, clear borders, a shadow run between
    others, and offsets that put the origin outside every frame."""
    colors = [(0, 0, 0, 0), (200, 10, 10, 255), (10, 200, 10, 128), (30, 30, 200, 255)]
    (tmp / "p.pal").write_bytes(palette_bytes(colors))
    frames = [
        dict(width=5, x_offset=10, y_offset=3, rows=[[], [(2, [1, 2])], [(1, [3])], []]),
        dict(width=0, x_offset=-40),
        dict(width=4, x_offset=12, y_offset=5, rows=[[(0, [0, 0])], []]),
        dict(width=6, x_offset=9, y_offset=2, shadow=True, rows=[[], [(1, 3)]]),
        dict(width=6, x_offset=9, y_offset=2, shadow=True, rows=[[(5, 1)]]),
        dict(width=1, x_offset=20, y_offset=9, rows=[[(0, [1])]]),
    ]
    (tmp / "odd.vek").write_bytes(vek_bytes(frames))
    return tmp / "odd.vek"


@pytest.mark.parametrize("options", SHEET_OPTIONS, ids=" ".join)
def test_frames_without_pixels_and_clear_borders(awkward, tmp, options):
    folder = run(awkward, tmp / "o", "-f", "sheet,json", "--sheet-json", "array", *options) / "odd"
    frames = module_frames(awkward).placed()
    assert [arr.shape[:2] for arr, _, _ in frames][:2] == [(4, 5), (0, 0)]
    doc = check_sheet(folder, frames, "--trim" in options)
    entry = doc["frames"]
    # The origin lies left of and above the canvas.
    assert entry[0]["pivot"]["x"] < 0 and entry[0]["pivot"]["y"] < 0
    assert entry[1]["frame"]["w"] == entry[1]["frame"]["h"] == 0
    assert [(t["name"], t["from"], t["to"]) for t in doc["meta"]["frameTags"]] == [("play", 0, 5), ("shadow", 3, 4)]
    if "--trim" in options:
        # Cut to the visible box; the all-clear frame keeps one pixel.
        assert (entry[0]["frame"]["w"], entry[0]["frame"]["h"]) == (3, 2)
        assert (entry[2]["frame"]["w"], entry[2]["frame"]["h"]) == (1, 1)


def test_sheet_json_follows_the_sheet(sample_dir, tmp, capsys):
    ball = sample_dir / "ball.vek"
    run(ball, tmp, "-f", "sheet", "--sheet-json", "hash")
    assert sorted(p.name for p in (tmp / "ball").iterdir()) == ["sheet.json", "sheet.png"]
    # A sheet made again without the JSON leaves no JSON of the old sheet.
    run(ball, tmp, "-f", "sheet", "--trim")
    assert sorted(p.name for p in (tmp / "ball").iterdir()) == ["sheet.png"]
    # No sheet asked for, no JSON.
    run(ball, tmp / "x", "-f", "json", "--sheet-json", "array")
    assert sorted(p.name for p in (tmp / "x" / "ball").iterdir()) == ["animation.json"]
    with pytest.raises(SystemExit):
        convert.main([str(ball), "-o", str(tmp), "--sheet-json", "xml"])
    assert "invalid choice: 'xml'" in capsys.readouterr().err


@pytest.mark.parametrize("name", SAMPLES)
def test_packing_takes_no_more_room_than_the_grid(sample_dir, tmp, name):
    leaf = pathlib.Path(name).name
    sizes = {}
    for options in ([], ["--pack"], ["--trim"], ["--trim", "--pack"]):
        folder = run(sample_dir / f"{name}.vek", tmp / "-".join(["x", *options]), "-f", "sheet", *options) / leaf
        h, w, _ = picture_rgba(folder / "sheet.png").shape
        sizes[" ".join(options)] = w * h
    assert sizes["--pack"] <= sizes[""] and sizes["--trim --pack"] <= sizes["--trim"] <= sizes[""]
    if name == "scene":  # frames of two sizes: the grid wastes room
        assert sizes["--pack"] < sizes[""]


def test_tagged_frames_are_those_of_the_array_keyed_by_their_index(sample_dir, tmp):
    def sheet_json(kind):
        return json.loads((run(sample_dir / "ball.vek", tmp / kind, "-f", "sheet", "--sheet-json", kind)
                           / "ball" / "sheet.json").read_text())

    array, tagged = sheet_json("array"), sheet_json("tagged")
    assert list(tagged["frames"]) == [str(i) for i in range(len(array["frames"]))]
    assert list(tagged["frames"].values()) == array["frames"]
    assert tagged["meta"] == array["meta"]


# order: the animation's frames as the sheet's JSON lists them.
@pytest.mark.parametrize(
    "options, order, tags",
    [
        ([], [0, 1, 2, 3, 4, 5], [("play", 0, 5), ("shadow", 3, 4)]),
        (["--shadows", "skip"], [0, 1, 2, 5, 3, 4], [("play", 0, 3), ("shadow", 4, 5)]),
        # Two shadow frames under four sprite frames do not pair: they play.
        (["--shadows", "under"], [0, 1, 2, 3, 4, 5], [("play", 0, 5), ("shadow", 3, 4)]),
    ],
)
@pytest.mark.parametrize("kind", ["array", "hash", "tagged"])
def test_the_frames_that_play_come_first_and_play_holds_them(awkward, tmp, options, order, tags, kind):
    folder = run(awkward, tmp / "o", "-f", "sheet,json", "--sheet-json", kind, *options) / "odd"
    doc = json.loads((folder / "sheet.json").read_text())
    listed = entries(doc)
    assert [int(e.get("filename", name)[6:-4]) for name, e in listed] == order
    assert [(t["name"], t["from"], t["to"]) for t in doc["meta"]["frameTags"]] == tags
    keys = [str(k) for k in range(len(listed))] if kind == "tagged" else [name for name, _ in listed]
    assert doc["animations"] == {f"odd/{name}": keys[first : last + 1] for name, first, last in tags}
    description = json.loads((folder / "animation.json").read_text())
    playing = description["animation"]["frames"]
    assert order[: len(playing)] == playing
    # Every entry keeps its own frame's rectangle, wherever it is listed.
    for (name, e), index in zip(listed, order):
        place = description["frames"][index]["sheet"]
        assert (e["frame"]["x"], e["frame"]["y"], e["frame"]["w"], e["frame"]["h"]) == (
            place["x"], place["y"], place["width"], place["height"])
        assert e["anchor"] == e["pivot"]


@pytest.mark.parametrize("unique, loop", [(False, None), (True, None), (True, 3), (False, 1)])
def test_unique_tags_lead_with_the_animation_and_repeat_says_the_plays(tmp, unique, loop):
    colors = [(0, 0, 0, 0), (200, 10, 10, 255)]
    (tmp / "p.pal").write_bytes(palette_bytes(colors))
    # Shadow frames between sprite frames, played as frames: two runs.
    frames = [dict(width=2, shadow=k % 2 == 1, rows=[[(0, [1, 1])]]) for k in range(4)]
    (tmp / "hop.vek").write_bytes(vek_bytes(frames))
    options = [*(["--unique-tags"] if unique else []), *(["--loop", str(loop)] if loop else [])]
    folder = run(tmp / "hop.vek", tmp / "o", "-f", "sheet", "--sheet-json", "tagged", *options) / "hop"
    doc = json.loads((folder / "sheet.json").read_text())
    lead = "hop/" if unique else ""
    names = [f"{lead}play", f"{lead}shadow", f"{lead}shadow 2"]
    assert [(t["name"], t["from"], t["to"]) for t in doc["meta"]["frameTags"]] == list(zip(names, [0, 1, 3], [3, 1, 3]))
    assert [t.get("repeat") for t in doc["meta"]["frameTags"]] == [str(loop) if loop else None] * 3
    assert list(doc["animations"]) == ["hop/play", "hop/shadow", "hop/shadow 2"]
