"""Hostile input files and saves under faults: every case has one expected
outcome (data, None, MemoryError or a message) and none may crash, hang or
get the process killed for memory. Cases that would allocate much if the
module failed to refuse them run in a child process with a time limit and a
memory cap."""

import itertools
import json
import os
import pathlib
import struct
import subprocess
import sys
import textwrap

import pytest

import vekanim
from child import SANITIZED, python_env, run_python
from vekwriter import frame_bytes, palette_bytes, vek_bytes

PHYS_MEMORY = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
# Under tools/sanitize the module runs with AddressSanitizer preloaded. Its
# operator new ends the process instead of throwing when an allocation fails,
# so a real allocation failure cannot be provoked there.
FUZZ_CORPUS = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus"

WIDEST, TALLEST = 65535, 32767
BIG_IMAGE = WIDEST * TALLEST * 4  # 8.6 GB
BIG_SHADOW_IMAGE = WIDEST * 255 * 4  # 67 MB
# Memory that a child process may use: the reader renders images while it
# reads as long as they stay below an eighth of the physical memory, and
# checks the total of the rest before it allocates them.
CHILD_MEMORY = PHYS_MEMORY // 8 + (2 << 30)


@pytest.fixture
def pal(example):
    """The example's palette, as the io_pal of the loads."""
    return str(example / "p.pal")


def summary(vek, data):
    """What a load left in `data`, as plain values; also checks that every
    image has the size of its frame."""
    images = vek.get_frame_buffer()
    for img, f in zip(images, data.frames):
        assert (img.width, img.height, len(img.pixels)) == (f.width, f.height, f.width * f.height * 4)
    first = {}
    if data.frames:
        f = data.frames[0]
        rows = f.pixel_sets
        first = dict(height=f.height, width=f.width, is_shadow=f.is_shadow, rows=len(rows))
        if rows:
            blocks = rows[0].blocks
            first.update(block_count=rows[0].block_count, runs=len(blocks))
            if blocks:
                b = blocks[0]
                first.update(run=[b.offset, b.color_count, len(b.colors), list(b.colors)[:4]])
    return dict(
        speed=data.info.speed,
        frame_count=data.info.frame_count,
        frames=len(data.frames),
        has_background=data.has_background,
        location=data.palette.location(),
        location_size=data.palette.location_size(),
        images=len(images),
        first=first,
    )


# The child: loads the example file, then the hostile one over it, and
# reports the outcome with what the data holds afterwards.
LOAD_CHILD = textwrap.dedent(
    """
    import json, os, resource, sys
    if os.environ.get("HOSTILE_CAP_MEMORY"):
        cap = int(os.environ["HOSTILE_CAP_MEMORY"])
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    import vekanim
    from test_hostile import summary
    previous, hostile, pal = sys.argv[1:4]
    vek = vekanim.VekF()
    vek.load(previous, 0, pal)
    before = summary(vek, vek.data())
    try:
        result = vek.load(hostile, 0, pal)
        outcome = "None" if result is None else "data"
    except MemoryError:
        outcome = "MemoryError"
    after = summary(vek, vek.data())
    print(json.dumps(dict(outcome=outcome, unchanged=after == before, after=after)))
    """
)


def run_child(code, *args, timeout=300):
    """Runs Python `code` in a child that imports the same module as these
    tests. Outside the sanitizer its address space is capped at
    CHILD_MEMORY, so an allocation that should have been refused fails there
    instead of taking the machine's memory; under AddressSanitizer, whose
    shadow memory rules out such a cap, single allocations above 1 GB or a
    resident size above CHILD_MEMORY end the child instead."""
    env = python_env()
    if SANITIZED:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + (
            f":max_allocation_size_mb=1024:hard_rss_limit_mb={CHILD_MEMORY >> 20}")
    else:
        env["HOSTILE_CAP_MEMORY"] = str(CHILD_MEMORY)
    r = run_python(code, *args, env=env, timeout=timeout)
    assert r.returncode == 0, f"child ended with {r.returncode}:\n{r.stderr[-3000:]}"
    return r


def frame_with_rows(height, width, shadow=False, row=b"\0"):
    """A frame record with `height` rows, each given as raw bytes."""
    word = (height & 0xFF) | 0x8000 if shadow else height
    return struct.pack("<IHHhhBB", 0, word, width, 0, 0, 0, 1) + row * height


def header(frame_count, background=None):
    ext = b"" if background is None else b"FKEV\0\0\0\0" + bytes([background])
    return ext + struct.pack("<II", 1, 6) + b"p.pal\0" + struct.pack("<I", frame_count)


def many_big_images():
    """Enough 65535 x 32767 frames that their images exceed the memory."""
    return header(PHYS_MEMORY // BIG_IMAGE + 1) + frame_with_rows(TALLEST, WIDEST) * (PHYS_MEMORY // BIG_IMAGE + 1)


def many_shadow_images():
    """Enough 65535 x 255 shadow frames that their images exceed the memory,
    each from 269 bytes of file."""
    n = PHYS_MEMORY // BIG_SHADOW_IMAGE + 1
    return header(n) + frame_with_rows(255, WIDEST, shadow=True) * n


def expect_memory_error_or_skip(records_bytes):
    """MemoryError when the frame records alone exceed the memory (a record
    takes well over 24 bytes), else the case says nothing on this machine."""
    if records_bytes <= PHYS_MEMORY:
        pytest.skip("this machine could hold the frame records")
    return dict(outcome="MemoryError")


ZERO_FRAME = dict(height=0, width=0, is_shadow=0, rows=0)

# (id, file bytes or a function making them, expected outcome). "after" keys
# are checked against the summary of the data after the load.
ISOLATED = [
    ("frames-0x7fffffff", lambda: header(0x7FFFFFFF), lambda: expect_memory_error_or_skip(0x7FFFFFFF * 24)),
    ("frames-0x80000000", lambda: header(0x80000000), lambda: expect_memory_error_or_skip(0x80000000 * 24)),
    ("frames-0xfffffffe-and-background", lambda: header(0xFFFFFFFE, background=1),
     lambda: expect_memory_error_or_skip(0xFFFFFFFF * 24)),
    # The background frame makes the count wrap to 0: nothing to read.
    ("frames-0xffffffff-and-background", lambda: header(0xFFFFFFFF, background=1),
     lambda: dict(outcome="None", after=dict(frame_count=0, frames=0, has_background=True, images=0))),
    ("frames-100000-beyond-the-file", lambda: header(100000),
     lambda: dict(outcome="data", after=dict(frame_count=100000, frames=100000, images=100000, first=ZERO_FRAME))),
    ("rows-32767-beyond-the-file", lambda: header(1) + frame_with_rows(TALLEST, 8)[:14],
     lambda: dict(outcome="data", after=dict(frames=1, images=1, first=dict(
         height=TALLEST, width=8, is_shadow=0, rows=TALLEST, block_count=0, runs=0)))),
    ("runs-255-beyond-the-file", lambda: header(1) + frame_with_rows(3, 8)[:14] + b"\xff\x02\x01\x07",
     lambda: dict(outcome="data", after=dict(frames=1, first=dict(
         height=3, width=8, is_shadow=0, rows=3, block_count=255, runs=255, run=[2, 1, 1, [7]])))),
    ("colors-255-beyond-the-file", lambda: header(1) + frame_with_rows(2, 300)[:14] + b"\x01\x00\xff\x09\x08\x07",
     lambda: dict(outcome="data", after=dict(frames=1, first=dict(
         height=2, width=300, is_shadow=0, rows=2, block_count=1, runs=1, run=[0, 255, 255, [9, 8, 7, 0]])))),
    # The reference swallows the rest of the file: the frame count of the
    # previous load stays, and its one frame is read as a zero record.
    ("reference-0xffffffff", lambda: struct.pack("<II", 1, 0xFFFFFFFF) + b"q.pal\0" + bytes(100),
     lambda: dict(outcome="data", after=dict(frame_count=1, frames=1, location_size=0xFFFFFFFF, first=ZERO_FRAME))),
    ("many-65535x32767-frames", many_big_images, lambda: dict(outcome="MemoryError")),
    ("many-65535x255-shadow-frames", many_shadow_images, lambda: dict(outcome="MemoryError")),
]


@pytest.mark.parametrize("content, expected", [c[1:] for c in ISOLATED], ids=[c[0] for c in ISOLATED])
def test_hostile_counts(tmp, example, pal, content, expected):
    want = expected()
    (tmp / "hostile.vek").write_bytes(content())
    r = run_child(LOAD_CHILD, str(example / "anim.vek"), str(tmp / "hostile.vek"), pal)
    got = json.loads(r.stdout)
    assert got["outcome"] == want["outcome"]
    if want["outcome"] == "MemoryError":
        assert got["unchanged"], got["after"]
    else:
        after = got["after"]
        assert after["frames"] == after["frame_count"]
        assert {k: after[k] for k in want["after"]} == want["after"]


def test_one_65535x32767_frame(tmp, example, pal):
    """One image of 8.6 GB: refused up front on a machine with less memory;
    on a larger one the allocation itself is tried, which the child's memory
    cap makes fail with MemoryError rather than use the memory."""
    if BIG_IMAGE <= PHYS_MEMORY and SANITIZED:
        pytest.skip("the allocation would be tried, and AddressSanitizer ends the process when it fails")
    if BIG_IMAGE <= CHILD_MEMORY:
        pytest.skip("this machine would render the image")
    (tmp / "big.vek").write_bytes(header(1) + frame_with_rows(TALLEST, WIDEST))
    r = run_child(LOAD_CHILD, str(example / "anim.vek"), str(tmp / "big.vek"), pal)
    got = json.loads(r.stdout)
    assert got["outcome"] == "MemoryError"
    assert got["unchanged"], got["after"]


# ---- height words ------------------------------------------------------------

# Plain 3, plain 259 (cut to 3 rows after a shadow frame), shadow 5, and a
# shadow word with all high bits set (0xFF05: height 5).
WORDS = [3, 259, 0x8005, 0xFF05]


@pytest.mark.parametrize("order", list(itertools.permutations(WORDS)), ids=lambda o: "-".join(map(hex, o)))
def test_height_words_in_every_order(tmp, pal, vek, order):
    expected, content, seen_shadow = [], b"", False
    for word in order:
        shadow = bool(word & 0x8000)
        seen_shadow |= shadow
        height = word & 0xFF if shadow or seen_shadow else word
        expected.append((height, int(shadow)))
        # Every row is one run of two pixels; plain frames carry the indices.
        row = b"\x01\x01\x02" if shadow else b"\x01\x01\x02\x07\x08"
        content += struct.pack("<IHHhhBB", 0, word, 4, 0, 0, 0, 1) + row * height
    content = header(len(order)) + content + b"TRAILER"
    (tmp / "a.vek").write_bytes(content)
    data = vek.load(str(tmp / "a.vek"), 0, pal)
    assert data is not None
    assert [(f.height, f.is_shadow) for f in data.frames] == expected
    for f in data.frames:
        runs = [(r.block_count, len(r.blocks), r.blocks[0].offset, r.blocks[0].color_count, list(r.blocks[0].colors))
                for r in f.pixel_sets]
        assert runs == [(1, 1, 1, 2, [] if f.is_shadow else [7, 8])] * f.height
    # A shadow file does not carry its height cut into the next load.
    again = vek.load(str(tmp / "a.vek"), 0, pal)
    assert [(f.height, f.is_shadow) for f in again.frames] == expected


# ---- hostile palettes reached through an animation ------------------------------

@pytest.mark.parametrize("count", [0, 257, 65535])
def test_animation_with_invalid_palette_count(tmp, example, vek, capfd, count):
    (tmp / "bad.pal").write_bytes(struct.pack("<HH", count, 0) + bytes(64))
    assert vek.load(str(example / "anim.vek"), 0, str(tmp / "bad.pal")) is None
    assert capfd.readouterr().err == (
        f"ERROR: Invalid color count: {count}\nERROR: No palette data available!\n")
    data = vek.data()
    assert data.info.frame_count == len(data.frames) == 1
    assert [len(r.blocks) for r in data.frames[0].pixel_sets] == [1, 0]


def test_animation_with_truncated_palette(tmp, vek, capfd):
    (tmp / "short.pal").write_bytes(struct.pack("<HH", 256, 0) + bytes([1, 2, 3, 4, 5, 6]))
    (tmp / "a.vek").write_bytes(vek_bytes([dict(width=4, rows=[[(1, [0, 1, 2])]])]))
    data = vek.load(str(tmp / "a.vek"), 0, str(tmp / "short.pal"))
    assert data is not None and capfd.readouterr().err == ""
    # Entries the file holds in part or not at all have zero bytes there.
    assert vek.get_frame_buffer()[0].pixels == bytes(4) + bytes([1, 2, 3, 4, 5, 6, 0, 0]) + bytes(4)


# ---- files cut at every offset ------------------------------------------------------

CUT_FRAMES = [
    dict(frame_size=9, width=3, y_offset=-1, x_offset=2, rows=[[(1, [5, 6])], [], [(0, [1]), (1, [2])]]),
    dict(shadow=True, width=4, rows=[[(1, 2)], [(0, 4)]]),
    dict(width=2, rows=[[(0, [3, 4])]]),
]
CUT_FILE = vek_bytes(CUT_FRAMES, speed=5, background=True)


@pytest.mark.parametrize("cut", range(len(CUT_FILE) + 1))
def test_file_cut_at_every_offset(tmp, pal, cut):
    (tmp / "whole.vek").write_bytes(CUT_FILE)
    (tmp / "cut.vek").write_bytes(CUT_FILE[:cut])
    whole = vekanim.VekF()
    whole.load(str(tmp / "whole.vek"), 0, pal)
    vek = vekanim.VekF()
    vek.load(str(tmp / "cut.vek"), 0, pal)
    data = vek.data()
    assert len(data.frames) == data.info.frame_count
    assert len(vek.get_frame_buffer()) == len(data.frames)
    # Frames that the cut file holds in full are those of the whole file.
    end = len(CUT_FILE) - sum(len(frame_bytes(f)) for f in CUT_FRAMES)
    for i, f in enumerate(CUT_FRAMES):
        end += len(frame_bytes(f))
        if end <= cut:
            assert shape(data.frames[i]) == shape(whole.data().frames[i])


def shape(f):
    return (f.frame_size, f.height, f.is_shadow, f.width, f.y_offset, f.x_offset,
            [[(b.offset, b.color_count, list(b.colors)) for b in r.blocks] for r in f.pixel_sets])


# ---- the fuzz corpora, replayed through the module --------------------------------

def corpus(target):
    files = sorted((FUZZ_CORPUS / target).iterdir()) if (FUZZ_CORPUS / target).is_dir() else []
    return [pytest.param(p, id=p.name) for p in files]


@pytest.mark.parametrize("path", corpus("vek") + corpus("roundtrip"))
def test_vek_corpus_loads_and_round_trips(tmp, pal, path, capfd):
    vek = vekanim.VekF()
    try:
        vek.load(str(path), 0, pal)
    except MemoryError:
        return
    data = vek.data()
    assert len(data.frames) == data.info.frame_count
    images = vek.get_frame_buffer()
    assert len(images) == len(data.frames)
    for img, f in zip(images, data.frames):
        assert len(img.pixels) == f.width * f.height * 4
    capfd.readouterr()
    vek.save(str(tmp / "out.vek"), str(tmp), str(tmp / "out.pal"))
    if not (tmp / "out.vek").exists():
        assert capfd.readouterr().err.startswith(f"ERROR: Cannot save animation {tmp / 'out.vek'}: ")
        return
    again = vekanim.VekF()
    again.load(str(tmp / "out.vek"), 0, str(tmp / "out.pal"))
    assert [shape(f) for f in again.data().frames] == [shape(f) for f in data.frames]
    head = (data.info.speed, data.info.frame_count, data.has_background)
    assert (again.data().info.speed, again.data().info.frame_count, again.data().has_background) == head


@pytest.mark.parametrize("background", [False, True])
def test_speed_that_spells_the_magic_round_trips(tmp, pal, background):
    """Found by fuzzing: a plain header whose speed bytes are "FKEV" reads
    back as an extended header. The writer gives such an animation the
    extended header, with the background flag as it is."""
    frames = [dict(width=2, rows=[[(0, [1, 2])]]), dict(width=1, rows=[[(0, [3])]])]
    speed = int.from_bytes(b"FKEV", "little")
    (tmp / "in.vek").write_bytes(vek_bytes(frames, speed=speed, background=background))
    vek = vekanim.VekF()
    vek.load(str(tmp / "in.vek"), 0, pal)
    vek.save(str(tmp / "out.vek"), os.path.dirname(pal), pal)  # reference "p.pal"
    assert (tmp / "out.vek").read_bytes() == vek_bytes(frames, speed=speed, background=background)
    again = vekanim.VekF()
    data = again.load(str(tmp / "out.vek"), 0, pal)
    assert (data.info.speed, data.info.frame_count, data.has_background) == (speed, 2, background)


@pytest.mark.parametrize("path", corpus("palette"))
def test_palette_corpus(path, capfd):
    content = path.read_bytes()
    count = int.from_bytes(content[:2], "little")
    p = vekanim.PalF()
    status = p.load(str(path))
    if 1 <= count <= 256:
        assert status == 1 and len(p.colors()) == 256
    else:
        assert status == -2 and p.colors() == []
        assert capfd.readouterr().err == f"ERROR: Invalid color count: {count}\n"


# ---- saves under faults ---------------------------------------------------------------

READ_ONLY_CHILD = textwrap.dedent(
    """
    import json, os, sys
    import vekanim
    case, ro, rw, source, pal = sys.argv[1:6]
    v = vekanim.VekF()
    v.load(source, 0, pal)
    if case == "animation-replaced":
        v.save(os.path.join(ro, "anim.vek"), ro, os.path.join(ro, "p.pal"))
    elif case == "animation-new":
        v.save(os.path.join(ro, "new.vek"), ro, os.path.join(rw, "p.pal"))
    elif case == "palette-replaced":
        v.save(os.path.join(rw, "anim.vek"), ro, os.path.join(ro, "p.pal"))
    elif case == "palette-direct":
        v.data().palette.save(os.path.join(ro, "p.pal"))
    sys.stderr.flush()
    print(json.dumps(dict(ro=sorted(os.listdir(ro)), rw=sorted(os.listdir(rw)),
                          unk=[(f.unk1, f.unk2) for f in v.data().frames])))
    """
)


OLD_ANIM = b"previous animation"
# The frames of CUT_FILE with unk1 5 and unk2 6, which only a save resets.
SOURCE = vek_bytes([dict(f, unk1=5, unk2=6) for f in CUT_FRAMES], speed=5, background=True)
OLD_PAL = palette_bytes([(1, 2, 3, 4)])


@pytest.mark.parametrize(
    "case, message, rw_after",
    [
        ("animation-replaced", "Could not open animation file for writing: {ro}/anim.vek", []),
        ("animation-new", "Could not open animation file for writing: {ro}/new.vek", []),
        ("palette-replaced", "Could not open palette file for writing: {ro}/p.pal", ["anim.vek"]),
        ("palette-direct", "Could not open palette file for writing: {ro}/p.pal", []),
    ],
)
def test_save_into_read_only_mount(tmp, pal, in_private_mount, case, message, rw_after):
    ro, rw = tmp / "ro", tmp / "rw"
    ro.mkdir()
    rw.mkdir()
    (ro / "anim.vek").write_bytes(OLD_ANIM)
    (ro / "p.pal").write_bytes(OLD_PAL)
    (tmp / "src.vek").write_bytes(SOURCE)
    # `ro` bind-mounted read-only onto itself.
    r = in_private_mount('mount --bind "$0" "$0" && mount -o remount,bind,ro "$0"', ro,
                         [sys.executable, "-c", READ_ONLY_CHILD, case, str(ro), str(rw), str(tmp / "src.vek"), pal])
    assert r.returncode == 0, r.stderr
    assert r.stderr == "ERROR: " + message.format(ro=ro) + "\n"
    got = json.loads(r.stdout)
    # The read-only files are whole; nothing half-written is left anywhere.
    assert (ro / "anim.vek").read_bytes() == OLD_ANIM
    assert (ro / "p.pal").read_bytes() == OLD_PAL
    assert got["ro"] == ["anim.vek", "p.pal"]
    assert got["rw"] == sorted(rw_after)
    if rw_after:
        assert (rw / "anim.vek").read_bytes() == CUT_FILE
    assert got["unk"] == ([[0, 1]] if rw_after else [[5, 6]]) * 3


@pytest.mark.parametrize("kind", ["symlink-to-directory", "symlink-loop"])
def test_save_to_a_link_that_cannot_be_written(tmp, example, capfd, kind):
    (tmp / "dir").mkdir()
    (tmp / "dir" / "kept").write_bytes(b"kept")
    link = tmp / "anim.vek"
    link.symlink_to("dir" if kind == "symlink-to-directory" else "anim.vek")
    vek = vekanim.VekF()
    vek.load(str(example / "anim.vek"))
    capfd.readouterr()
    vek.save(str(link), str(tmp), str(tmp / "out.pal"))
    assert capfd.readouterr().err == f"ERROR: Could not open animation file for writing: {link}\n"
    assert link.is_symlink() and os.readlink(link) == ("dir" if kind == "symlink-to-directory" else "anim.vek")
    assert sorted(os.listdir(tmp)) == ["anim.vek", "dir"]
    assert os.listdir(tmp / "dir") == ["kept"]

