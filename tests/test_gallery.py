"""The gallery page (vekanim-convert --gallery), checked in a real headless
browser: every animation listed, every picture decoded, nothing blank."""

import html.parser
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

from vekanim_tools import convert, samples  # noqa: E402
from vekanim_tools.convert.gallery import Entry, page  # noqa: E402

# A name with markup, quotes, a control character and a byte that is not
# UTF-8: shown and linked without loss.
ODD_NAME = b'odd <b>&"\'\tname\xe9'
ANIMATIONS = ["ball", "effects/spinner", "scene", os.fsdecode(ODD_NAME)]
# Tall enough that every card is in view: nothing waits for scrolling.
WINDOW = "1280,4000"
SCREEN = "1280,520"  # the cards of the sample set, without a blank half below


@pytest.fixture(scope="module")
def gallery(tmp_path_factory, sample_set):
    """The sample set, with one more animation under an odd name, converted
    with --gallery: the page's path."""
    root = pathlib.Path(os.path.realpath(tmp_path_factory.mktemp("gallery")))
    src, out = pathlib.Path(shutil.copytree(sample_set, root / "samples")), root / "pictures"
    shutil.copy(src / "ball.vek", os.fsencode(src) + b"/" + ODD_NAME + b".vek")
    assert convert.main([str(src), "-o", str(out), "--gallery", "--no-progress", "-j", "2"]) == 0
    return out / "index.html"


@pytest.fixture(scope="module")
def demo_gallery(tmp_path_factory, child_env):
    """The sample set alone, drawn and converted as tools/demo does, from a
    folder of its own (the page shows the names as given): the page's path."""
    root = pathlib.Path(os.path.realpath(tmp_path_factory.mktemp("demo")))
    for argv in (["vekanim_tools.samples", "out/samples"],
                 ["vekanim_tools", "out/samples", "-o", "out/pictures", "--gallery", "--shadows", "under",
                  "--no-progress"]):
        subprocess.run([sys.executable, "-m", *argv], cwd=root, env=child_env, check=True, capture_output=True)
    return root / "out" / "pictures" / "index.html"


class Dom(html.parser.HTMLParser):
    """The cards, their titles and the status line of a page's DOM."""

    def __init__(self, text):
        super().__init__()
        self.cards, self.titles, self.status = [], [], {}
        self._in_title = False
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "article":
            self.cards.append(a)
        elif tag == "h2":
            self._in_title = True
            self.titles.append("")
        elif a.get("id") == "status":
            self.status = a

    def handle_endtag(self, tag):
        self._in_title &= tag != "h2"

    def handle_data(self, data):
        if self._in_title:
            self.titles[-1] += data


def shown_name(name):
    return os.fsencode(name).decode("utf-8", "backslashreplace").replace("\t", "\\x09")


def test_every_animation_is_listed_and_every_picture_decoded(gallery, browser):
    dom = Dom(browser(gallery.as_uri(), "--dump-dom", window=WINDOW))
    assert sorted(dom.titles) == sorted(map(shown_name, ANIMATIONS))
    assert not any("hidden" in c for c in dom.cards)
    # A playing animation and a sprite sheet per animation, each decoded.
    status = dom.status
    assert status["data-pictures"] == str(2 * len(ANIMATIONS))
    assert (status["data-decoded"], status["data-broken"], status["data-settled"]) == (status["data-pictures"], "0", "1")


def test_the_filter_keeps_the_matching_animations(gallery, browser):
    dom = Dom(browser(gallery.as_uri() + "#SPIN", "--dump-dom", window=WINDOW))
    shown = [t for t, c in zip(dom.titles, dom.cards) if "hidden" not in c]
    assert shown == ["effects/spinner"]


def test_the_screenshot_is_not_blank(demo_gallery, browser, tmp):
    shot = tmp / "gallery.png"
    browser(demo_gallery.as_uri(), f"--screenshot={shot}", window=SCREEN)
    with Image.open(shot) as im:
        colours = im.convert("RGB").getcolors(1 << 16)
    assert colours is None or len(colours) > 64
    # VEKANIM_GALLERY_SCREENSHOT=PATH keeps it (the picture docs/gallery.png).
    if os.environ.get("VEKANIM_GALLERY_SCREENSHOT"):
        shutil.copy(shot, os.environ["VEKANIM_GALLERY_SCREENSHOT"])


def test_names_are_escaped_and_kept(tmp):
    record = {"frame_count": 1, "palette": {"reference": {"hex": "e92e70616c", "text": "\ufffd.pal"}, "file": None},
              "animation": {"files": ["animation.apng"], "width": 2, "height": 3, "frames": [0]},
              "sheet": {"file": None}, "frames": [{"index": 0, "file": "frame_000.png", "width": 2, "height": 3,
                                                   "offset_x": -1, "offset_y": 4, "shadow": True, "background": False}]}
    text = page([
        Entry(b"in/<script>alert(1)</script>\xe9.vek", b"a&b/<x>\xe9", record, ["ERROR: <bad> & worse"]),
        Entry("in/gone.vek", "gone", None, ["not a VEK animation: only 2 bytes"]),
    ])
    assert "<script>alert" not in text and "<x>" not in text
    assert "in/&lt;script&gt;alert(1)&lt;/script&gt;\\xe9.vek" in text
    assert 'src="a%26b/%3Cx%3E%E9/animation.apng"' in text
    assert "\\xe9.pal" in text and "ERROR: &lt;bad&gt; &amp; worse" in text
    assert '<article class="anim failed" data-key="gone in/gone.vek">' in text
    assert "not a VEK animation: only 2 bytes" in text
