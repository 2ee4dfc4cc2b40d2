"""The APNG writer: written as canvases come, read back as Pillow's own
writer's files are, holding only the canvases it works on."""

import struct
import weakref

import numpy as np
import pytest

pytest.importorskip("PIL")
from PIL import Image, PngImagePlugin  # noqa: E402

from frames import decode_all  # noqa: E402
from vekanim_tools import convert  # noqa: E402
from vekanim_tools.convert import apng, png  # noqa: E402
from vekanim_tools.convert.timing import spread  # noqa: E402
from vekwriter import palette_bytes, vek_bytes  # noqa: E402

_RNG = np.random.default_rng(5)
_A = (_RNG.integers(0, 4, (6, 9, 4)) * 85).astype(np.uint8)
_B = _A.copy()
_B[2:4, 5:8] = (1, 2, 3, 200)  # differs from _A in one box only
_CLEAR = np.zeros_like(_A)

# name: canvases in playing order
CASES = {
    "one": [_A],
    "identical": [_A, _A, _A],
    "changes": [_A, _B, _A, _CLEAR, _CLEAR, _B],
    "held-at-the-end": [_A, _B, _B, _B],
}


def chunk_kinds(data):
    kinds, at = [], 8
    while at < len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kinds.append(data[at + 4 : at + 8])
        at += 12 + length
    return kinds


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("fps", [12, 30, 60])
@pytest.mark.parametrize("name", CASES)
def test_apng_reads_back_as_pillows_own_writer(tmp, name, fps, threads):
    canvases = CASES[name]
    with open(tmp / "ours.apng", "wb") as f:
        apng.save_apng(iter(canvases), f, fps, threads=threads)
    images = [Image.fromarray(c) for c in canvases]
    images[0].save(tmp / "pillow.apng", format="PNG", save_all=True, append_images=images[1:],
                   duration=spread(fps, len(canvases)), loop=0, disposal=PngImagePlugin.Disposal.OP_NONE,
                   blend=PngImagePlugin.Blend.OP_SOURCE)
    ours, theirs = decode_all(tmp / "ours.apng"), decode_all(tmp / "pillow.apng")
    assert len(ours) == len(theirs)
    for (got, got_ms), (want, want_ms) in zip(ours, theirs):
        assert np.array_equal(got, want)
        assert got_ms == want_ms
    # The same chunks in the same order, whatever their compressed data.
    assert chunk_kinds((tmp / "ours.apng").read_bytes()) == chunk_kinds((tmp / "pillow.apng").read_bytes())


def test_frames_compressed_on_threads_make_the_same_file_and_shared_data(tmp, monkeypatch):
    monkeypatch.setattr(png, "CHUNK_MOST", 64)  # fdAT chunks numbered across frames
    canvases = [_A, _B, _B, _CLEAR, _A, *[_RNG.integers(0, 256, _A.shape, np.uint8) for _ in range(6)]]
    alone = list(range(len(canvases)))
    files, given = {}, {}
    for threads in (1, 4):
        shared = png.SharedData()
        with open(tmp / f"{threads}.apng", "wb") as f:
            apng.save_apng(canvases, f, 10, shared, alone, threads=threads)
        files[threads] = (tmp / f"{threads}.apng").read_bytes()
        given[threads] = [shared.take(k) for k in alone]
    assert files[1] == files[4] and given[1] == given[4]
    assert given[1][0] is not None and given[1][2] is None  # the held frame is merged into the one before


def test_frame_data_larger_than_a_chunk_is_split_and_numbered(tmp, monkeypatch):
    monkeypatch.setattr(png, "CHUNK_MOST", 16)
    noisy = [(_RNG.integers(0, 256, (10, 10, 4))).astype(np.uint8) for _ in range(3)]
    with open(tmp / "a.apng", "wb") as f:
        apng.save_apng(noisy, f, 10)
    kinds = chunk_kinds((tmp / "a.apng").read_bytes())
    assert kinds.count(b"IDAT") > 1 and kinds.count(b"fdAT") > 2
    assert [np.array_equal(got, want) for (got, _), want in zip(decode_all(tmp / "a.apng"), noisy)] == [True] * 3


def test_writer_holds_a_few_canvases_not_the_animation(tmp):
    alive = most = 0

    def gone():
        nonlocal alive
        alive -= 1

    def canvases():
        nonlocal alive, most
        for k in range(40):
            canvas = np.full((32, 32, 4), k, np.uint8)
            alive += 1
            most = max(most, alive)
            weakref.finalize(canvas, gone)
            yield canvas

    with open(tmp / "a.apng", "wb") as f:
        apng.save_apng(canvases(), f, 10)
    assert len(decode_all(tmp / "a.apng")) == 40
    assert most <= 3


def test_a_picture_shown_longer_than_apng_can_say_is_refused_and_nothing_is_left(tmp, capfd):
    (tmp / "p.pal").write_bytes(palette_bytes([(1, 2, 3, 255), (4, 5, 6, 255)]))
    frames = [dict(width=1, rows=[[(0, [k])]]) for k in [0] * 656 + [1]]
    (tmp / "a.vek").write_bytes(vek_bytes(frames))
    # 656 identical frames of 100 s: more than the 65,535 s that one APNG
    # frame can last.
    assert convert.main([str(tmp / "a.vek"), "-o", str(tmp / "o"), "-f", "apng", "--fps", "0.01"]) == 1
    err = capfd.readouterr().err
    assert f"error: {tmp / 'a.vek'}: an APNG cannot show one picture for more than 65535 s" in err
    assert not (tmp / "o" / "a" / "animation.apng").exists()
    assert list((tmp / "o" / "a").glob("*apng*")) == []
