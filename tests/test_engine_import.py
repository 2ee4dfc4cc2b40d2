"""Sprite sheets imported by real 2-D engines: Phaser and PixiJS, from the
npm registry at the versions that package.json and package-lock.json pin,
installed with npm ci, run in headless chromium. Phaser's one-call import
of tagged animations (anims.createFromAseprite) makes every tag of the
converter's "tagged" sheet JSON, with every frame in place and its time,
and binds each tag of many sheets to its own sheet; PixiJS's
AnimatedSprite plays the sheet's animations exactly as the module draws
them."""

import hashlib
import json
import pathlib
import shutil
import subprocess
import re

import numpy as np
import pytest

pytest.importorskip("PIL")

from conftest import BROWSER, page_report  # noqa: E402
from placed import origin, over_colour  # noqa: E402
from vekanim_tools import convert, samples  # noqa: E402
from vekanim_tools.native import load_frames  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parent.parent
ENGINE_FILES = ("package.json", "package-lock.json")
ENGINE_SCRIPT = pathlib.Path("node_modules", "phaser", "dist", "phaser.min.js")
PIXI_SCRIPT = pathlib.Path("node_modules", "pixi.js", "dist", "pixi.min.js")
KEY = "anim"



def phaser_page(scene):
    """A page that runs the Phaser scene class Check (`scene`, JavaScript
    that writes its findings into `out`) in a headless game."""
    return """<!doctype html><meta charset="utf-8"><title>engine import</title>
<pre id="out">pending</pre>
<script src="phaser.min.js"></script>
<script>
const out = document.getElementById("out");
window.onerror = (message) => { out.textContent = "error: " + message; };
%s
new Phaser.Game({type: Phaser.HEADLESS, width: 32, height: 32, banner: false,
                 audio: {noAudio: true}, scene: Check});
</script>
""" % scene


# The page loads the sheet as the engine's documentation shows, makes the
# animations in one call and writes what the engine made into the page.
PAGE = phaser_page("""class Check extends Phaser.Scene {
  preload() { this.load.aseprite("%(key)s", "sheet.png", "sheet.json"); }
  create() {
    const texture = this.textures.get("%(key)s");
    const made = this.anims.createFromAseprite("%(key)s");
    out.textContent = JSON.stringify(made.map((anim) => ({
      key: anim.key,
      frames: anim.frames.map((f) => {
        const frame = texture.get(f.textureFrame);
        return {name: String(f.textureFrame), duration: f.duration,
                cut: [frame.cutX, frame.cutY, frame.cutWidth, frame.cutHeight],
                place: [frame.x, frame.y], canvas: [frame.realWidth, frame.realHeight]};
      }),
    })));
    this.game.destroy(false);
  }
}""" % {"key": KEY})


@pytest.fixture(scope="module")
def engines():
    """The folder of the engines' packages, installed by npm ci from the
    pinned lock file into build/npm/<digest of the lock file> (once per
    lock file)."""
    if shutil.which(BROWSER) is None or shutil.which("node") is None:
        pytest.skip(f"{BROWSER} or node is not installed (tools/test-packages.txt lists both)")
    npm = shutil.which("npm")
    assert npm, "npm is not installed (tools/test-packages.txt lists it)"
    digest = hashlib.sha256(b"".join((REPO / name).read_bytes() for name in ENGINE_FILES)).hexdigest()[:16]
    folder = REPO / "build" / "npm" / digest
    if not all((folder / script).is_file() for script in (ENGINE_SCRIPT, PIXI_SCRIPT)):
        folder.mkdir(parents=True, exist_ok=True)
        for name in ENGINE_FILES:
            shutil.copy(REPO / name, folder / name)
        done = subprocess.run([npm, "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=folder,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-2000:]
    return folder


@pytest.fixture(scope="module")
def engine(engines):
    """Phaser's script."""
    return engines / ENGINE_SCRIPT


@pytest.mark.parametrize("name, options", [("ball", ["--trim", "--pack"]), ("scene", [])])
def test_the_engine_makes_every_tagged_animation_in_one_call(engine, serve, browser, tmp, name, options):
    src = tmp / "samples"
    assert samples.main([str(src)]) == 0
    out = tmp / "out"
    assert convert.main([str(src / f"{name}.vek"), "-o", str(out), "-f", "sheet", "--sheet-json", "tagged",
                         "--no-progress", *options]) == 0
    folder = out / name
    shutil.copy(engine, folder / "phaser.min.js")
    (folder / "index.html").write_text(PAGE)
    doc = json.loads((folder / "sheet.json").read_text())
    text = browser(serve(folder), "--dump-dom")
    shown = text.split('<pre id="out">', 1)[1].split("</pre>", 1)[0]
    made = json.loads(shown)  # "pending" or "error: ..." fail here, with the page's words
    tags = doc["meta"]["frameTags"]
    assert [m["key"] for m in made] == [t["name"] for t in tags]
    for anim, tag in zip(made, tags):
        wanted = [str(i) for i in range(tag["from"], tag["to"] + 1)]
        assert [f["name"] for f in anim["frames"]] == wanted, tag["name"]
        for f in anim["frames"]:
            entry = doc["frames"][f["name"]]
            r, place, size = entry["frame"], entry["spriteSourceSize"], entry["sourceSize"]
            assert f["cut"] == [r["x"], r["y"], r["w"], r["h"]]
            assert f["place"] == [place["x"], place["y"]] and f["canvas"] == [size["w"], size["h"]]
            assert f["duration"] == entry["duration"] == 100


# Each sheet loaded under its own key, then createFromAseprite called for
# each key; every animation made is reported with the texture its frames use.
MANY_SCENE = """const keys = %(keys)s;
class Check extends Phaser.Scene {
  preload() { for (const key of keys) this.load.aseprite(key, key + "/sheet.png", key + "/sheet.json"); }
  create() {
    const made = {};
    for (const key of keys) {
      for (const anim of this.anims.createFromAseprite(key)) made[anim.key] = anim.frames.map((f) => f.textureKey);
    }
    out.textContent = JSON.stringify(made);
    this.game.destroy(false);
  }
}"""


@pytest.mark.parametrize("unique", [True, False])
def test_tags_of_many_sheets_loaded_together_bind_to_their_own_sheet_when_unique(
    engine, serve, browser, sample_set, tmp, unique
):
    src = pathlib.Path(shutil.copytree(sample_set, tmp / "in"))
    keys = []
    for found in sorted(src.rglob("*.vek")):
        for copy in range(3):
            shutil.copy(found, found.with_name(f"{found.stem}{copy}.vek"))
            keys.append(str(found.relative_to(src).with_name(f"{found.stem}{copy}")))
        found.unlink()
    out = tmp / "out"
    assert convert.main([str(src), "-o", str(out), "-f", "sheet", "--sheet-json", "tagged", "--no-progress",
                         *(["--unique-tags"] if unique else [])]) == 0
    shutil.copy(engine, out / "phaser.min.js")
    (out / "index.html").write_text(phaser_page(MANY_SCENE % {"keys": json.dumps(keys)}))
    made = page_report(browser(serve(out), "--dump-dom"))
    tags = {key: json.loads((out / key / "sheet.json").read_text())["meta"]["frameTags"] for key in keys}
    bound = {tag["name"]: key for key in keys for tag in tags[key]}
    if unique:
        assert sorted(made) == sorted(bound)
        for name, textures in made.items():
            assert set(textures) == {bound[name]}, name
    else:
        # The tags share their names: the first sheet that has a name takes it.
        first = {}
        for key in keys:
            for tag in tags[key]:
                first.setdefault(tag["name"], key)
        assert sorted(made) == sorted(first) and len(first) < len(keys)
        for name, textures in made.items():
            assert set(textures) == {first[name]}, name


# PixiJS draws each animation of the sheet, frame by frame, with its origin
# at the sprite's position, over an opaque colour, and writes the pixels.
PIXI_PAGE = """<!doctype html><meta charset="utf-8"><title>pixi</title>
<pre id="out">pending</pre>
<script src="pixi.min.js"></script>
<script>
const out = document.getElementById("out");
window.onerror = (message) => { out.textContent = "error: " + message; };
(async () => {
  const [width, height, x, y] = %(place)s;
  const app = new PIXI.Application();
  await app.init({width, height, preference: "webgl", antialias: false, background: "#%(clear)s"});
  // Pictures decoded on the page (with workers the sheet did not load here).
  PIXI.Assets.setPreferences({preferWorkers: false});
  const sheet = await PIXI.Assets.load("sheet.json");
  sheet.textureSource.scaleMode = "nearest";
  const made = {};
  for (const [name, textures] of Object.entries(sheet.animations)) {
    const stage = new PIXI.Container();
    stage.addChild(new PIXI.Graphics().rect(0, 0, width, height).fill(0x%(clear)s));
    const sprite = new PIXI.AnimatedSprite(textures);
    sprite.position.set(x, y);
    stage.addChild(sprite);
    made[name] = [];
    for (let i = 0; i < sprite.totalFrames; i++) {
      sprite.gotoAndStop(i);
      const got = app.renderer.extract.pixels({target: stage, frame: new PIXI.Rectangle(0, 0, width, height)});
      made[name].push(Array.from(got.pixels));
    }
  }
  out.textContent = JSON.stringify(made);
})().catch((e) => { out.textContent = "error: " + e; });
</script>
"""
CLEAR = (255, 0, 255)


# PixiJS keys textures by the names of `frames`: the hash and tagged layouts.
@pytest.mark.parametrize("name, options", [
    ("ball", ["--sheet-json", "tagged", "--trim", "--pack", "--shadows", "skip"]),
    ("ball", ["--sheet-json", "hash"]),
    ("scene", ["--sheet-json", "hash", "--trim"]),
])
def test_pixi_plays_every_animation_of_the_sheet_as_the_module_draws_it(
    engines, serve, browser, sample_set, tmp, name, options
):
    out = tmp / "out"
    assert convert.main([str(sample_set / f"{name}.vek"), "-o", str(out), "-f", "sheet", "--no-progress", *options]) == 0
    folder = out / name
    shutil.copy(engines / PIXI_SCRIPT, folder / "pixi.min.js")
    doc = json.loads((folder / "sheet.json").read_text())
    entries = doc["frames"]
    first = next(iter(entries.values()))
    width, height = first["sourceSize"]["w"], first["sourceSize"]["h"]
    module = {f.index: f for f in load_frames(str(sample_set / f"{name}.vek")).frames}
    x, y = origin(module.values())
    (folder / "index.html").write_text(PIXI_PAGE % {"place": json.dumps([width, height, x, y]),
                                                    "clear": "%02x%02x%02x" % CLEAR})
    made = page_report(browser(serve(folder), "--dump-dom", "--enable-unsafe-swiftshader"))
    assert sorted(made) == sorted(doc["animations"])
    for anim, drawn in made.items():
        keys = doc["animations"][anim]
        assert len(drawn) == len(keys), anim
        for i, (key, pixels) in enumerate(zip(keys, drawn)):
            frame = module[int(re.fullmatch(r"frame_(\d+)\.png", entries[key].get("filename", key))[1])]
            want = over_colour(frame, (width, height), (frame.offset_x + x, frame.offset_y + y), CLEAR)
            got = np.array(pixels, float).reshape(height, width, 4)[..., :3]
            assert np.abs(got - want).max() <= 2, f"{anim} frame {i}"
