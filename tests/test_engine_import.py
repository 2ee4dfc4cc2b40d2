"""Sprite sheets imported by a real 2-D engine: Phaser, from the npm
registry at the version that package.json and package-lock.json pin,
installed with npm ci, run in headless chromium. Its one-call import of
tagged animations (anims.createFromAseprite) makes every tag of the
converter's "tagged" sheet JSON, with every frame in place and its time."""

import functools
import hashlib
import http.server
import json
import pathlib
import shutil
import subprocess
import threading

import pytest

pytest.importorskip("PIL")

from conftest import BROWSER  # noqa: E402
from vekanim_tools import convert, samples  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parent.parent
ENGINE_FILES = ("package.json", "package-lock.json")
ENGINE_SCRIPT = pathlib.Path("node_modules", "phaser", "dist", "phaser.min.js")
KEY = "anim"

# The page loads the sheet as the engine's documentation shows, makes the
# animations in one call and writes what the engine made into the page.
PAGE = """<!doctype html><meta charset="utf-8"><title>engine import</title>
<pre id="out">pending</pre>
<script src="phaser.min.js"></script>
<script>
const out = document.getElementById("out");
window.onerror = (message) => { out.textContent = "error: " + message; };
class Check extends Phaser.Scene {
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
}
new Phaser.Game({type: Phaser.HEADLESS, width: 32, height: 32, banner: false,
                 audio: {noAudio: true}, scene: Check});
</script>
""" % {"key": KEY}


@pytest.fixture(scope="module")
def engine():
    """The engine's script, installed by npm ci from the pinned lock file
    into build/npm/<digest of the lock file> (once per lock file)."""
    if shutil.which(BROWSER) is None or shutil.which("node") is None:
        pytest.skip(f"{BROWSER} or node is not installed (tools/test-packages.txt lists both)")
    npm = shutil.which("npm")
    assert npm, "npm is not installed (tools/test-packages.txt lists it)"
    digest = hashlib.sha256(b"".join((REPO / name).read_bytes() for name in ENGINE_FILES)).hexdigest()[:16]
    folder = REPO / "build" / "npm" / digest
    if not (folder / ENGINE_SCRIPT).is_file():
        folder.mkdir(parents=True, exist_ok=True)
        for name in ENGINE_FILES:
            shutil.copy(REPO / name, folder / name)
        done = subprocess.run([npm, "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=folder,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-2000:]
    return folder / ENGINE_SCRIPT


@pytest.fixture
def serve():
    """serve(folder) -> the URL of folder/index.html, served over HTTP (the
    engine loads its files as a web page does)."""
    servers = []

    def run(folder):
        handler = functools.partial(QuietHandler, directory=str(folder))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return f"http://127.0.0.1:{server.server_address[1]}/index.html"

    yield run
    for server in servers:
        server.shutdown()
        server.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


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
