"""VekF.load: the two header forms, frames, truncation, the palette it loads,
and what a load keeps, replaces or leaves alone."""

import os
import pathlib
import resource
import struct
import subprocess

import pytest

import vekanim
from vekwriter import frame_bytes, palette_bytes, vek_bytes
from worked_example import EXAMPLE_COLORS, EXAMPLE_VEK

NO_PALETTE = "ERROR: No palette data available!\n"

# The colours of p.pal: every index tells its own colour.
COLORS = EXAMPLE_COLORS


def rgba(i: int) -> bytes:
    return bytes(COLORS[i])


CLEAR = bytes(4)


def frame(frame_size=0, height=0, is_shadow=0, width=0, y_offset=0, x_offset=0, unk1=0, unk2=0, rows=None):
    """The expected record of one frame; rows are lists of (offset,
    color_count, colors) runs, `height` empty rows by default."""
    rows = [[] for _ in range(height)] if rows is None else rows
    return (frame_size, height, is_shadow, width, y_offset, x_offset, unk1, unk2, rows)


def snapshot(data) -> dict:
    """Everything a load fills, as plain values."""
    frames = []
    for f in data.frames:
        rows = []
        for row in f.pixel_sets:
            assert row.block_count == len(row.blocks)
            rows.append([(b.offset, b.color_count, b.colors) for b in row.blocks])
        assert len(rows) == f.height
        frames.append((f.frame_size, f.height, f.is_shadow, f.width, f.y_offset, f.x_offset, f.unk1, f.unk2, rows))
    pal = data.palette
    return dict(
        speed=data.info.speed,
        frame_count=data.info.frame_count,
        has_background=data.has_background,
        location=pal.location(),
        location_size=pal.location_size(),
        colors=[(c.r, c.g, c.b, c.a) for c in pal.colors()],
        frames=frames,
    )


# The example file's records.
EXAMPLE_FRAME = frame(30, 2, 0, 3, -1, -2, 0, 1, [[(1, 2, [5, 6])], []])
EXAMPLE_PIXELS = CLEAR + rgba(5) + rgba(6) + 3 * CLEAR


@pytest.fixture
def pal(example):
    """p.pal, the palette the files of these tests name, beside them."""
    return example / "p.pal"


@pytest.fixture
def write(example):
    """Writes bytes to a file beside the example's palette and returns its
    name as str."""

    def write(content: bytes, name: str = "anim.vek") -> str:
        (example / name).write_bytes(content)
        return str(example / name)

    return write


LOADED_COLORS = COLORS + [(0, 0, 0, 255)] * (256 - len(COLORS))


def test_example_file(vek, pal, write, capfd):
    data = vek.load(write(EXAMPLE_VEK))
    assert data is vek.data()
    assert snapshot(data) == dict(
        speed=100,
        frame_count=1,
        has_background=False,
        location="p.pal",
        location_size=6,
        colors=LOADED_COLORS,
        frames=[EXAMPLE_FRAME],
    )
    [image] = vek.get_frame_buffer()
    assert (image.width, image.height, image.offset_x, image.offset_y, image.channels) == (3, 2, -2, -1, 4)
    assert image.pixels == EXAMPLE_PIXELS
    assert capfd.readouterr().err == ""


def extended(flag: int, reserved: bytes = bytes(4)) -> bytes:
    return b"FKEV" + reserved + bytes([flag])


EXTRA = dict(frame_size=7, width=2, y_offset=3, x_offset=4, unk1=5, unk2=6, rows=[[(0, [1, 2])]])
EXTRA_FRAME = frame(7, 1, 0, 2, 3, 4, 5, 6, [[(0, 2, [1, 2])]])
EXTRA_PIXELS = rgba(1) + rgba(2)


@pytest.mark.parametrize(
    "head, tail, has_background, frames, images",
    [
        (b"", b"", False, [EXAMPLE_FRAME], [EXAMPLE_PIXELS]),
        (extended(0), b"", False, [EXAMPLE_FRAME], [EXAMPLE_PIXELS]),
        (extended(0, b"\xde\xad\xbe\xef"), b"", False, [EXAMPLE_FRAME], [EXAMPLE_PIXELS]),
        (extended(0), frame_bytes(EXTRA), False, [EXAMPLE_FRAME], [EXAMPLE_PIXELS]),  # trailing bytes unread
        (extended(1), frame_bytes(EXTRA), True, [EXAMPLE_FRAME, EXTRA_FRAME], [EXAMPLE_PIXELS, EXTRA_PIXELS]),
        (extended(0x80, b"FKEV"), frame_bytes(EXTRA), True, [EXAMPLE_FRAME, EXTRA_FRAME], [EXAMPLE_PIXELS, EXTRA_PIXELS]),
        (extended(1), b"", True, [EXAMPLE_FRAME, frame()], [EXAMPLE_PIXELS, b""]),  # background frame missing
    ],
    ids=["plain", "flag 0", "reserved bytes", "trailing bytes", "background", "flag 0x80", "background missing"],
)
def test_header_forms(vek, pal, write, head, tail, has_background, frames, images):
    data = vek.load(write(head + EXAMPLE_VEK + tail))
    got = snapshot(data)
    assert (got["speed"], got["location"], got["location_size"]) == (100, "p.pal", 6)
    assert got["has_background"] is has_background
    assert got["frame_count"] == len(frames)
    assert got["frames"] == frames
    assert [i.pixels for i in vek.get_frame_buffer()] == images


@pytest.mark.parametrize("tail, last", [(frame_bytes(EXTRA), EXTRA_FRAME), (b"", frame())], ids=["extra frame", "file ends"])
def test_plain_header_reads_the_frame_the_caller_asked_for(vek, pal, write, tail, last):
    vek.data().has_background = True
    data = vek.load(write(EXAMPLE_VEK + tail))
    assert data.has_background is True
    assert data.info.frame_count == 2
    assert snapshot(data)["frames"] == [EXAMPLE_FRAME, last]


def _background_file(vek, tmp, write):
    vek.load(write(vek_bytes([{}, {}], background=True), "bg.vek"))


def _raising_load(vek, tmp, write):
    path = pathlib.Path(write(vek_bytes([{}], reference=b"loop/p.pal\0"), "raises.vek"))
    # A link loop beside the file makes the palette search raise.
    (path.parent / "loop").symlink_to("loop")
    with pytest.raises(RuntimeError):
        vek.load(str(path))


def _save(vek, tmp, write):
    vek.save(str(tmp / "saved.vek"), str(tmp), str(tmp / "saved.pal"))


BETWEEN_LOADS = {
    "background file": _background_file,
    "set True": lambda vek, tmp, write: setattr(vek.data(), "has_background", True),
    "set False": lambda vek, tmp, write: setattr(vek.data(), "has_background", False),
    "plain file": lambda vek, tmp, write: vek.load(write(EXAMPLE_VEK, "plain.vek")),
    "missing file": lambda vek, tmp, write: vek.load(str(tmp / "missing.vek")),
    "raising load": _raising_load,
    "save": _save,
}


@pytest.mark.parametrize(
    "steps, carried",
    [
        (["background file"], False),
        (["background file", "set True"], True),  # the value the flag already had
        (["background file", "set False"], False),
        (["set True"], True),
        (["set True", "background file"], False),
        (["set True", "plain file"], False),
        (["set True", "missing file"], True),
        (["set True", "raising load"], True),
        (["plain file", "set True", "save"], True),
    ],
    ids=lambda v: " + ".join(v) if isinstance(v, list) else None,
)
def test_has_background_between_loads(tmp, vek, pal, write, steps, carried):
    """A plain file's flag starts false: only the caller's own assignment since
    the last completed load carries into the next load, and into that one only."""
    for step in steps:
        BETWEEN_LOADS[step](vek, tmp, write)
    plain = write(EXAMPLE_VEK + frame_bytes(EXTRA))
    for expected in (carried, False):
        data = vek.load(plain)
        assert data.has_background is expected
        assert snapshot(data)["frames"] == [EXAMPLE_FRAME, EXTRA_FRAME][: 1 + expected]
        assert data.info.frame_count == 1 + expected


def test_resaving_a_plain_file_after_a_background_file(tmp, vek, pal, write):
    _background_file(vek, tmp, write)
    vek.load(write(EXAMPLE_VEK))
    _save(vek, tmp, write)
    saved = (tmp / "saved.vek").read_bytes()
    assert saved[:4] != b"FKEV"
    data = vekanim.VekF().load(str(tmp / "saved.vek"), 0, str(pal))
    assert (data.has_background, data.info.frame_count) == (False, 1)


def test_count_stays_over_empty_files_after_a_background_file(vek, pal, write):
    _background_file(vek, None, write)
    assert vek.data().info.frame_count == 2
    empty = write(b"", "empty.vek")
    for _ in range(2):
        vek.load(empty)
        assert (vek.data().info.frame_count, len(vek.data().frames), vek.data().has_background) == (2, 2, False)


def test_background_after_three_counted_frames(vek, pal, write):
    frames = [dict(frame_size=i, rows=[]) for i in range(4)]
    data = vek.load(write(vek_bytes(frames, background=True)))
    assert data.info.frame_count == 4
    assert [f.frame_size for f in data.frames] == [0, 1, 2, 3]
    assert len(vek.get_frame_buffer()) == 4


@pytest.mark.parametrize(
    "content, speed",
    [
        (vek_bytes([dict(rows=[])], speed=0x00454B46), 0x00454B46),  # "FKE\0": a plain file
        (b"FKE", 0x454B46),
        (b"FK", 0x4B46),
        (b"", 0),
    ],
    ids=["FKE0", "FKE", "FK", "empty"],
)
def test_not_quite_the_magic_is_a_plain_header(vek, pal, write, content, speed):
    vek.load(write(content))
    data = vek.data()
    assert (data.info.speed, data.has_background) == (speed, False)
    assert data.info.frame_count == len(data.frames) == (1 if len(content) > 4 else 0)


def test_four_byte_magic_alone(vek, write):
    assert vek.load(write(b"FKEV")) is None
    assert snapshot(vek.data())["frames"] == []
    assert (vek.data().info.speed, vek.data().has_background) == (0, False)


@pytest.mark.parametrize("content", [EXAMPLE_VEK, vek_bytes([dict(width=1, rows=[[]])], background=True)],
                         ids=["plain", "extended"])
def test_pipe_that_cannot_seek_back_reads_nothing(tmp, vek, pal, content):
    """Once the magic is read, a pipe cannot go back to the start: nothing
    further is read, rather than the header from the wrong offset."""
    fifo = tmp / "pipe"
    os.mkfifo(fifo)
    (tmp / "anim").write_bytes(content)
    feeder = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', str(tmp / "anim"), str(fifo)])
    try:
        assert vek.load(str(fifo), 0, str(pal)) is None
    finally:
        feeder.kill()  # done or, had the load not opened the pipe, still waiting for a reader
        feeder.wait()
    assert (vek.data().info.speed, vek.data().info.frame_count, vek.data().has_background) == (0, 0, False)
    assert snapshot(vek.data())["frames"] == []


def test_shadow_frames_and_the_height_cut(vek, pal, write):
    tall = dict(height_word=276, width=1, rows=[[] for _ in range(275)] + [[(0, [3])]])
    shadow = dict(shadow=True, height_word=0x8114, width=4, rows=[[(1, 2)]] + [[] for _ in range(19)])
    after = dict(height_word=276, width=2, rows=[[(1, [4])]] + [[] for _ in range(19)])
    data = vek.load(write(vek_bytes([tall, shadow, after])))
    assert [(f.height, f.is_shadow) for f in data.frames] == [(276, 0), (20, 1), (20, 0)]
    frames = snapshot(data)["frames"]
    assert frames[0][8][275] == [(0, 1, [3])]
    assert frames[1][8][0] == [(1, 2, [])]  # color_count kept, no colour bytes
    assert frames[2][8][0] == [(1, 1, [4])]  # read right after the 2-byte runs
    images = vek.get_frame_buffer()
    assert images[1].pixels[:16] == CLEAR + 2 * bytes([0, 0, 0, 255]) + CLEAR
    assert images[2].pixels[:8] == CLEAR + rgba(4)


def test_shadow_mode_starts_anew_with_every_load(vek, pal, write):
    plain = vek_bytes([dict(height_word=276, rows=[[] for _ in range(276)])])
    vek.load(write(vek_bytes([dict(shadow=True, rows=[[(0, 1)]])]), "shadow.vek"))
    assert vek.data().frames[0].is_shadow == 1
    used = snapshot(vek.load(write(plain)))
    assert used == snapshot(vekanim.VekF().load(write(plain)))
    assert used["frames"][0][1] == 276


# Five frames; the third is cut inside its second row.
FIVE = [
    dict(frame_size=100 + i, width=2, y_offset=-i, x_offset=i, unk1=i, unk2=9, rows=[[(0, [i, i])], [(1, [i])]])
    for i in range(5)
]


def five_frame(i):
    return frame(100 + i, 2, 0, 2, -i, i, i, 9, [[(0, 2, [i, i])], [(1, 1, [i])]])


def test_cut_inside_the_third_of_five_frames(vek, pal, write):
    content = vek_bytes(FIVE)
    frame_len = len(frame_bytes(FIVE[0]))
    header_len = len(content) - 5 * frame_len
    # Frame header, row 0 (5 bytes), then row 1's count and its run's two
    # bytes: the run's colour index is missing.
    cut = header_len + 2 * frame_len + 14 + 5 + 1 + 2
    data = vek.load(write(content[:cut]))
    assert data.info.frame_count == 5
    assert snapshot(data)["frames"] == [
        five_frame(0),
        five_frame(1),
        frame(102, 2, 0, 2, -2, 2, 2, 9, [[(0, 2, [2, 2])], [(1, 1, [0])]]),
        frame(),
        frame(),
    ]
    assert len(vek.get_frame_buffer()) == 5


@pytest.mark.parametrize(
    "cut, expected",
    [
        # speed 0x01020364: two bytes land in the low half
        (2, dict(speed=0x0364, location_size=0, location="", frame_count=0, frames=[])),
        (6, dict(speed=0x01020364, location_size=6, location="", frame_count=0, frames=[])),
        (11, dict(location_size=6, location="p.p", frame_count=0, frames=[])),
        # one byte of the frame count: one frame, past the end of the file
        (15, dict(location="p.pal", frame_count=1, frames=[frame()])),
        # one byte of the height word: 2 rows, nothing in them
        (23, dict(frame_count=1, frames=[frame(frame_size=30, height=2)])),
        # the low byte of x_offset -2 (0xFFFE)
        (29, dict(frames=[frame(30, 2, 0, 3, -1, 0xFE, rows=[[], []])])),
        (35, dict(frames=[frame(30, 2, 0, 3, -1, -2, 0, 1, [[(1, 2, [0, 0])], []])])),
        (36, dict(frames=[frame(30, 2, 0, 3, -1, -2, 0, 1, [[(1, 2, [5, 0])], []])])),
        (37, dict(frames=[frame(30, 2, 0, 3, -1, -2, 0, 1, [[(1, 2, [5, 6])], []])])),
    ],
)
def test_truncated_file(vek, pal, write, cut, expected):
    # The example file with wider numbers where the cut shows their bytes.
    content = bytearray(EXAMPLE_VEK)
    content[0:4] = struct.pack("<I", 0x01020364)
    vek.load(write(bytes(content[:cut])))
    got = snapshot(vek.data())
    assert {k: got[k] for k in expected} == expected
    assert len(got["frames"]) == got["frame_count"]


def test_truncated_fields_keep_their_other_bytes(vek, pal, write):
    vek.load(write(vek_bytes([{}], speed=0xAABBCCDD, background=True)))
    vek.load(write(struct.pack("<I", 0x01020364)[:2]))
    data = vek.data()
    # Speed takes two new low bytes; the rest was not read and stays.
    assert data.info.speed == 0xAABB0364
    # The flag of the earlier file is not carried; the count is kept from before
    # (its background frame included) and does not grow.
    assert data.has_background is False
    assert data.info.frame_count == 1 == len(data.frames)


@pytest.mark.parametrize(
    "reference, location",
    [
        (b"abcdefg\0", "abcdefg"),
        (b"p.pal", "p.pal"),  # no zero byte: all of it
        (b"p.pal\0xy", "p.pal"),
        (b"", ""),
    ],
    ids=["seven and a zero", "no zero", "bytes after the zero", "empty"],
)
def test_palette_reference(vek, pal, write, reference, location):
    vek.load(write(vek_bytes([], reference=reference)))
    assert vek.data().palette.location() == location
    assert vek.data().palette.location_size() == len(reference)


def test_io_pal(tmp, vek, pal, write, monkeypatch, capfd):
    (tmp / "sub").mkdir()
    other = [(200, 201, 202, 203)] * 8
    (tmp / "sub" / "o.pal").write_bytes(palette_bytes(other))
    name = write(EXAMPLE_VEK)
    monkeypatch.chdir(tmp / "sub")
    # A relative io_pal is read from the current directory, not beside the file.
    data = vek.load(name, 0, "o.pal")
    assert data.palette.location() == "o.pal"
    assert data.palette.location_size() == 6
    assert vek.get_frame_buffer()[0].pixels[4:8] == bytes(other[0])
    data = vek.load(name, io_pal=str(pal))
    assert data.palette.location() == str(pal)
    assert vek.get_frame_buffer()[0].pixels == EXAMPLE_PIXELS
    # A palette that does not load keeps the colours it had.
    assert vek.load(name, io_pal="../sub/../missing.pal") is data
    assert data.palette.location() == "../sub/../missing.pal"
    assert vek.get_frame_buffer()[0].pixels == EXAMPLE_PIXELS
    assert capfd.readouterr().err == f"ERROR: Could not open palette file: {tmp}/sub/../sub/../missing.pal\n"


def test_second_load_refills_the_same_data(vek, pal, write):
    first = vek.load(write(EXAMPLE_VEK, "one.vek"))
    second = vek.load(write(vek_bytes(FIVE, speed=7, reference=b"./p.pal\0", background=False), "two.vek"))
    assert second is first
    assert snapshot(first) == dict(
        speed=7,
        frame_count=5,
        has_background=False,
        location="./p.pal",
        location_size=8,
        colors=LOADED_COLORS,
        frames=[five_frame(i) for i in range(5)],
    )
    assert len(vek.get_frame_buffer()) == 5


def test_missing_file_changes_nothing(tmp, vek, pal, write, capfd):
    data = vek.load(write(EXAMPLE_VEK))
    before = snapshot(data)
    assert vek.load(str(tmp / "missing.vek"), 3) is None
    assert vek.data() is data
    assert snapshot(data) == before
    assert [i.pixels for i in vek.get_frame_buffer()] == [EXAMPLE_PIXELS]
    assert capfd.readouterr().err == ""


def test_without_palette_colours_the_data_is_still_filled(tmp, vek, capfd):
    (tmp / "anim.vek").write_bytes(EXAMPLE_VEK)
    assert vek.load(str(tmp / "anim.vek")) is None
    assert capfd.readouterr().err == "ERROR: Could not open palette file: \n" + NO_PALETTE
    got = snapshot(vek.data())
    assert (got["speed"], got["location"], got["colors"]) == (100, "p.pal", [])
    assert got["frames"] == [EXAMPLE_FRAME]
    assert vek.get_frame_buffer() == []


def test_file_without_frames_returns_none_silently(vek, pal, write, capfd):
    assert vek.load(write(vek_bytes([], speed=3))) is None
    assert vek.data().info.speed == 3
    assert len(vek.data().palette.colors()) == 256
    assert capfd.readouterr().err == ""


def test_get_frame_buffer_hands_out_copies(vek, pal, write):
    assert vek.get_frame_buffer() == []
    data = vek.load(write(vek_bytes(FIVE[:3])))
    first, second = vek.get_frame_buffer(), vek.get_frame_buffer()
    assert first is not second
    assert len(first) == len(second) == 3
    for i, (a, b) in enumerate(zip(first, second)):
        assert a is not b
        assert a.pixels == b.pixels == rgba(i) * 2 + CLEAR + rgba(i)
        assert (a.width, a.height, a.offset_x, a.offset_y, a.channels) == (2, 2, i, -i, 4)
    # The kept images are not rendered again from changed data.
    data.frames[0].width = 1
    data.palette.colors([])
    assert vek.get_frame_buffer()[0].pixels == first[0].pixels


def test_arguments(vek, pal, write):
    name = write(EXAMPLE_VEK)
    with pytest.raises(TypeError):
        vek.load(name, 1.0)
    with pytest.raises(TypeError):
        vek.load(name, 2**31)
    assert vek.data().info.frame_count == 0  # nothing was called
    assert vek.load(file_name=name, color_profile=-(2**31), io_pal=str(pal)) is vek.data()
    assert vek.load(name, 2**31 - 1, str(pal)) is vek.data()
    # The colour profile does not select the palette's channel order.
    assert vek.load(io_pal=str(pal), file_name=name, color_profile=1) is vek.data()
    assert vek.data().palette.color_model() == 0
    assert vek.get_frame_buffer()[0].pixels == EXAMPLE_PIXELS


def max_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def test_reference_length_beyond_the_file(vek, pal, write):
    content = struct.pack("<II", 5, 0xFFFFFFFF) + b"p.pal\0abcdef"
    assert len(content) == 20
    rss = max_rss_bytes()
    assert vek.load(write(content)) is None
    # The reference is read only as far as the file goes: no 4 GiB string.
    assert max_rss_bytes() - rss < 256 << 20
    data = vek.data()
    assert data.palette.location_size() == 0xFFFFFFFF
    assert data.palette.location() == "p.pal"
    assert (data.info.speed, data.info.frame_count, data.frames) == (5, 0, [])


PHYS_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(PHYS_MEMORY > 24 * 0x7FFFFFFF, reason="the frame records would fit into memory")
def test_frame_count_beyond_memory(vek, pal, write):
    data = vek.load(write(EXAMPLE_VEK, "good.vek"))
    before = snapshot(data)
    content = vek_bytes([], speed=9, reference=b"p.pal\0", frame_count=0x7FFFFFFF) + b"\0\0"
    assert len(content) == 20
    rss = max_rss_bytes()
    try:
        result = vek.load(write(content))
    except MemoryError:
        assert snapshot(data) == before
    else:
        assert result is None
    assert max_rss_bytes() - rss < 256 << 20


@pytest.mark.parametrize("failure", [MemoryError, RuntimeError])
def test_failed_load_leaves_the_data_as_it_was(example, vek, pal, write, failure):
    if failure is MemoryError and PHYS_MEMORY > 24 * 0xFFFFFFFF:
        pytest.skip("the frame records would fit into memory")
    data = vek.load(write(extended(1) + EXAMPLE_VEK + frame_bytes(EXTRA), "good.vek"))
    images = [i.pixels for i in vek.get_frame_buffer()]
    before = snapshot(data)
    (example / "loop").symlink_to("loop")
    if failure is MemoryError:
        content = extended(0) + vek_bytes([], speed=9, reference=b"q.pal\0", frame_count=0xFFFFFFFF)
    else:
        content = extended(0) + vek_bytes(FIVE, speed=9, reference=b"loop/p.pal\0")
    with pytest.raises(failure):
        vek.load(write(content, "bad.vek"), 4)
    assert vek.data() is data
    assert snapshot(data) == before
    assert [i.pixels for i in vek.get_frame_buffer()] == images
    # The object is still fit for a good load, which does not take the flag
    # of the earlier file.
    assert snapshot(vek.load(write(EXAMPLE_VEK)))["frames"] == [EXAMPLE_FRAME]
