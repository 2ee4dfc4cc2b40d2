"""Loading files larger than the reader's 64 KiB input buffer, whole and cut
at many points (fields and colour lists that straddle a buffer refill), and
the images that the reader renders while reading compared with a separate
rendering of the records it produced."""

import random
import pytest

import vekanim
from vekwriter import palette_bytes, vek_bytes

CHUNK = 64 * 1024


def big_file() -> bytes:
    """About 300 kB: plain frames of 300x40 with long runs, and a shadow
    frame in the middle (whose flag cuts later heights to 8 bits)."""
    rng = random.Random(5)
    frames = []
    for i in range(72):
        shadow = i == 35
        rows = []
        for _ in range(40):
            row, x = [], 0
            for _ in range(rng.randrange(0, 4)):
                off, n = rng.randrange(0, 40), rng.randrange(0, 140)
                row.append((off, n if shadow else [rng.randrange(256) for _ in range(n)]))
                x += off + n
            rows.append(row)
        frames.append(dict(width=300, shadow=shadow, rows=rows, frame_size=i))
    return vek_bytes(frames, speed=3)


BIG = big_file()


def expected_records(content: bytes) -> list:
    """The records of `content` read field by field: a field that the file
    holds only in part gets the bytes that are there (little-endian, the
    rest 0) and every later read yields nothing."""
    pos, failed = 0, False

    def take(n):
        nonlocal pos, failed
        if failed:
            return b""
        part = content[pos : pos + n]
        pos += len(part)
        failed = len(part) < n
        return part

    def num(n):
        return int.from_bytes(take(n), "little")

    num(4)
    ref_length = num(4)
    pos += ref_length  # the reference, whole in every cut used here
    frames, shadow_mode = [], False
    for _ in range(num(4)):
        frame_size, h, width = num(4), num(2), num(2)
        y, x = ((v := num(2)) - (v >> 15 << 16) for _ in range(2))  # i16; a partial field holds its low byte
        unk = (num(1), num(1))
        shadow = bool(h & 0x8000)
        shadow_mode |= shadow
        height = h & 0xFF if shadow_mode else h
        rows = []
        for _ in range(height):
            if failed:
                rows.append([])
                continue
            runs = []
            for _ in range(num(1)):
                off, n = num(1), num(1)
                colors = [] if shadow else list(take(n).ljust(n, b"\0"))
                runs.append((off, n, colors))
            rows.append(runs)
        frames.append((frame_size, height, int(shadow), width, y, x, unk, rows))
    return frames


def records(data) -> list:
    return [
        (
            f.frame_size,
            f.height,
            f.is_shadow,
            f.width,
            f.y_offset,
            f.x_offset,
            (f.unk1, f.unk2),
            [[(b.offset, b.color_count, list(b.colors)) for b in row.blocks] for row in f.pixel_sets],
        )
        for f in data.frames
    ]


CUTS = sorted(
    {len(BIG), len(BIG) - 1, 30, 31}
    | {k * CHUNK + d for k in (1, 2, 3) for d in (-1, 0, 1, 2, 13)}
    | set(random.Random(9).sample(range(40, len(BIG)), 6))
)


@pytest.fixture
def colors(tmp):
    """A full palette's colours, for the tests to install all or some of."""
    (tmp / "full.pal").write_bytes(palette_bytes([(i, 255 - i, i // 2, 255 - i // 3) for i in range(256)]))
    pal = vekanim.PalF()
    assert pal.load(str(tmp / "full.pal")) == 1
    return pal.colors()


def rerendered(data) -> tuple:
    """Images of rendering the records afterwards, as comparable values."""
    return [(im.width, im.height, im.offset_x, im.offset_y, im.pixels) for im in vekanim.VekFrameBuffer(data).get_buffer()]


@pytest.mark.parametrize("cut", CUTS)
def test_large_file_cut_anywhere(tmp, vek, capfd, colors, cut):
    assert len(BIG) > 4 * CHUNK
    # 200 colours: indices 200 to 255 are out of bounds and reported. A
    # palette that does not load keeps them.
    vek.data().palette.colors(colors[:200])
    (tmp / "anim.vek").write_bytes(BIG[:cut])
    data = vek.load(str(tmp / "anim.vek"), io_pal=str(tmp / "missing.pal"))
    load_messages = capfd.readouterr().err.splitlines()

    assert data is not None
    assert records(data) == expected_records(BIG[:cut])
    images = [(im.width, im.height, im.offset_x, im.offset_y, im.pixels) for im in vek.get_frame_buffer()]
    assert images == rerendered(data)
    render_messages = capfd.readouterr().err.splitlines()
    assert load_messages[0].startswith("ERROR: Could not open palette file: ")
    assert load_messages[1:] == render_messages
    if cut == len(BIG):
        assert len(render_messages) > 10


def test_large_file_with_a_full_palette(tmp, vek, capfd, colors):
    vek.data().palette.colors(colors)
    (tmp / "anim.vek").write_bytes(BIG)
    data = vek.load(str(tmp / "anim.vek"), io_pal=str(tmp / "full.pal"))
    assert data is not None and records(data) == expected_records(BIG)
    assert [(im.width, im.height, im.offset_x, im.offset_y, im.pixels) for im in vek.get_frame_buffer()] == rerendered(data)
    assert capfd.readouterr().err == ""
