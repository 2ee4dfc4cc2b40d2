"""VekF.save: the bytes it writes, what it refuses, and how it fails."""

import json
import os
import stat
import struct
import sys
import textwrap

import pytest

import vekanim
from vekwriter import vek_bytes
from worked_example import EXAMPLE_PALETTE, EXAMPLE_VEK

def loaded(folder, content, name="in.vek"):
    """A new VekF that has loaded `content`, written into `folder` (the
    example's, which holds the p.pal the animations name)."""
    path = folder / name
    path.write_bytes(content)
    v = vekanim.VekF()
    v.load(str(path))
    return v


def snapshot(data):
    return (
        data.info.speed,
        data.info.frame_count,
        data.has_background,
        [
            (
                f.frame_size, f.height, f.is_shadow, f.width, f.y_offset, f.x_offset, f.unk1, f.unk2,
                [(r.block_count, [(b.offset, b.color_count, list(b.colors)) for b in r.blocks]) for r in f.pixel_sets],
            )
            for f in data.frames
        ],
    )


def written(frames, **kw):
    """The bytes the writer should produce: unk1/unk2 always 0/1."""
    return vek_bytes([dict(f, unk1=0, unk2=1) for f in frames], **kw)


def test_example_is_written_back_byte_for_byte(example, tmp, capfd):
    v = loaded(example, EXAMPLE_VEK)
    d = tmp / "d"
    d.mkdir()
    v.save(str(d / "anim.vek"), str(d), str(d / "p.pal"))
    assert (d / "anim.vek").read_bytes() == EXAMPLE_VEK
    assert (d / "p.pal").read_bytes() == EXAMPLE_PALETTE
    assert sorted(os.listdir(d)) == ["anim.vek", "p.pal"]  # no temporary file left
    assert capfd.readouterr().err == ""


# Several frames; a shadow frame at the largest shadow height; a plain frame
# after it (short enough to read back uncut); a background frame with
# extreme field values and a full 255-index run.
RICH = [
    dict(frame_size=123, width=4, y_offset=-3, x_offset=5, unk1=7, unk2=9,
         rows=[[(0, [1, 2, 3]), (2, [4])], [], [(1, [255])]]),
    dict(frame_size=7, shadow=True, width=9, unk1=3, unk2=0, rows=[[(1, 3), (0, 2)]] + [[]] * 253 + [[(4, 1)]]),
    dict(width=2, y_offset=-1, x_offset=-1, unk1=255, unk2=255, rows=[[(3, [9, 8])], [(0, [])]]),
    dict(frame_size=0xFFFFFFFF, width=65535, y_offset=32767, x_offset=-32768, unk1=1, unk2=0,
         rows=[[(0, list(range(255)))]]),
]


def test_rich_animation_round_trips(example, tmp):
    v = loaded(example, vek_bytes(RICH, speed=0xDEADBEEF, background=True))
    out1, out2 = tmp / "one.vek", tmp / "two.vek"
    v.save(str(out1), str(example), str(example / "p.pal"))
    expected = written(RICH, speed=0xDEADBEEF, background=True)
    assert out1.read_bytes() == expected
    assert [(f.unk1, f.unk2) for f in v.data().frames] == [(0, 1)] * 4

    again = vekanim.VekF()
    again.load(str(out1))
    again.save(str(out2), str(example), str(example / "p.pal"))
    assert out2.read_bytes() == expected


FIVE = [dict(frame_size=i, width=i + 1, rows=[[(i, [i, i + 1])]] * (i % 3)) for i in range(5)]


#: A speed whose bytes spell the magic: a plain header would read as extended.
MAGIC_SPEED = int.from_bytes(b"FKEV", "little")


@pytest.mark.parametrize(
    "stored, set_background, expected, speed",
    [
        pytest.param(dict(background=True), None, dict(background=True), 3, id="background-kept"),
        pytest.param(dict(background=False), None, dict(), 3, id="flag-0-written-plain"),
        pytest.param(dict(), True, dict(background=True), 3, id="background-set-on-plain"),
        pytest.param(dict(background=True), False, dict(), 3, id="background-cleared"),
        pytest.param(dict(background=False), None, dict(background=False), MAGIC_SPEED, id="magic-speed-extended"),
        pytest.param(dict(background=True), False, dict(background=False), MAGIC_SPEED, id="magic-speed-cleared"),
    ],
)
def test_header_form_follows_has_background(example, tmp, stored, set_background, expected, speed):
    v = loaded(example, vek_bytes(FIVE, speed=speed, **stored))
    if set_background is not None:
        v.data().has_background = set_background
    v.save(str(tmp / "o.vek"), str(example), str(example / "p.pal"))
    out = (tmp / "o.vek").read_bytes()
    assert out == written(FIVE, speed=speed, **expected)
    if expected.get("background"):
        assert out[:9] == b"FKEV\0\0\0\0\1"
        assert struct.unpack_from("<I", out, 9 + 8 + 6) == (4,)


@pytest.mark.parametrize(
    "frame, set_shadow, word, expected",
    [
        # A plain frame turned into a shadow frame keeps its colour lists, yet
        # its runs are written as two bytes each.
        pytest.param(dict(rows=[[(1, [5, 6]), (2, [7])]] * 20), True, 0x8000 | 20,
                     dict(shadow=True, rows=[[(1, 2), (2, 1)]] * 20), id="shadow-20-with-colors"),
        pytest.param(dict(rows=[[(0, [3])]] * 276), False, 276, None, id="plain-276"),
        pytest.param(dict(width=1, rows=[[]] * 32767), False, 32767, None, id="plain-32767"),
    ],
)
def test_height_word(example, tmp, frame, set_shadow, word, expected):
    v = loaded(example, vek_bytes([frame]))
    if set_shadow:
        v.data().frames[0].is_shadow = 1
    v.save(str(tmp / "o.vek"), str(example), str(example / "p.pal"))
    out = (tmp / "o.vek").read_bytes()
    assert out == written([expected or frame])
    assert struct.unpack_from("<H", out, 18 + 4) == (word,)


def test_unk_fields_become_0_and_1_in_file_and_records(example, tmp):
    frames = [dict(unk1=u1, unk2=u2, rows=[[(0, [1])]]) for u1, u2 in [(9, 8), (0, 0), (255, 1)]]
    v = loaded(example, vek_bytes(frames))
    v.save(str(tmp / "o.vek"), str(example), str(example / "p.pal"))
    assert (tmp / "o.vek").read_bytes() == written(frames)
    assert [(f.unk1, f.unk2) for f in v.data().frames] == [(0, 1)] * 3


@pytest.mark.parametrize(
    "root, palette, reference",
    [
        ("a", "a/b/p.pal", "b/p.pal"),
        ("a/r", "x/p.pal", "../../x/p.pal"),
        ("a", "a/../x/p.pal", "../x/p.pal"),
        ("link", "a/b/p.pal", "b/p.pal"),  # link -> a: the root is resolved first
        ("a", "link/b/p.pal", "b/p.pal"),
        ("a/p.pal", "a/p.pal", "."),
    ],
)
def test_palette_reference_is_relative_to_the_root(example, tmp, root, palette, reference):
    for d in ("a/b", "a/r", "x"):
        (tmp / d).mkdir(parents=True)
    (tmp / "link").symlink_to("a")
    v = loaded(example, EXAMPLE_VEK)
    v.save(str(tmp / "o.vek"), str(tmp / root), str(tmp / palette))
    out = (tmp / "o.vek").read_bytes()
    ref = reference.encode() + b"\0"
    assert out[4:8 + len(ref)] == struct.pack("<I", len(ref)) + ref
    assert out == EXAMPLE_VEK[:4] + struct.pack("<I", len(ref)) + ref + EXAMPLE_VEK[14:]
    assert (tmp / palette).resolve().read_bytes() == EXAMPLE_PALETTE
    # The loaded reference is neither used nor changed.
    assert v.data().palette.location() == "p.pal"


def test_relative_palette_with_absolute_root_gives_empty_reference(example, tmp, monkeypatch):
    cwd = tmp / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    v = loaded(example, EXAMPLE_VEK)
    v.save(str(tmp / "o.vek"), str(tmp), "p.pal")
    assert (tmp / "o.vek").read_bytes() == EXAMPLE_VEK[:4] + struct.pack("<I", 1) + b"\0" + EXAMPLE_VEK[14:]
    assert (cwd / "p.pal").read_bytes() == EXAMPLE_PALETTE


def test_new_vekf_saves_empty_animation_and_palette(vek, tmp, capfd):
    (tmp / "pal").mkdir()
    vek.save(str(tmp / "new.vek"), str(tmp), str(tmp / "pal" / "new.pal"))
    ref = b"pal/new.pal\0"
    assert (tmp / "new.vek").read_bytes() == struct.pack("<II", 0, len(ref)) + ref + struct.pack("<I", 0)
    assert (tmp / "pal" / "new.pal").read_bytes() == struct.pack("<HH", 0, 0)
    assert capfd.readouterr().err == ""


# ---- refusals -----------------------------------------------------------

# Frame 1 (300 rows) precedes the shadow frame so that it reads back uncut.
CHECKED = [
    dict(width=3, unk1=5, unk2=6, rows=[[(1, [5, 6]), (0, [7])], [(2, [8])], []]),
    dict(width=1, unk1=5, unk2=6, rows=[[]] * 300),
    dict(shadow=True, width=4, unk1=5, unk2=6, rows=[[(1, 3)], [(0, 2)]]),
]


def _set(path, value):
    def mutate(d):
        *parents, field = path
        obj = d
        for step in parents:
            obj = obj[step] if isinstance(step, int) else getattr(obj, step)
        setattr(obj, field, value)
    return mutate


def _both(*mutations):
    def mutate(d):
        for m in mutations:
            m(d)
    return mutate


@pytest.mark.parametrize(
    "mutate, problem",
    [
        pytest.param(_set(("info", "frame_count"), 4), "frame_count is 4 but there are 3 frames",
                     id="frame_count-above-frames"),
        pytest.param(_both(_set(("has_background",), True), _set(("info", "frame_count"), 0)),
                     "has_background is set but frame_count is 0", id="background-without-frames"),
        pytest.param(_set(("frames", 0, "height"), 4), "frame 0: height is 4 but there are 3 rows",
                     id="height-above-rows"),
        pytest.param(_set(("frames", 0, "height"), 2), "frame 0: height is 2 but there are 3 rows",
                     id="height-below-rows"),
        pytest.param(_set(("frames", 0, "pixel_sets", 0, "block_count"), 1),
                     "frame 0 row 0: block_count is 1 but there are 2 runs", id="block_count-below-runs"),
        pytest.param(_set(("frames", 0, "pixel_sets", 2, "block_count"), 1),
                     "frame 0 row 2: block_count is 1 but there are 0 runs", id="block_count-above-runs"),
        pytest.param(_set(("frames", 0, "pixel_sets", 0, "blocks", 1, "color_count"), 2),
                     "frame 0 row 0 run 1: color_count is 2 but there are 1 colors", id="color_count-above-colors"),
        pytest.param(_set(("frames", 0, "pixel_sets", 0, "blocks", 0, "color_count"), 1),
                     "frame 0 row 0 run 0: color_count is 1 but there are 2 colors", id="color_count-below-colors"),
        pytest.param(_set(("frames", 2, "is_shadow"), 0),
                     "frame 2 row 0 run 0: color_count is 3 but there are 0 colors", id="shadow-frame-made-plain"),
        pytest.param(_set(("frames", 1, "is_shadow"), 1), "frame 1: shadow frame height 300 exceeds 255",
                     id="shadow-frame-too-tall"),
        pytest.param(_set(("frames", 0, "height"), 32768), "frame 0: plain frame height 32768 exceeds 32767",
                     id="plain-frame-too-tall"),
        # A reader cuts every height after a shadow frame to 8 bits.
        pytest.param(_set(("frames", 0, "is_shadow"), 1),
                     "frame 1: plain frame height 300 exceeds 255 after the shadow frame 0",
                     id="plain-frame-too-tall-after-shadow"),
    ],
)
def test_inconsistent_data_is_refused(example, tmp, capfd, mutate, problem):
    v = loaded(example, vek_bytes(CHECKED, speed=2))
    capfd.readouterr()
    data = v.data()
    mutate(data)
    before = snapshot(data)
    out_dir = tmp / "out"
    out_dir.mkdir()
    target = out_dir / "anim.vek"
    target.write_bytes(b"previous")
    v.save(str(target), str(out_dir), str(out_dir / "p.pal"))
    assert capfd.readouterr().err == f"ERROR: Cannot save animation {target}: {problem}\n"
    assert target.read_bytes() == b"previous"
    assert os.listdir(out_dir) == ["anim.vek"]  # no palette, no temporary file
    assert snapshot(data) == before


def test_unchanged_checked_data_saves(example, tmp):
    # The base of the refusal table is itself writable.
    v = loaded(example, vek_bytes(CHECKED, speed=2))
    v.save(str(tmp / "o.vek"), str(example), str(example / "p.pal"))
    assert (tmp / "o.vek").read_bytes() == written(CHECKED, speed=2)


# ---- failures -----------------------------------------------------------

@pytest.mark.parametrize("which", ["project_root", "palette_path"])
@pytest.mark.parametrize("target_exists", [False, True])
def test_path_resolution_error_raises_before_touching_files(example, tmp, which, target_exists):
    (tmp / "loop").symlink_to("loop")
    v = loaded(example, vek_bytes(CHECKED))
    before = snapshot(v.data())
    target = tmp / "anim.vek"
    if target_exists:
        target.write_bytes(b"previous")
    args = dict(project_root=str(tmp), palette_path=str(tmp / "p.pal"))
    args[which] = str(tmp / "loop" / "sub" / "p.pal")
    with pytest.raises(RuntimeError):
        v.save(str(target), **args)
    assert sorted(os.listdir(tmp)) == sorted(["loop"] + (["anim.vek"] if target_exists else []))
    if target_exists:
        assert target.read_bytes() == b"previous"
    assert snapshot(v.data()) == before


@pytest.mark.parametrize("name", ["a-directory", "missing/anim.vek", "a-directory/", ""])
def test_unopenable_target_is_reported(example, tmp, capfd, monkeypatch, name):
    (tmp / "a-directory").mkdir()
    monkeypatch.chdir(tmp)
    v = loaded(example, vek_bytes(CHECKED))
    capfd.readouterr()
    before = snapshot(v.data())
    v.save(name, str(tmp), str(tmp / "p.pal"))
    assert capfd.readouterr().err == f"ERROR: Could not open animation file for writing: {name}\n"
    assert sorted(os.listdir(tmp)) == ["a-directory"]  # no palette, no temporary file
    assert os.listdir(tmp / "a-directory") == []
    assert snapshot(v.data()) == before


def test_unwritable_palette_is_reported_and_animation_written(example, tmp, capfd):
    v = loaded(example, EXAMPLE_VEK)
    capfd.readouterr()
    palette = tmp / "missing" / "p.pal"
    v.save(str(tmp / "o.vek"), str(tmp), str(palette))
    assert capfd.readouterr().err == f"ERROR: Could not open palette file for writing: {palette}\n"
    ref = b"missing/p.pal\0"
    assert (tmp / "o.vek").read_bytes() == EXAMPLE_VEK[:4] + struct.pack("<I", len(ref)) + ref + EXAMPLE_VEK[14:]


FULL_DISK_CHILD = textwrap.dedent(
    """
    import json, os, sys
    import vekanim
    disk, source, palette_dir = sys.argv[1:4]
    target = os.path.join(disk, "anim.vek")
    with open(target, "wb") as f:
        f.write(b"previous animation")
    from child import fill_disk
    fill_disk(disk)
    v = vekanim.VekF()
    v.load(source)
    v.save(target, palette_dir, os.path.join(disk, "p.pal"))
    sys.stderr.flush()
    with open(target, "rb") as f:
        kept = f.read().decode()
    print(json.dumps(dict(kept=kept, files=sorted(os.listdir(disk)),
                          unk=[(fr.unk1, fr.unk2) for fr in v.data().frames])))
    """
)


def test_full_disk_keeps_previous_file(example, tmp, in_private_mount):
    source = example / "in.vek"
    source.write_bytes(vek_bytes(CHECKED))
    disk = tmp / "disk"
    disk.mkdir()
    r = in_private_mount('mount -t tmpfs -o size=64k tmpfs "$0"', disk,
                         [sys.executable, "-c", FULL_DISK_CHILD, str(disk), str(source), str(example)])
    assert r.returncode == 0, r.stderr
    result = json.loads(r.stdout)
    target = disk / "anim.vek"
    assert r.stderr == f"ERROR: Could not write animation file: {target}: No space left on device\n"
    assert result["kept"] == "previous animation"
    assert result["files"] == ["anim.vek", "filler"]  # no temporary file, no palette
    assert result["unk"] == [[5, 6]] * 3


@pytest.mark.parametrize("dangling", [False, True])
def test_saving_through_a_symlink_replaces_its_target(example, tmp, dangling):
    (tmp / "real").mkdir()
    (tmp / "links").mkdir()
    real = tmp / "real" / "anim.vek"
    if not dangling:
        real.write_bytes(b"previous")
    link = tmp / "links" / "anim.vek"
    link.symlink_to("../real/anim.vek")
    v = loaded(example, EXAMPLE_VEK)
    v.save(str(link), str(example), str(example / "p.pal"))
    assert link.is_symlink() and os.readlink(link) == "../real/anim.vek"
    assert real.read_bytes() == EXAMPLE_VEK
    assert os.listdir(tmp / "real") == ["anim.vek"]
    assert os.listdir(tmp / "links") == ["anim.vek"]


def test_permission_bits(example, tmp):
    v = loaded(example, EXAMPLE_VEK)
    old = tmp / "old.vek"
    old.write_bytes(b"previous")
    old.chmod(0o604)
    mask = os.umask(0o026)
    try:
        v.save(str(old), str(example), str(example / "p.pal"))
        v.save(str(tmp / "new.vek"), str(example), str(example / "p.pal"))
    finally:
        os.umask(mask)
    assert old.read_bytes() == EXAMPLE_VEK
    assert stat.S_IMODE(old.stat().st_mode) == 0o604
    assert stat.S_IMODE((tmp / "new.vek").stat().st_mode) == 0o640
