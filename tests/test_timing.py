"""Frame times and loops: every frame of the GIF (in hundredths), the APNG
and the sheet JSON (in ms) starts at its exact time rounded, as Pillow and
Chromium's ImageDecoder read the files back, and --loop says how often all
of them play."""

import json
import math
from fractions import Fraction
from itertools import accumulate

import pytest

pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

from conftest import page_report  # noqa: E402
from vekanim_tools import convert  # noqa: E402
from vekanim_tools.convert.timing import GIF_MIN_DELAY_CS, gif_times, spread  # noqa: E402


def exact_start(fps, i, unit_ms):
    """Frame i's start at `fps`, rounded (half up) to whole `unit_ms`, in ms."""
    return math.floor(Fraction(1000) / Fraction(fps) * i / unit_ms + Fraction(1, 2)) * unit_ms


def starts(times):
    return [0, *accumulate(times)]


@pytest.mark.parametrize("fps", [1, 7, 10, 12.5, 24, 30, 33.3, 49, 50, 0.3])
@pytest.mark.parametrize("unit_ms", [1, 10])
def test_every_frame_starts_at_its_exact_time_rounded(fps, unit_ms):
    times = spread(fps, 61, unit_ms)
    assert starts(times) == [exact_start(fps, i, unit_ms) for i in range(62)]
    assert all(t % unit_ms == 0 and t > 0 for t in times)


@pytest.mark.parametrize("fps", [50, 51, 60, 144, 1000])
def test_gif_frames_never_shorter_than_browsers_play(fps):
    times = gif_times(fps, 40)
    assert min(times) == GIF_MIN_DELAY_CS * 10
    # Catching up is all a fast animation can do: never longer than needed.
    assert max(times) <= max(GIF_MIN_DELAY_CS * 10, exact_start(fps, 1, 10) + 10)


def converted(sample_set, tmp, *options):
    out = tmp / "out"
    assert convert.main([str(sample_set / "ball.vek"), "-o", str(out), "-f", "gif,apng,sheet,json",
                         "--sheet-json", "tagged", "--no-progress", *options]) == 0
    return out / "ball"


def read_times(path):
    """Each stored frame's time and the loop Pillow reads (None: no loop)."""
    with Image.open(path) as im:
        times = []
        for i in range(im.n_frames):
            im.seek(i)
            times.append(im.info["duration"])
        return times, im.info.get("loop")


# loop: --loop; gif_loop and apng_loop: what Pillow reads (GIF counts the
# repeats after the first play and stores none for one play).
@pytest.mark.parametrize("fps", [30, 7])
@pytest.mark.parametrize("loop, gif_loop, apng_loop", [(None, 0, 0), (1, None, 1), (2, 1, 2), (5, 4, 5)])
def test_gif_apng_and_sheet_json_say_the_same_times_and_loops(sample_set, tmp, fps, loop, gif_loop, apng_loop):
    folder = converted(sample_set, tmp, "--fps", str(fps), *(["--loop", str(loop)] if loop else []))
    doc = json.loads((folder / "sheet.json").read_text())
    described = json.loads((folder / "animation.json").read_text())["animation"]
    play = doc["animations"]["ball/play"]
    json_times = [doc["frames"][key]["duration"] for key in play]
    assert json_times == described["frame_times_ms"] and described["loop"] == (loop or 0)
    assert starts(json_times) == [exact_start(fps, i, 1) for i in range(len(play) + 1)]
    gif, gif_read_loop = read_times(folder / "animation.gif")
    apng, apng_read_loop = read_times(folder / "animation.apng")
    assert (gif_read_loop, apng_read_loop) == (gif_loop, apng_loop)
    # Identical canvases in a row are stored once, for their times together:
    # every stored frame still starts where a frame starts.
    assert set(starts(gif)) <= {exact_start(fps, i, 10) for i in range(len(play) + 1)}
    assert set(starts(apng)) <= set(starts(json_times))
    assert starts(gif)[-1] == exact_start(fps, len(play), 10) and starts(apng)[-1] == starts(json_times)[-1]
    tags = doc["meta"]["frameTags"]
    assert all(tag.get("repeat") == (str(loop) if loop else None) for tag in tags)


# Reads every frame's time (in microseconds) and the repetition count of
# each file with the browser's own decoder.
DECODER_PAGE = """<!doctype html><meta charset="utf-8"><title>decoder</title>
<pre id="out">pending</pre>
<script>
const out = document.getElementById("out");
(async () => {
  const made = {};
  for (const [name, type] of [["animation.gif", "image/gif"], ["animation.apng", "image/apng"]]) {
    const data = await (await fetch(name)).arrayBuffer();
    const decoder = new ImageDecoder({data, type});
    await decoder.tracks.ready;
    const track = decoder.tracks.selectedTrack;
    const times = [];
    for (let i = 0; i < track.frameCount; i++) times.push((await decoder.decode({frameIndex: i})).image.duration);
    made[name] = {times, repetitions: track.repetitionCount === Infinity ? "forever" : track.repetitionCount};
  }
  out.textContent = JSON.stringify(made);
})().catch((e) => { out.textContent = "error: " + e; });
</script>
"""


@pytest.mark.parametrize("loop, repetitions", [(None, "forever"), (1, 0), (3, 2)])
def test_the_browser_decoder_reads_the_same_times_and_loops(sample_set, tmp, browser, serve, loop, repetitions):
    folder = converted(sample_set, tmp, "--fps", "30", *(["--loop", str(loop)] if loop else []))
    (folder / "index.html").write_text(DECODER_PAGE)
    made = page_report(browser(serve(folder), "--dump-dom"))
    gif, _ = read_times(folder / "animation.gif")
    apng, _ = read_times(folder / "animation.apng")
    assert made["animation.gif"]["times"] == [t * 1000 for t in gif]
    assert made["animation.apng"]["times"] == [t * 1000 for t in apng]
    assert made["animation.gif"]["repetitions"] == made["animation.apng"]["repetitions"] == repetitions
